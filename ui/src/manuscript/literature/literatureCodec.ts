// The versioned text form of a literature manuscript's META and OUTLINE blocks (v2), the reader of
// the older English-heading form, and their diagnostics. Pure text: every problem is thrown as a
// LiteratureCodecError naming the first problem met.
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { trimWhiteSpace, WHITE_SPACE_RUN } from "../../data/paths/text";

export const LITERATURE_CHANNELS = ["literature_outline", "dedicated_notes"] as const;
export type LiteratureChannel = (typeof LITERATURE_CHANNELS)[number];
export const isLiteratureChannel = (channel: unknown): channel is LiteratureChannel =>
  (LITERATURE_CHANNELS as readonly unknown[]).includes(channel);

export const LiteratureManuscriptCodeTable = {
  versionMissing: "LITERATURE_CODEC_VERSION_MISSING",
  versionUnsupported: "LITERATURE_CODEC_VERSION_UNSUPPORTED",
  channelMismatch: "LITERATURE_CODEC_CHANNEL_MISMATCH",
  fieldMissing: "LITERATURE_CODEC_FIELD_MISSING",
  fieldDuplicate: "LITERATURE_CODEC_FIELD_DUPLICATE",
  fieldUnknown: "LITERATURE_CODEC_FIELD_UNKNOWN",
  invalid: "LITERATURE_CODEC_INVALID",
  ambiguous: "LITERATURE_CODEC_AMBIGUOUS",
  cutoverRequired: "LITERATURE_CODEC_CUTOVER_REQUIRED",
  cutoverConfirmationRequired: "LITERATURE_CUTOVER_CONFIRMATION_REQUIRED",
  cutoverAbstractConflict: "LITERATURE_CUTOVER_ABSTRACT_CONFLICT",
  cutoverTargetInvalid: "LITERATURE_CUTOVER_TARGET_INVALID",
  cutoverWriteFailed: "LITERATURE_CUTOVER_WRITE_FAILED",
} as const;
export type LiteratureCodecCode = (typeof LiteratureManuscriptCodeTable)[keyof typeof LiteratureManuscriptCodeTable];
const C = LiteratureManuscriptCodeTable;

export interface LiteratureCodecDiagnostic {
  code: string;
  message: string;
  fieldKey?: string;
  details?: Record<string, unknown>;
}

export class LiteratureCodecError extends Error {
  readonly code: string;
  readonly diagnostics: LiteratureCodecDiagnostic[];
  constructor(code: string, message: string, extra: { fieldKey?: string; details?: Record<string, unknown> } = {}) {
    super(`${code}: ${message}`);
    this.name = "LiteratureCodecError";
    this.code = code;
    this.diagnostics = [{ code, message, ...extra }];
  }
}

/** Any thrown value as a diagnostics list. */
export function literatureCodecDiagnostics(error: unknown): LiteratureCodecDiagnostic[] {
  if (error instanceof LiteratureCodecError) return error.diagnostics;
  return [{ code: C.invalid, message: error instanceof Error ? error.message : String(error) }];
}

export const META_CODEC_MARKER = "<!-- VORLIX_LITERATURE_META_CODEC:v2 -->";
export const OUTLINE_CODEC_MARKER = "<!-- VORLIX_LITERATURE_OUTLINE_CODEC:v2 -->";
const META_PREFIX = "<!-- VORLIX_LITERATURE_META_CODEC:";
const OUTLINE_PREFIX = "<!-- VORLIX_LITERATURE_OUTLINE_CODEC:";
const CHANNEL_PREFIX = "<!-- VORLIX_LITERATURE_CHANNEL:";
export const channelMarker = (channel: LiteratureChannel): string => `${CHANNEL_PREFIX}${channel} -->`;
const fieldMarker = (key: string): string => `<!-- VORLIX_FIELD:${key} -->`;
const groupMarker = (key: string): string => `<!-- VORLIX_GROUP:${key} -->`;
const FIELD_MARKER = /^<!-- VORLIX_FIELD:([a-z0-9_]+) -->$/;
const GROUP_MARKER = /^<!-- VORLIX_GROUP:([a-z0-9_]+) -->$/;
const PLACEHOLDER = "未填写";
const CUTOVER_REQUIRED = "需要先执行 Literature 文稿格式转换。";

