// Restricted canonical JSON, the byte form the backend hashes too: no white space, object members
// sorted by UTF-16 code units of their names, integers only (a fraction fails; bigint for values
// beyond 2^53), strings escape '"', '\' and U+0000–U+001F (\b \t \n \f \r, else lower-case
// \u00xx) and keep every other character. JSON.stringify is not used for objects or numbers: its
// member order is insertion order and it writes floats.

export type CanonicalValue =
  | null
  | boolean
  | number
  | bigint
  | string
  | CanonicalValue[]
  | { [name: string]: CanonicalValue };

export class CanonicalJsonError extends Error {
  constructor(detail: string) {
    super(`canonical JSON: ${detail}`);
    this.name = "CanonicalJsonError";
  }
}

const SHORT_ESCAPES: Record<string, string> = { "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r", '"': '\\"', "\\": "\\\\" };
// A lone surrogate cannot be written as UTF-8, so it is refused like invalid text in the backend.
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

export function canonicalString(text: string): string {
  if (LONE_SURROGATE.test(text)) throw new CanonicalJsonError("text is not valid Unicode");
  return `"${text.replace(/["\\\u0000-\u001f]/g, (c) => SHORT_ESCAPES[c] ?? `\\u00${c.charCodeAt(0).toString(16).padStart(2, "0")}`)}"`;
}

// Plain `<` on JavaScript strings compares UTF-16 code units, which is the order wanted here.
const byUtf16Units = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

export function writeCanonicalJson(value: CanonicalValue): string {
  if (value === null) return "null";
  switch (typeof value) {
    case "boolean":
      return value ? "true" : "false";
    case "bigint":
      return value.toString();
    case "number":
      if (!Number.isSafeInteger(value)) throw new CanonicalJsonError("only integers can be written");
      return Object.is(value, -0) ? "0" : String(value);
    case "string":
      return canonicalString(value);
    default:
      break;
  }
  if (Array.isArray(value)) return `[${value.map(writeCanonicalJson).join(",")}]`;
  const names = Object.keys(value).sort(byUtf16Units);
  return `{${names.map((name) => `${canonicalString(name)}:${writeCanonicalJson(value[name] as CanonicalValue)}`).join(",")}}`;
}
