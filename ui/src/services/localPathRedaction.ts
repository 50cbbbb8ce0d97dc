// The one redaction of local paths in texts that leave their record (result items, previews, AI
// context): drive-letter and share paths, file URLs, every absolute POSIX path and "~/…" paths.
import { trimWhiteSpace, WHITE_SPACE_RUN } from "../data/paths/text";

export const LOCAL_PATH_PLACEHOLDER = "[local path]";

// The rest of a path: every character but white space, quotes, angle brackets and "|".
const REST = String.raw`[^\s"'<>|]*`;
// A POSIX path starts a token: at the text's start or after white space, a quote or an opening bracket.
const TOKEN_START = String.raw`(^|[\s"'(\[{<=:,;，：（])`;
const PATTERNS: readonly RegExp[] = [
  new RegExp(String.raw`file:\/{2,3}${REST}`, "gi"),
  new RegExp(String.raw`\b[A-Za-z]:[\\/]${REST}`, "g"),
  new RegExp(String.raw`\\\\${REST}`, "g"),
];
const POSIX = new RegExp(String.raw`${TOKEN_START}(~?\/[^\s/"'<>|]${REST})`, "g");

/** The text with every local path replaced by `replacement`; nothing else changes. */
export function redactLocalPaths(text: string, replacement: string = LOCAL_PATH_PLACEHOLDER): string {
  let result = text;
  for (const pattern of PATTERNS) result = result.replace(pattern, replacement);
  return result.replace(POSIX, (_match, start: string) => `${start}${replacement}`);
}

/** Redacted and trimmed; with `collapse` white-space runs also become one blank. */
export function cleanText(value: unknown, options: { collapse?: boolean } = {}): string {
  const text = typeof value === "string" ? value : typeof value === "number" || typeof value === "boolean" ? String(value) : "";
  const redacted = redactLocalPaths(text);
  return trimWhiteSpace(options.collapse ? redacted.replace(WHITE_SPACE_RUN, " ") : redacted);
}

/** Non-empty cleaned lines joined by line breaks. */
export function cleanLines(values: readonly unknown[]): string {
  return values.map((value) => cleanText(value, { collapse: true })).filter((line) => line !== "").join("\n");
}