export interface LiteratureMetaValues {
  title: string;
  authors: string;
  year: string;
  publicationType: string;
  venue: string;
  doi: string;
  url: string;
  importance: string;
  keywords: string;
}

export interface LiteratureOutlineValues {
  abstract?: string;
  researchProblem?: string;
  applicationObject?: string;
  methodOverview?: string;
  mainConclusion?: string;
  limitations?: string;
  other?: string;
}

export interface LiteratureNotesValues {
  projectSummary?: string;
  projectRelevance?: string;
  relatedObjectNotes?: string;
  reusableMethods?: string;
  comparableConclusions?: string;
  other?: string;
}

export type LiteratureChannelValues = LiteratureOutlineValues | LiteratureNotesValues;

// [stable key, value name, visible label]
const META_FIELDS: readonly (readonly [string, keyof LiteratureMetaValues, string])[] = [
  ["title", "title", "标题"], ["authors", "authors", "作者"], ["year", "year", "年份"], ["publication_type", "publicationType", "类型"],
  ["venue", "venue", "来源"], ["doi", "doi", "DOI"], ["url", "url", "URL"], ["importance", "importance", "重要性"], ["keywords", "keywords", "关键词"],
];

// Stable outline key → parsed value name, per channel, in descriptor order.
const OUTLINE_VALUE_NAMES: Record<LiteratureChannel, Record<string, string>> = {
  literature_outline: {
    summary: "abstract", research_problem: "researchProblem", application_object: "applicationObject", method_overview: "methodOverview",
    main_conclusion: "mainConclusion", limitations: "limitations", other: "other",
  },
  dedicated_notes: {
    summary: "projectSummary", project_relevance: "projectRelevance", related_objects: "relatedObjectNotes", reusable_methods: "reusableMethods",
    comparable_conclusions: "comparableConclusions", other: "other",
  },
};
const GROUP_KEY = "research_problem_and_object";
const GROUP_HEADING = "### 研究问题和对象";
const GROUP_MEMBERS = new Set(["research_problem", "application_object"]);
const ALLOWED_GROUPS: Record<LiteratureChannel, readonly string[]> = { literature_outline: [GROUP_KEY], dedicated_notes: [] };

/** The value name of a stable outline key in a channel (e.g. summary → abstract). */
export const outlineValueName = (channel: LiteratureChannel, stableKey: string): string | undefined => OUTLINE_VALUE_NAMES[channel][stableKey];

const text = (value: unknown): string => (typeof value === "string" ? value : typeof value === "number" ? String(value) : "");
const fold = (value: unknown): string => trimWhiteSpace(text(value).replace(WHITE_SPACE_RUN, " "));
const toLines = (value: string): string[] => value.replace(/\r\n?/g, "\n").split("\n");
const isBlankLine = (line: string): boolean => trimWhiteSpace(line) === "";
const rightTrim = (value: string): string => value.replace(/[\s\uFEFF]+$/u, "");

function dropBlankEdges(lines: string[]): string[] {
  let start = 0;
  let end = lines.length;
  while (start < end && isBlankLine(lines[start]!)) start++;
  while (end > start && isBlankLine(lines[end - 1]!)) end--;
  return lines.slice(start, end);
}

/** The nine META values of a literature record. */
export function literatureMetaValuesFromRecord(record: Record<string, unknown>): LiteratureMetaValues {
  const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
  const authors = list(record.authors).map((author) => fold(typeof author === "object" && author ? (author as Record<string, unknown>).name : author));
  const year = record.year === undefined || record.year === null ? "" : trimWhiteSpace(text(record.year));
  return {
    title: fold(record.title), authors: authors.filter(Boolean).join(", "), year,
    publicationType: trimWhiteSpace(text(record.publicationType)), venue: fold(record.venue), doi: fold(record.doi), url: fold(record.url),
    importance: trimWhiteSpace(text(record.importance)), keywords: list(record.keywords).map(fold).filter(Boolean).join(", "),
  };
}

export function renderLiteratureMeta(values: Partial<LiteratureMetaValues>): string {
  const lines = [META_CODEC_MARKER, "", "# 文献信息", ""];
  META_FIELDS.forEach(([key, name, label], index) => {
    if (index > 0) lines.push("");
    const value = trimWhiteSpace(text(values[name]));
    lines.push(fieldMarker(key), `- ${label}\uFF1A${value === "" ? PLACEHOLDER : value}`);
  });
  return rightTrim(lines.join("\n"));
}

