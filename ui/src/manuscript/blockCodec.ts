// The text codec of the three standard blocks a managed manuscript carries (meta snapshot, outline,
// body), each fenced by whole-line HTML comment markers. Pure: it reports problems as diagnostics,
// never throws and never guesses which marker was meant. Positions are UTF-16 units of the text as
// given, the byte-order mark included.

export type BlockType = "metaSnapshot" | "outline" | "body";
export const BLOCK_TYPES: readonly BlockType[] = ["metaSnapshot", "outline", "body"];

export const ManuscriptBlockMarkers: Readonly<Record<BlockType, { start: string; end: string }>> = {
  metaSnapshot: { start: "<!-- VORLIX_META_SNAPSHOT_START -->", end: "<!-- VORLIX_META_SNAPSHOT_END -->" },
  outline: { start: "<!-- VORLIX_OUTLINE_START -->", end: "<!-- VORLIX_OUTLINE_END -->" },
  body: { start: "<!-- VORLIX_BODY_START -->", end: "<!-- VORLIX_BODY_END -->" },
};

export const ManuscriptBlockCode = {
  metaMissing: "VORLIX_BLOCK_META_MISSING",
  outlineMissing: "VORLIX_BLOCK_OUTLINE_MISSING",
  bodyMissing: "VORLIX_BLOCK_BODY_MISSING",
  startMissing: "VORLIX_BLOCK_START_MISSING",
  endMissing: "VORLIX_BLOCK_END_MISSING",
  duplicate: "VORLIX_BLOCK_DUPLICATE",
  orderInvalid: "VORLIX_BLOCK_ORDER_INVALID",
  nested: "VORLIX_BLOCK_NESTED",
  overlapped: "VORLIX_BLOCK_OVERLAPPED",
  ambiguous: "VORLIX_BLOCK_AMBIGUOUS",
  markerMalformed: "VORLIX_BLOCK_MARKER_MALFORMED",
  outsideContent: "VORLIX_BLOCK_OUTSIDE_CONTENT_PRESENT",
  mixedNewlines: "VORLIX_BLOCK_MIXED_NEWLINES",
  unclosedFence: "VORLIX_BLOCK_UNCLOSED_FENCE",
  serializeMissingSource: "VORLIX_BLOCK_SERIALIZE_MISSING_SOURCE",
  serializeInvalidSource: "VORLIX_BLOCK_SERIALIZE_INVALID_SOURCE",
  serializeAmbiguousSource: "VORLIX_BLOCK_SERIALIZE_AMBIGUOUS_SOURCE",
  serializeUnsupportedMode: "VORLIX_BLOCK_SERIALIZE_UNSUPPORTED_MODE",
} as const;
export type ManuscriptBlockCodeValue = (typeof ManuscriptBlockCode)[keyof typeof ManuscriptBlockCode];

export type BlockStatus = "missing" | "invalid" | "ambiguous" | "valid-empty" | "valid";
export type NewlineStyle = "lf" | "crlf" | "mixed" | "none";

export interface TextRange { start: number; end: number }

export interface ManuscriptBlockRanges {
  startMarkerRange: TextRange;
  contentRange: TextRange;
  endMarkerRange: TextRange;
  fullRange: TextRange;
}

export interface ManuscriptBlockState {
  type: BlockType;
  status: BlockStatus;
  startMarkerCount: number;
  endMarkerCount: number;
  content?: string;
  ranges?: ManuscriptBlockRanges;
}

export interface ManuscriptBlockDiagnostic {
  code: ManuscriptBlockCodeValue;
  message: string;
  severity: "error" | "warning";
  blockType?: BlockType;
  range?: TextRange;
  details?: Record<string, unknown>;
}

export interface ManuscriptBlockParseResult {
  status: BlockStatus;
  metaSnapshot?: string;
  outline?: string;
  body?: string;
  blocks: Record<BlockType, ManuscriptBlockState>;
  newlineStyle: NewlineStyle;
  preferredNewline: "\n" | "\r\n";
  hasBom: boolean;
  diagnostics: ManuscriptBlockDiagnostic[];
  ranges: Partial<Record<BlockType, ManuscriptBlockRanges>>;
  outsideContent: string;
  outsideRanges: TextRange[];
}

