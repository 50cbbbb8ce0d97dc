// Text measures shared with the backend: Unicode White_Space trim (String.prototype.trim differs:
// it trims U+FEFF and keeps U+0085) and UTF-16 unit lengths.

const WHITE_SPACE = "\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";
const EDGES = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, "gu");
export const WHITE_SPACE_RUN = new RegExp(`[${WHITE_SPACE}]+`, "gu");

export const trimWhiteSpace = (text: string): string => text.replace(EDGES, "");
export const isBlank = (text: unknown): boolean => typeof text !== "string" || trimWhiteSpace(text) === "";
export const utf16Length = (text: string): number => text.length;

/** A text of at most `limit` characters (Unicode scalars): a longer one is cut, right-trimmed and ends in "…". */
export function cutText(text: string, limit: number): string {
  const scalars = Array.from(text);
  if (scalars.length <= limit) return text;
  return `${scalars.slice(0, Math.max(0, limit - 1)).join("").replace(new RegExp(`[${WHITE_SPACE}]+$`, "u"), "")}…`;
}