function outlineLabel(channel: LiteratureChannel, key: string): string {
  const field = findOutlineDescriptor({ ownerType: "literature", channel }).fields.find((candidate) => candidate.stableKey === key);
  if (!field) throw new LiteratureCodecError(C.fieldUnknown, `Unknown Literature descriptor field: ${key}.`, { fieldKey: key });
  return field.displayLabel;
}

function renderOutlineField(channel: LiteratureChannel, key: string, values: Record<string, unknown>): string {
  const level = GROUP_MEMBERS.has(key) ? "####" : "###";
  const value = trimWhiteSpace(text(values[OUTLINE_VALUE_NAMES[channel][key]!]));
  return rightTrim([fieldMarker(key), `${level} ${outlineLabel(channel, key)}`, "", value].join("\n"));
}

function renderChannelOutline(channel: LiteratureChannel, values: Record<string, unknown>): string {
  const field = (key: string) => renderOutlineField(channel, key, values);
  const head = [OUTLINE_CODEC_MARKER, channelMarker(channel), ""];
  const parts =
    channel === "literature_outline"
      ? [field("summary"), "", groupMarker(GROUP_KEY), GROUP_HEADING, "", field("research_problem"), "", field("application_object"),
        ...["method_overview", "main_conclusion", "limitations", "other"].flatMap((key) => ["", field(key)])]
      : Object.keys(OUTLINE_VALUE_NAMES.dedicated_notes).flatMap((key, index) => (index > 0 ? ["", field(key)] : [field(key)]));
  return rightTrim([...head, ...parts].join("\n"));
}

export const renderLiteratureOutline = (values: LiteratureOutlineValues): string => renderChannelOutline("literature_outline", values as Record<string, unknown>);
export const renderLiteratureNotes = (values: LiteratureNotesValues): string => renderChannelOutline("dedicated_notes", values as Record<string, unknown>);
export const renderLiteratureChannelOutline = (channel: LiteratureChannel, values: LiteratureChannelValues): string =>
  renderChannelOutline(channel, values as Record<string, unknown>);

const hasVersionMarker = (value: unknown, prefix: string): boolean => toLines(text(value)).some((line) => trimWhiteSpace(line).startsWith(prefix));

function checkVersion(lines: readonly string[], prefix: string, marker: string): void {
  const found = lines.filter((line) => trimWhiteSpace(line).startsWith(prefix));
  if (found.length === 0) throw new LiteratureCodecError(C.versionMissing, "Literature codec version marker is missing.");
  if (found.length > 1) throw new LiteratureCodecError(C.ambiguous, "Literature codec version marker is duplicated.");
  if (trimWhiteSpace(found[0]!) !== marker) throw new LiteratureCodecError(C.versionUnsupported, "Literature codec version is unsupported.");
}

// Field sections of a block: every line after a field marker up to the next field or group marker.
function fieldSections(lines: readonly string[], fieldKeys: readonly string[], groups: readonly string[]): Map<string, string[]> {
  const found = new Map<string, string[][]>();
  let current: string[] | undefined;
  for (const line of lines) {
    const trimmed = trimWhiteSpace(line);
    const field = FIELD_MARKER.exec(trimmed);
    const group = GROUP_MARKER.exec(trimmed);
    if (field) {
      const key = field[1]!;
      if (!fieldKeys.includes(key)) throw new LiteratureCodecError(C.fieldUnknown, `Unknown Literature codec field: ${key}.`, { fieldKey: key });
      current = [];
      found.set(key, [...(found.get(key) ?? []), current]);
    } else if (group) {
      const key = group[1]!;
      if (!groups.includes(key)) throw new LiteratureCodecError(C.invalid, `Unknown Literature codec group: ${key}.`, { details: { groupKey: key } });
      current = undefined;
    } else if (line.includes("VORLIX_FIELD:")) {
      throw new LiteratureCodecError(C.invalid, "Malformed Literature field marker.");
    } else if (line.includes("VORLIX_GROUP:")) {
      throw new LiteratureCodecError(C.invalid, "Malformed Literature group marker.");
    } else {
      current?.push(line);
    }
  }
  const sections = new Map<string, string[]>();
  for (const key of fieldKeys) {
    const list = found.get(key) ?? [];
    if (list.length === 0) throw new LiteratureCodecError(C.fieldMissing, `Required Literature codec field is missing: ${key}.`, { fieldKey: key });
    if (list.length > 1) throw new LiteratureCodecError(C.fieldDuplicate, `Literature codec field is duplicated: ${key}.`, { fieldKey: key, details: { count: list.length } });
    sections.set(key, list[0]!);
  }
  return sections;
}