export interface ManuscriptBlockRewriteResult {
  status: "success" | "error";
  source: ManuscriptBlockParseResult;
  markdown?: string;
  diagnostics: ManuscriptBlockDiagnostic[];
}

export type BlockContents = Partial<Record<BlockType, string>>;

export interface RenderInput extends BlockContents {
  newlineStyle?: string;
  trailingNewline?: boolean;
  preserveBom?: boolean;
}

export interface RewriteOptions {
  mode?: string;
  newlineStyle?: "crlf" | "lf";
  preserveBom?: boolean;
  trailingNewline?: boolean;
  preserveOutsideContent?: boolean;
}

const BOM = "\uFEFF";
const MISSING_CODE: Record<BlockType, ManuscriptBlockCodeValue> = {
  metaSnapshot: ManuscriptBlockCode.metaMissing,
  outline: ManuscriptBlockCode.outlineMissing,
  body: ManuscriptBlockCode.bodyMissing,
};
const MARKER_NAMES = ["META_SNAPSHOT_START", "META_SNAPSHOT_END", "OUTLINE_START", "OUTLINE_END", "BODY_START", "BODY_END"];
const ORDER_MESSAGE = "Standard blocks are not in META_SNAPSHOT -> OUTLINE -> BODY order.";
// Unicode White_Space plus the byte-order mark, which counts as white space here.
const ONLY_WHITE_SPACE = /^[\s\u0085\uFEFF]*$/u;
const LINE_BREAKS = /\r?\n/g;
const TRAILING_BREAKS = /(?:\r?\n)+$/;

interface Line { start: number; end: number; fullEnd: number; text: string }
interface MarkerLine { type: BlockType; kind: "start" | "end"; range: TextRange; line: Line }

const isWhite = (text: string): boolean => ONLY_WHITE_SPACE.test(text);

function splitLines(text: string, from: number): Line[] {
  const lines: Line[] = [];
  let start = from;
  for (;;) {
    const lf = text.indexOf("\n", start);
    if (lf < 0) {
      lines.push({ start, end: text.length, fullEnd: text.length, text: text.slice(start) });
      return lines;
    }
    const end = lf > start && text[lf - 1] === "\r" ? lf - 1 : lf;
    lines.push({ start, end, fullEnd: lf + 1, text: text.slice(start, end) });
    start = lf + 1;
  }
}

function newlineStyleOf(text: string): NewlineStyle {
  let crlf = 0;
  let lf = 0;
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) {
    if (i > 0 && text[i - 1] === "\r") crlf += 1;
    else lf += 1;
  }
  if (crlf && lf) return "mixed";
  if (crlf) return "crlf";
  return lf ? "lf" : "none";
}

function diagnostic(code: ManuscriptBlockCodeValue, message: string, extra: Partial<ManuscriptBlockDiagnostic> = {}, severity: "error" | "warning" = "error"): ManuscriptBlockDiagnostic {
  return { code, message, severity, ...extra };
}

const MARKER_LINE = new Map<string, { type: BlockType; kind: "start" | "end" }>();
for (const type of BLOCK_TYPES) {
  MARKER_LINE.set(ManuscriptBlockMarkers[type].start, { type, kind: "start" });
  MARKER_LINE.set(ManuscriptBlockMarkers[type].end, { type, kind: "end" });
}

interface Fence { char: string; length: number }

function fenceOpening(line: string): Fence | undefined {
  const match = /^ {0,3}(`{3,}|~{3,})(.*)$/.exec(line);
  if (!match) return undefined;
  const run = match[1]!;
  if (run[0] === "`" && match[2]!.includes("`")) return undefined;
  return { char: run[0]!, length: run.length };
}

function closesFence(line: string, fence: Fence): boolean {
  const match = /^ {0,3}(`+|~+)[ \t]*$/.exec(line);
  return !!match && match[1]![0] === fence.char && match[1]!.length >= fence.length;
}

