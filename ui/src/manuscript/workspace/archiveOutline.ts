// The structured outline archive that a formal switch leaves in the old current manuscript, and
// the texts built around it: the old current's write-back text (with the block appended, or for
// experiments and runs inside the context header at the top), the outline read from a target's
// block, and the byte-exact plan that removes a target's marker lines before it becomes current.
import type { OutlineDescriptor } from "../../data/outline/descriptors";
import { utf8Bytes } from "../../data/hashes";

export const ARCHIVE_BEGIN_LINE = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->";
const ARCHIVE_BEGIN_PREFIX = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 | ";
export const ARCHIVE_END_LINE = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->";
export const ARCHIVE_HINT = "此区域作为文稿切换的可读区域，请勿修改格式。";
const BOM = "\uFEFF";

interface Line { start: number; end: number; fullEnd: number; text: string }

/** Lines of a text (positions in UTF-16 units), a leading byte order mark skipped. */
function splitLines(text: string): Line[] {
  const out: Line[] = [];
  let start = text.startsWith(BOM) ? 1 : 0;
  while (start < text.length) {
    let end = start;
    while (end < text.length && text[end] !== "\n" && text[end] !== "\r") end += 1;
    const fullEnd = end >= text.length ? end : text[end] === "\r" && text[end + 1] === "\n" ? end + 2 : end + 1;
    out.push({ start, end, fullEnd, text: text.slice(start, end) });
    start = fullEnd;
  }
  return out;
}

/** "BEGIN", "END" or nothing, by the exact marker forms (a hint of at least one byte, no "--"). */
export function markerKind(line: string): "BEGIN" | "END" | undefined {
  if (line === ARCHIVE_BEGIN_LINE) return "BEGIN";
  if (line === ARCHIVE_END_LINE) return "END";
  if (line.startsWith(ARCHIVE_BEGIN_PREFIX) && line.endsWith(" -->")) {
    const hint = line.slice(ARCHIVE_BEGIN_PREFIX.length, line.length - 4);
    if (hint.length > 0 && !hint.includes("--") && line.length >= ARCHIVE_BEGIN_PREFIX.length + 5) return "BEGIN";
  }
  return undefined;
}

export interface MarkerSpan { lineStartByte: number; ownedEndByte: number; markerKind: "BEGIN" | "END" }

/** The target's marker lines in byte offsets of the whole content (byte order mark included). */
export function scanMarkerSpans(content: string): MarkerSpan[] {
  const spans: MarkerSpan[] = [];
  let bytes = 0;
  let position = 0;
  const advance = (to: number) => {
    bytes += utf8Bytes(content.slice(position, to)).length;
    position = to;
  };
  for (const line of splitLines(content)) {
    const kind = markerKind(line.text);
    if (!kind) continue;
    advance(line.start);
    const lineStartByte = bytes;
    advance(line.fullEnd);
    spans.push({ lineStartByte, ownedEndByte: bytes, markerKind: kind });
  }
  return spans;
}

/** The text without its marker lines (each with its line break). */
export function withoutMarkerLines(text: string): string {
  let out = text.startsWith(BOM) ? BOM : "";
  let position = out.length;
  for (const line of splitLines(text)) {
    if (markerKind(line.text)) {
      out += text.slice(position, line.start);
      position = line.fullEnd;
    }
  }
  return out + text.slice(position);
}

export const newlineOf = (text: string): string => (text.includes("\r\n") ? "\r\n" : "\n");

const trimValue = (value: string | undefined): string => (value ?? "").replace(/\r\n?/g, "\n").trim();