const META_ITEM = /^\s*[-*]\s+[^:\uFF1A]+[:\uFF1A](.*)$/u;

export function parseLiteratureMeta(source: string): LiteratureMetaValues {
  const lines = toLines(text(source));
  checkVersion(lines, META_PREFIX, META_CODEC_MARKER);
  const sections = fieldSections(lines, META_FIELDS.map(([key]) => key), []);
  const values = {} as LiteratureMetaValues;
  for (const [key, name] of META_FIELDS) {
    const section = dropBlankEdges(sections.get(key)!);
    if (section.length === 0) {
      values[name] = "";
      continue;
    }
    const item = META_ITEM.exec(section[0]!);
    if (!item) throw new LiteratureCodecError(C.invalid, `Literature META field has invalid visible syntax: ${key}.`, { fieldKey: key });
    const value = trimWhiteSpace([item[1]!, ...section.slice(1)].join("\n"));
    values[name] = value === PLACEHOLDER ? "" : value;
  }
  return values;
}

const HEADING = /^#{1,6}\s+\S/u;

function checkChannel(channel: unknown): LiteratureChannel {
  if (!isLiteratureChannel(channel)) throw new LiteratureCodecError(C.channelMismatch, `Literature codec channel does not match ${String(channel)}.`, { details: { expectedChannel: channel, markerCount: 0 } });
  return channel;
}

function parseChannelOutline(source: string, channel: LiteratureChannel): LiteratureChannelValues {
  const lines = toLines(text(source));
  checkVersion(lines, OUTLINE_PREFIX, OUTLINE_CODEC_MARKER);
  const channelLines = lines.filter((line) => trimWhiteSpace(line).startsWith(CHANNEL_PREFIX));
  if (channelLines.length !== 1 || trimWhiteSpace(channelLines[0]!) !== channelMarker(channel)) {
    throw new LiteratureCodecError(C.channelMismatch, `Literature codec channel does not match ${channel}.`, { details: { expectedChannel: channel, markerCount: channelLines.length } });
  }
  const names = OUTLINE_VALUE_NAMES[channel];
  const sections = fieldSections(lines, Object.keys(names), ALLOWED_GROUPS[channel]);
  const values: Record<string, string> = {};
  for (const [key, name] of Object.entries(names)) {
    let section = dropBlankEdges(sections.get(key)!);
    if (section.length > 0 && HEADING.test(trimWhiteSpace(section[0]!))) section = dropBlankEdges(section.slice(1));
    const value = section.join("\n");
    if (value !== "") values[name] = value;
  }
  return values;
}

export function parseLiteratureOutlineBlock(source: string, channel: string): LiteratureChannelValues {
  const checked = checkChannel(channel);
  if (!hasVersionMarker(source, OUTLINE_PREFIX)) throw new LiteratureCodecError(C.cutoverRequired, CUTOVER_REQUIRED);
  return parseChannelOutline(source, checked);
}

export interface LiteratureBlocksInput {
  metaSnapshot?: string;
  outline?: string;
  channel: string;
}

export function validateLiteratureBlocks(input: LiteratureBlocksInput): { meta: LiteratureMetaValues; outline: LiteratureChannelValues } {
  const channel = checkChannel(input.channel);
  const meta = hasVersionMarker(input.metaSnapshot, META_PREFIX);
  const outline = hasVersionMarker(input.outline, OUTLINE_PREFIX);
  if (!meta && !outline) throw new LiteratureCodecError(C.cutoverRequired, CUTOVER_REQUIRED);
  if (!meta || !outline) throw new LiteratureCodecError(C.versionMissing, "Literature v2 文稿缺少 META 或 OUTLINE codec marker。");
  return { meta: parseLiteratureMeta(text(input.metaSnapshot)), outline: parseChannelOutline(text(input.outline), channel) };
}

export function canonicalizeLiteratureBlocks(input: LiteratureBlocksInput): { metaSnapshot: string; outline: string } {
  const { meta, outline } = validateLiteratureBlocks(input);
  return { metaSnapshot: renderLiteratureMeta(meta), outline: renderChannelOutline(input.channel as LiteratureChannel, outline as Record<string, unknown>) };
}