/** Finds the three standard blocks of a text and judges whether it can be rewritten safely. */
export function parseManuscriptBlocks(input?: unknown): ManuscriptBlockParseResult {
  const text = input === undefined || input === null ? "" : String(input);
  const hasBom = text.startsWith(BOM);
  const lines = splitLines(text, hasBom ? 1 : 0);
  const newlineStyle = newlineStyleOf(text);
  const diagnostics: ManuscriptBlockDiagnostic[] = [];
  if (newlineStyle === "mixed") diagnostics.push(diagnostic(ManuscriptBlockCode.mixedNewlines, "Document contains mixed LF and CRLF newlines.", {}, "warning"));

  const markers: MarkerLine[] = [];
  let fence: Fence | undefined;
  let fenceLine: Line | undefined;
  let malformed = false;
  for (const line of lines) {
    if (fence) {
      if (closesFence(line.text, fence)) fence = undefined;
      continue;
    }
    const opening = fenceOpening(line.text);
    if (opening) {
      fence = opening;
      fenceLine = line;
      continue;
    }
    const indent = /^[ \t]*/.exec(line.text)![0].length;
    const marker = MARKER_LINE.get(line.text.slice(indent).replace(/[ \t]+$/, ""));
    if (marker) {
      const start = line.start + indent;
      const length = ManuscriptBlockMarkers[marker.type][marker.kind].length;
      markers.push({ ...marker, range: { start, end: start + length }, line });
      continue;
    }
    const trimmed = line.text.trim();
    if (trimmed.startsWith("<!--") && trimmed.includes("VORLIX_") && MARKER_NAMES.some((name) => trimmed.includes(name))) {
      malformed = true;
      diagnostics.push(diagnostic(ManuscriptBlockCode.markerMalformed, "A VORLIX-like marker line is malformed and is not recognized.", { range: { start: line.start, end: line.end } }));
    }
  }
  if (fence && fenceLine) {
    diagnostics.push(diagnostic(ManuscriptBlockCode.unclosedFence, "A fenced code block is not closed; marker-like lines after it are ignored.", { range: { start: fenceLine.start, end: fenceLine.end } }, "warning"));
  }

  const blocks = {} as Record<BlockType, ManuscriptBlockState>;
  const ranges: Partial<Record<BlockType, ManuscriptBlockRanges>> = {};
  const result: ManuscriptBlockParseResult = {
    status: "valid", blocks, newlineStyle, preferredNewline: newlineStyle === "crlf" ? "\r\n" : "\n", hasBom, diagnostics, ranges, outsideContent: "", outsideRanges: [],
  };
  const paired: MarkerLine[] = [];
  for (const type of BLOCK_TYPES) {
    const starts = markers.filter((m) => m.type === type && m.kind === "start");
    const ends = markers.filter((m) => m.type === type && m.kind === "end");
    const state: ManuscriptBlockState = { type, status: "missing", startMarkerCount: starts.length, endMarkerCount: ends.length };
    blocks[type] = state;
    if (!starts.length && !ends.length) {
      diagnostics.push(diagnostic(MISSING_CODE[type], `${type} block is missing.`, { blockType: type }));
    } else if (starts.length > 1 || ends.length > 1) {
      state.status = "ambiguous";
      diagnostics.push(diagnostic(ManuscriptBlockCode.duplicate, `${type} contains duplicate start or end markers.`, { blockType: type, details: { startCount: starts.length, endCount: ends.length } }));
      diagnostics.push(diagnostic(ManuscriptBlockCode.ambiguous, `${type} cannot be resolved uniquely.`, { blockType: type }));
    } else if (!starts.length || !ends.length) {
      state.status = "invalid";
      const found = (starts[0] ?? ends[0])!;
      diagnostics.push(diagnostic(starts.length ? ManuscriptBlockCode.endMissing : ManuscriptBlockCode.startMissing, `${type} has an incomplete marker pair.`, { blockType: type, range: found.range }));
    } else {
      const start = starts[0]!;
      const end = ends[0]!;
      paired.push(start, end);
      if (start.range.start >= end.range.start) {
        state.status = "invalid";
        diagnostics.push(diagnostic(ManuscriptBlockCode.orderInvalid, `${type} end marker occurs before its start marker.`, { blockType: type, range: end.range }));
      } else {
        const contentStart = start.line.fullEnd;
        let contentEnd = contentStart;
        if (end.line.start > contentStart) {
          contentEnd = end.line.start - 1;
          if (contentEnd > contentStart && text[contentEnd - 1] === "\r") contentEnd -= 1;
        }
        const content = text.slice(contentStart, contentEnd);
        const blockRanges: ManuscriptBlockRanges = {
          startMarkerRange: start.range, contentRange: { start: contentStart, end: contentEnd }, endMarkerRange: end.range, fullRange: { start: start.line.start, end: end.line.fullEnd },
        };
        Object.assign(state, { status: isWhite(content) ? "valid-empty" : "valid", content, ranges: blockRanges });
        ranges[type] = blockRanges;
        result[type] = content;
      }
    }
  }

  let structuralError = false;
  const stack: BlockType[] = [];
  for (const marker of paired.sort((a, b) => a.range.start - b.range.start)) {
    if (marker.kind === "start") {
      if (stack.length) {
        structuralError = true;
        diagnostics.push(diagnostic(ManuscriptBlockCode.nested, `${marker.type} starts inside ${stack[stack.length - 1]}.`, { blockType: marker.type, range: marker.range }));
      }
      stack.push(marker.type);
    } else if (stack.pop() !== marker.type) {
      structuralError = true;
      diagnostics.push(diagnostic(ManuscriptBlockCode.overlapped, `${marker.type} closes a different or unopened block.`, { blockType: marker.type, range: marker.range }));
    }
  }

  const delimited = BLOCK_TYPES.filter((type) => ranges[type]).sort((a, b) => ranges[a]!.fullRange.start - ranges[b]!.fullRange.start);
  for (let i = 1; i < delimited.length; i += 1) {
    const later = delimited[i]!;
    if (BLOCK_TYPES.indexOf(delimited[i - 1]!) > BLOCK_TYPES.indexOf(later)) {
      structuralError = true;
      const at = ranges[later]!.fullRange.start;
      diagnostics.push(diagnostic(ManuscriptBlockCode.orderInvalid, ORDER_MESSAGE, { blockType: later, range: { start: at, end: at } }));
      break;
    }
  }

  let cursor = 0;
  for (const type of delimited) {
    const { start, end } = ranges[type]!.fullRange;
    if (start > cursor) result.outsideRanges.push({ start: cursor, end: start });
    cursor = Math.max(cursor, end);
  }
  if (cursor < text.length) result.outsideRanges.push({ start: cursor, end: text.length });
  result.outsideContent = result.outsideRanges.map(({ start, end }) => text.slice(start, end)).join("");
  if (!isWhite(result.outsideContent)) {
    diagnostics.push(diagnostic(ManuscriptBlockCode.outsideContent, "Document contains non-whitespace content outside standard blocks.", {}, "warning"));
  }

  const states = BLOCK_TYPES.map((type) => blocks[type]);
  if (states.some((s) => s.status === "ambiguous")) result.status = "ambiguous";
  else if (structuralError || malformed || states.some((s) => s.status === "invalid")) result.status = "invalid";
  else if (states.some((s) => s.status === "missing")) result.status = "missing";
  else if (states.every((s) => s.status === "valid-empty")) result.status = "valid-empty";
  if (structuralError) for (const state of states) if (state.status === "valid" || state.status === "valid-empty") state.status = "invalid";
  return result;
}

