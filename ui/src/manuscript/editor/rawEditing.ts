// The editor's text operations as pure functions over the whole draft: each input becomes one
// replacement of the draft, and insertion at the caret keeps clear of the structured outline
// archive block that the formal switch owns.

export interface TextEdit { text: string; caret: number }

const ARCHIVE_BEGIN = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->";
const ARCHIVE_BEGIN_HINTED = /^<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 \| (?:(?!--)[^\r\n])*? -->$/;
const ARCHIVE_END = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->";

interface Line { start: number; end: number; fullEnd: number; text: string }

function lines(text: string): Line[] {
  const out: Line[] = [];
  const from = text.startsWith("\uFEFF") ? 1 : 0;
  const breaks = /\r\n|\r|\n/g;
  let start = from;
  breaks.lastIndex = from;
  for (let match = breaks.exec(text); match; match = breaks.exec(text)) {
    out.push({ start, end: match.index, fullEnd: match.index + match[0].length, text: text.slice(start, match.index) });
    start = match.index + match[0].length;
  }
  out.push({ start, end: text.length, fullEnd: text.length, text: text.slice(start) });
  return out;
}

const isBegin = (line: string): boolean => line === ARCHIVE_BEGIN || ARCHIVE_BEGIN_HINTED.test(line);
const isEnd = (line: string): boolean => line === ARCHIVE_END;

/** The one archive block of the text, or undefined when there is none or it is not unique. */
export function findArchiveBlock(text: string): { start: number; end: number } | undefined {
  const all = lines(text);
  const begins = all.filter((line) => isBegin(line.text));
  const ends = all.filter((line) => isEnd(line.text));
  if (begins.length !== 1 || ends.length !== 1 || ends[0]!.start <= begins[0]!.start) return undefined;
  return { start: begins[0]!.start, end: ends[0]!.fullEnd };
}

export const containsArchiveMarkerLine = (text: string): boolean => lines(text).some((line) => isBegin(line.text) || isEnd(line.text));

export function replaceRange(text: string, start: number, end: number, insert: string): TextEdit {
  return { text: text.slice(0, start) + insert + text.slice(end), caret: start + insert.length };
}

/** Backspace: a range goes; a caret takes one code point (a surrogate pair counts as one). */
export function deleteBackward(text: string, start: number, end: number): TextEdit {
  if (start !== end) return replaceRange(text, start, end, "");
  if (start === 0) return { text, caret: 0 };
  const low = text.charCodeAt(start - 1);
  const pair = start >= 2 && low >= 0xdc00 && low <= 0xdfff && text.charCodeAt(start - 2) >= 0xd800 && text.charCodeAt(start - 2) <= 0xdbff;
  return replaceRange(text, start - (pair ? 2 : 1), start, "");
}

export function deleteForward(text: string, start: number, end: number): TextEdit {
  if (start !== end) return replaceRange(text, start, end, "");
  if (start >= text.length) return { text, caret: start };
  const code = text.codePointAt(start)!;
  return replaceRange(text, start, start + (code > 0xffff ? 2 : 1), "");
}

export type InsertionRefusal = "INSERTION_SOURCE_EMPTY" | "ARCHIVE_PROTOCOL_CONTROL_LINE_REJECTED" | "SELECTION_OUT_OF_RANGE";

/**
 * Inserts Markdown at the selection (the end when none), moved in front of the archive block when
 * it would land inside it, and separated from its neighbours by an empty line.
 */
export function insertAtSelection(draft: string, markdown: string, selection?: { start: number; end: number }): { ok: true; edit: TextEdit } | { ok: false; code: InsertionRefusal } {
  if (markdown === "") return { ok: false, code: "INSERTION_SOURCE_EMPTY" };
  if (containsArchiveMarkerLine(markdown)) return { ok: false, code: "ARCHIVE_PROTOCOL_CONTROL_LINE_REJECTED" };
  let start = selection?.start ?? draft.length;
  let end = selection?.end ?? draft.length;
  if (start < 0 || end > draft.length || start > end) return { ok: false, code: "SELECTION_OUT_OF_RANGE" };
  const block = findArchiveBlock(draft);
  if (block && (!selection || (start < block.end && end > block.start) || (start > block.start && start < block.end))) {
    start = block.start;
    end = block.start;
  }
  const before = draft.slice(0, start);
  const after = draft.slice(end);
  let insert = markdown;
  if (before !== "" && !/[\r\n]$/.test(before) && !/^[\r\n]/.test(insert)) insert = `\n\n${insert}`;
  const tail = after !== "" && !/^[\r\n]/.test(after) && !/[\r\n]$/.test(insert) ? "\n\n" : "";
  const edit = replaceRange(draft, start, end, insert + tail);
  return { ok: true, edit: { text: edit.text, caret: start + insert.length } };
}

const BLOCK = 4096;

/**
 * The length of the run of equal characters that `same(from, length)` finds from 0 up to `max`.
 * Chunks double while they match and halve once one does not, each compared natively by the engine.
 */
function sharedRun(same: (from: number, length: number) => boolean, max: number): number {
  let run = 0;
  let size = BLOCK;
  while (size > 0 && run < max) {
    const length = Math.min(size, max - run);
    if (same(run, length)) {
      run += length;
      size *= 2;
    } else {
      size = length >> 1;
    }
  }
  return run;
}

/**
 * How many characters two texts share at their start and, after that, at their end. A keystroke in
 * a large draft then costs a few dozen native comparisons instead of a scan of the whole text.
 */
export function sharedEnds(current: string, next: string): { prefix: number; suffix: number } {
  const max = Math.min(current.length, next.length);
  const prefix = sharedRun((from, length) => current.slice(from, from + length) === next.slice(from, from + length), max);
  const suffix = sharedRun((from, length) => current.slice(current.length - from - length, current.length - from) === next.slice(next.length - from - length, next.length - from), max - prefix);
  return { prefix, suffix };
}

/** What one edit changed: at `at`, `removed` gave way to `inserted`. */
export interface Splice { at: number; removed: string; inserted: string }

// A slice of a large text may share the text's storage and keep all of it alive; a splice kept
// for later must hold copies of its few characters instead.
const ownCopy = (text: string): string => (text === "" ? text : `\0${text}`.slice(1));

/** The splice that turns `before` into `after`, holding its own copies of the changed characters. */
export function spliceBetween(before: string, after: string): Splice {
  const { prefix, suffix } = sharedEnds(before, after);
  return { at: prefix, removed: ownCopy(before.slice(prefix, before.length - suffix)), inserted: ownCopy(after.slice(prefix, after.length - suffix)) };
}

/** The text after `splice`, given the text before it. */
export const applySplice = (before: string, { at, removed, inserted }: Splice): string => before.slice(0, at) + inserted + before.slice(at + removed.length);

/** The text before `splice`, given the text after it. */
export const revertSplice = (after: string, { at, removed, inserted }: Splice): string => after.slice(0, at) + removed + after.slice(at + inserted.length);