/** Whether either block carries its v2 version marker (or any version marker of the form). */
export const hasLiteratureCodecMarker = (input: { metaSnapshot?: string; outline?: string }): boolean =>
  hasVersionMarker(input.metaSnapshot, META_PREFIX) || hasVersionMarker(input.outline, OUTLINE_PREFIX);

// ---- legacy-v1 ----

const LEGACY_META_LABELS: readonly (readonly [string, keyof LiteratureMetaValues])[] = [
  ["Title", "title"], ["Authors", "authors"], ["Year", "year"], ["Venue", "venue"], ["Publication type", "publicationType"],
  ["DOI", "doi"], ["URL", "url"], ["Keywords", "keywords"],
];
const LEGACY_OUTLINE_HEADINGS: Record<LiteratureChannel, readonly (readonly [string, string])[]> = {
  literature_outline: [
    ["Abstract", "abstract"], ["Research Problem", "researchProblem"], ["Application Object", "applicationObject"], ["Method Overview", "methodOverview"],
    ["Main Conclusion", "mainConclusion"], ["Limitations", "limitations"], ["Other", "other"],
  ],
  dedicated_notes: [
    ["Summary", "projectSummary"], ["Project Relevance", "projectRelevance"], ["Related Objects", "relatedObjectNotes"], ["Reusable Methods", "reusableMethods"],
    ["Comparable Conclusions", "comparableConclusions"], ["Other", "other"],
  ],
};

function exactlyOnce<T>(matches: readonly T[], label: string, kind: "heading" | "field"): T {
  if (matches.length > 1) throw new LiteratureCodecError(C.ambiguous, `Legacy Literature ${kind} is duplicated: ${label}.`);
  if (matches.length === 0) throw new LiteratureCodecError(C.cutoverTargetInvalid, `Legacy Literature ${kind} is missing: ${label}.`);
  return matches[0]!;
}

const lineIndexes = (lines: readonly string[], wanted: string): number[] =>
  lines.flatMap((line, index) => (trimWhiteSpace(line) === wanted ? [index] : []));

export interface LegacyLiteratureBlocks {
  meta: LiteratureMetaValues & { abstract?: string };
  outline: LiteratureChannelValues;
}

export function readLegacyLiteratureBlocks(input: LiteratureBlocksInput): LegacyLiteratureBlocks {
  if (!isLiteratureChannel(input.channel)) throw new LiteratureCodecError(C.channelMismatch, `Legacy Literature channel is invalid: ${String(input.channel)}.`);
  const metaLines = toLines(text(input.metaSnapshot));
  exactlyOnce(lineIndexes(metaLines, "# Literature Metadata"), "# Literature Metadata", "heading");
  const abstractAt = exactlyOnce(lineIndexes(metaLines, "## Abstract"), "## Abstract", "heading");
  // Items are looked for in the whole block: one that the abstract repeats is ambiguous, and one
  // found only there is read while the abstract keeps its text unchanged.
  const meta = { importance: "" } as LiteratureMetaValues & { abstract?: string };
  for (const [label, name] of LEGACY_META_LABELS) {
    const item = new RegExp(String.raw`^\s*-\s+${label}:(.*)$`, "u");
    const matches = metaLines.flatMap((line) => item.exec(line)?.slice(1, 2) ?? []);
    meta[name] = trimWhiteSpace(exactlyOnce(matches, label, "field"));
  }
  const abstract = trimWhiteSpace(metaLines.slice(abstractAt + 1).join("\n"));
  if (abstract !== "") meta.abstract = abstract;

  const outlineLines = toLines(text(input.outline));
  const headings = LEGACY_OUTLINE_HEADINGS[input.channel];
  const starts = headings.map(([heading]) => exactlyOnce(lineIndexes(outlineLines, `### ${heading}`), `### ${heading}`, "heading"));
  const outline: Record<string, string> = {};
  headings.forEach(([, name], index) => {
    const start = starts[index]!;
    const end = Math.min(outlineLines.length, ...starts.filter((other) => other > start));
    const value = trimWhiteSpace(outlineLines.slice(start + 1, end).join("\n"));
    if (value !== "") outline[name] = value;
  });
  return { meta, outline };
}