/** The outline heading and each field under its label, as lines (the archive block's inside). */
export function outlineSectionLines(descriptor: Pick<OutlineDescriptor, "fields" | "outlineHeading">, values: Readonly<Record<string, string | undefined>>): string[] {
  const lines = [`## ${descriptor.outlineHeading}`];
  for (const field of descriptor.fields) {
    lines.push("", `### ${field.displayLabel}`);
    const value = trimValue(values[field.stableKey]);
    // A value line that looks like a marker or a field heading would change the block when read.
    if (value) lines.push("", ...value.split("\n").map((line) => (markerKind(line) || /^#{1,3} /.test(line) ? `\\${line}` : line)));
  }
  return lines;
}

/** One archive block holding the owner's present values, each field under its label. */
export function archiveBlock(descriptor: Pick<OutlineDescriptor, "fields" | "outlineHeading">, values: Readonly<Record<string, string | undefined>>, newline: string): string {
  const lines = [`${ARCHIVE_BEGIN_PREFIX}${ARCHIVE_HINT} -->`, ...outlineSectionLines(descriptor, values), ARCHIVE_END_LINE];
  return lines.join(newline) + newline;
}

export type OutlineRead = { ok: true; values: Record<string, string>; hasBlock: boolean } | { ok: false; stage: string; code: string };

/** The outline values of the text's one archive block; a text without block brings no values. */
export function readArchiveOutline(text: string, descriptor: Pick<OutlineDescriptor, "fields">): OutlineRead {
  const lines = splitLines(text);
  const begins = lines.filter((line) => markerKind(line.text) === "BEGIN");
  const ends = lines.filter((line) => markerKind(line.text) === "END");
  if (begins.length === 0 && ends.length === 0) return { ok: true, values: {}, hasBlock: false };
  if (begins.length !== 1 || ends.length !== 1 || ends[0]!.start <= begins[0]!.start) return { ok: false, stage: "BLOCK", code: "AMBIGUOUS" };
  const inner = lines.filter((line) => line.start > begins[0]!.start && line.start < ends[0]!.start).map((line) => line.text);
  const byLabel = new Map(descriptor.fields.map((field) => [field.displayLabel, field.stableKey]));
  const values: Record<string, string> = {};
  let key: string | undefined;
  let body: string[] = [];
  const flush = () => {
    if (key !== undefined) values[key] = body.join("\n").trim().replace(/^\\(?=#{1,3} |<!-- VORLIX:)/gm, "");
  };
  for (const line of inner) {
    const heading = /^### (.*)$/.exec(line);
    if (heading) {
      flush();
      key = byLabel.get(heading[1]!.trim());
      if (key === undefined) return { ok: false, stage: "FIELD", code: "UNKNOWN" };
      if (Object.hasOwn(values, key)) return { ok: false, stage: "FIELD", code: "DUPLICATE" };
      body = [];
    } else if (key !== undefined) {
      body.push(line);
    }
  }
  flush();
  for (const name of Object.keys(values)) if (values[name] === "") delete values[name];
  return { ok: true, values, hasBlock: true };
}

const HEADER_TITLES = new Set(["实验上下文摘要", "结构化纲要", "结构化摘要", "文稿正文"]);
const levelTwoTitle = (line: string): string | undefined => (line.startsWith("## ") ? line.slice(3).trim() : undefined);

/**
 * The text without its leading context header: after leading blank lines, consecutive level-2
 * sections with one of the header titles go, each up to the next level-2 heading; the body
 * heading ("文稿正文") goes with the blank lines after it and ends the header.
 */
export function withoutContextHeader(text: string): string {
  const lines = splitLines(text);
  let index = 0;
  while (index < lines.length && lines[index]!.text.trim() === "") index += 1;
  let found = false;
  while (index < lines.length) {
    const title = levelTwoTitle(lines[index]!.text);
    if (title === undefined || !HEADER_TITLES.has(title)) break;
    found = true;
    index += 1;
    if (title === "文稿正文") {
      while (index < lines.length && lines[index]!.text.trim() === "") index += 1;
      break;
    }
    while (index < lines.length && levelTwoTitle(lines[index]!.text) === undefined) index += 1;
  }
  if (!found) return text;
  const from = index < lines.length ? lines[index]!.start : text.length;
  return (text.startsWith(BOM) ? BOM : "") + text.slice(from);
}

/** The old current's text after the switch: its text without marker lines, then one block. */
export function appendedWriteBack(oldText: string, block: string): string {
  const kept = withoutMarkerLines(oldText);
  const newline = newlineOf(oldText);
  // The kept text stays a prefix of the result; an empty line parts it from the block.
  const lessOneBreak = kept.replace(/(?:\r\n|\r|\n)$/, "");
  if (kept === "" || kept === BOM || (lessOneBreak !== kept && /[\r\n]$/.test(lessOneBreak))) return kept + block;
  return kept + (lessOneBreak !== kept ? newline : newline + newline) + block;
}

export interface ExperimentHeaderFacts { projectTitle: string; ownerTitle: string; rating: string; tags: readonly string[] }

/** The experiment's and run's form: a context header with the block at the top, the body kept. */
export function headerWriteBack(oldText: string, facts: ExperimentHeaderFacts, block: string): string {
  const newline = newlineOf(oldText);
  const missing = (value: string) => value.trim() || "未填写";
  const header = [
    "## 实验上下文摘要", "",
    `- 课题：${missing(facts.projectTitle)}`, `- 实验：${missing(facts.ownerTitle)}`, `- 评级：${missing(facts.rating)}`,
    `- 标签：${facts.tags.length ? facts.tags.join("、") : "未填写"}`, "",
  ].join(newline) + newline + block + newline + "## 文稿正文" + newline + newline;
  const body = withoutContextHeader(oldText);
  return body.startsWith(BOM) ? BOM + header + body.slice(1) : header + body;
}

export interface TargetCleanupPlan { expectedPreByteLength: number; expectedPostText: string; exactMarkerSpans: MarkerSpan[] }

/** The clean-up of a target's marker lines, or undefined when it has none. */
export function targetCleanupPlan(rawText: string, encoding: "utf-8" | "utf-8-bom"): TargetCleanupPlan | undefined {
  const content = (encoding === "utf-8-bom" ? BOM : "") + rawText;
  const spans = scanMarkerSpans(content);
  if (spans.length === 0) return undefined;
  return { expectedPreByteLength: utf8Bytes(content).length, expectedPostText: withoutMarkerLines(content), exactMarkerSpans: spans };
}

/**
 * The owner's present outline values, read from its record by each field's persistence identity
 * ("experimentRun.conclusion", "literature.customFields.outlineOther", "review.outlineSections.x").
 */
export function presentOutlineValues(descriptor: Pick<OutlineDescriptor, "fields">, record: Readonly<Record<string, unknown>>): Record<string, string> {
  const values: Record<string, string> = {};
  for (const field of descriptor.fields) {
    let value: unknown = record;
    for (const step of field.persistenceProjectorIdentity.split(".").slice(1)) {
      if (Array.isArray(value)) {
        // Keyed lists hold their text under `value` (output outlines) or `content`.
        const entry = value.find((item) => (item as { key?: unknown })?.key === step) as { value?: unknown; content?: unknown } | undefined;
        value = entry?.value ?? entry?.content;
      }
      else value = value && typeof value === "object" ? (value as Record<string, unknown>)[step] : undefined;
    }
    if (typeof value === "string" && value.trim() !== "") values[field.stableKey] = value;
  }
  return values;
}