const toBreaks = (text: string, newline: string): string => text.replace(LINE_BREAKS, newline);

function renderBlock(type: BlockType, content: string, newline: string): string {
  const body = toBreaks(content, newline);
  return `${ManuscriptBlockMarkers[type].start}${newline}${body}${body ? newline : ""}${ManuscriptBlockMarkers[type].end}`;
}

/** A new standard manuscript of the three blocks, joined by one empty line. */
export function renderManuscriptBlocks(input: RenderInput = {}): string {
  const newline = input.newlineStyle === "crlf" ? "\r\n" : "\n";
  const blocks = BLOCK_TYPES.map((type) => renderBlock(type, input[type] === undefined || input[type] === null ? "" : String(input[type]), newline));
  const text = blocks.join(newline + newline) + (input.trailingNewline === false ? "" : newline);
  return input.preserveBom ? BOM + text : text;
}

function applyTrailingNewline(text: string, trailingNewline: boolean | undefined, newline: string): string {
  if (trailingNewline === undefined) return text;
  const stripped = text.replace(TRAILING_BREAKS, "");
  return trailingNewline ? stripped + newline : stripped;
}

const given = (replacements: BlockContents, type: BlockType): boolean => replacements[type] !== undefined && replacements[type] !== null;

/** Replaces block contents and keeps everything else; refuses a source it cannot rewrite safely. */
export function rewriteManuscriptBlocks(sourceText: unknown, replacements: BlockContents = {}, options: RewriteOptions = {}): ManuscriptBlockRewriteResult {
  const source = parseManuscriptBlocks(sourceText);
  const text = sourceText === undefined || sourceText === null ? "" : String(sourceText);
  const mode = options.mode ?? "strict";
  const refuse = (code: ManuscriptBlockCodeValue, message: string): ManuscriptBlockRewriteResult => ({ status: "error", source, diagnostics: [diagnostic(code, message)] });
  if (mode !== "strict" && mode !== "normalize") return refuse(ManuscriptBlockCode.serializeUnsupportedMode, `Unsupported serializer mode: ${mode}.`);
  if (source.status === "ambiguous") return refuse(ManuscriptBlockCode.serializeAmbiguousSource, "Ambiguous standard blocks cannot be rewritten automatically.");
  if (source.status === "invalid") return refuse(ManuscriptBlockCode.serializeInvalidSource, "Invalid standard blocks cannot be rewritten automatically.");
  if (source.status === "missing" && mode === "strict") return refuse(ManuscriptBlockCode.serializeMissingSource, "Strict mode refuses documents with missing standard blocks.");

  let newline: "\n" | "\r\n" = source.newlineStyle === "crlf" ? "\r\n" : "\n";
  if (options.newlineStyle === "crlf") newline = "\r\n";
  else if (options.newlineStyle === "lf") newline = "\n";
  const bom = options.preserveBom ?? source.hasBom;

  let markdown: string;
  if (source.status === "missing") {
    const contents: BlockContents = {};
    for (const type of BLOCK_TYPES) contents[type] = given(replacements, type) ? String(replacements[type]) : (source[type] ?? "");
    markdown = renderManuscriptBlocks({ ...contents, newlineStyle: newline === "\r\n" ? "crlf" : "lf", trailingNewline: true });
    if (options.preserveOutsideContent !== false) {
      const outside = toBreaks(source.outsideContent.replace(/^\uFEFF/, ""), newline);
      if (!isWhite(outside)) markdown = markdown.replace(TRAILING_BREAKS, "") + newline + newline + outside;
    }
  } else {
    markdown = text;
    const replaced = BLOCK_TYPES.filter((type) => given(replacements, type) && source.ranges[type])
      .sort((a, b) => source.ranges[b]!.contentRange.start - source.ranges[a]!.contentRange.start);
    for (const type of replaced) {
      const { contentRange, endMarkerRange } = source.ranges[type]!;
      let content = toBreaks(String(replacements[type]), newline);
      if (content && !text.slice(contentRange.end, endMarkerRange.start).includes("\n")) content += newline;
      markdown = markdown.slice(0, contentRange.start) + content + markdown.slice(contentRange.end);
    }
    markdown = toBreaks(markdown, newline);
  }
  markdown = markdown.replace(/^\uFEFF/, "");
  markdown = applyTrailingNewline(markdown, options.trailingNewline, newline);
  if (bom) markdown = BOM + markdown;
  return { status: "success", source, markdown, diagnostics: source.diagnostics };
}
