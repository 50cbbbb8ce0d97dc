// The interface's one canonical JSON writer, in two forms.
//
// Restricted canonical JSON, the byte form the backend hashes too: no white space, object members
// sorted by UTF-16 code units of their names, integers only (a fraction fails; bigint for values
// beyond 2^53), strings escape '"', '\' and U+0000–U+001F (\b \t \n \f \r, else lower-case
// \u00xx) and keep every other character. JSON.stringify is not used for objects or numbers: its
// member order is insertion order and it writes floats.
//
// The compact form behind short fingerprints differs: members in code point order (the backend's
// byte order), any finite number written as JSON writes it, undefined members left out as
// JSON.stringify leaves them out.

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

const escapeText = (text: string): string =>
  `"${text.replace(/["\\\u0000-\u001f]/g, (c) => SHORT_ESCAPES[c] ?? `\\u00${c.charCodeAt(0).toString(16).padStart(2, "0")}`)}"`;

export function canonicalString(text: string): string {
  if (LONE_SURROGATE.test(text)) throw new CanonicalJsonError("text is not valid Unicode");
  return escapeText(text);
}

// Plain `<` on JavaScript strings compares UTF-16 code units.
const byUtf16Units = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

// UTF-16 order and code point order differ only where a surrogate meets a unit of U+E000–U+FFFF:
// lifting surrogates above that range gives code point order unit by unit.
const codePointRank = (unit: number): number => (unit < 0xd800 ? unit : unit < 0xe000 ? unit + 0x2000 : unit - 0x800);
const byCodePoints = (a: string, b: string): number => {
  const shared = Math.min(a.length, b.length);
  for (let i = 0; i < shared; i += 1) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x !== y) return codePointRank(x) - codePointRank(y);
  }
  return a.length - b.length;
};

interface WriterForm {
  order: (a: string, b: string) => number;
  /** Fractions, undefined members and lone surrogates are written as JSON writes them. */
  compact: boolean;
}

function writeWith(form: WriterForm, value: CanonicalValue | undefined): string {
  if (value === null || (value === undefined && form.compact)) return "null";
  switch (typeof value) {
    case "boolean":
      return value ? "true" : "false";
    case "bigint":
      return value.toString();
    case "number":
      if (Object.is(value, -0)) return "0";
      if (Number.isSafeInteger(value) || (form.compact && Number.isFinite(value))) return JSON.stringify(value);
      throw new CanonicalJsonError("only integers can be written");
    case "string":
      return form.compact ? escapeText(value) : canonicalString(value);
    case "object":
      break;
    default:
      throw new CanonicalJsonError(`a ${typeof value} cannot be written`);
  }
  if (Array.isArray(value)) return `[${value.map((item) => writeWith(form, item)).join(",")}]`;
  const names = Object.keys(value).filter((name) => !form.compact || value[name] !== undefined).sort(form.order);
  const text = form.compact ? escapeText : canonicalString;
  return `{${names.map((name) => `${text(name)}:${writeWith(form, value[name])}`).join(",")}}`;
}

const RESTRICTED: WriterForm = { order: byUtf16Units, compact: false };
const COMPACT: WriterForm = { order: byCodePoints, compact: true };

export function writeCanonicalJson(value: CanonicalValue): string {
  return writeWith(RESTRICTED, value);
}

/** The compact form short fingerprints hash: code point member order, any finite number; never fails on JSON data. */
export function writeCompactJson(value: unknown): string {
  return writeWith(COMPACT, value as CanonicalValue);
}
