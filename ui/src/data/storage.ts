// Access to the web view's storages; undefined where there is none (or reading it throws).

function webStore(pick: (view: Window) => Storage | null | undefined): Storage | undefined {
  try {
    if (typeof window === "undefined") return undefined;
    return pick(window) ?? undefined;
  } catch {
    return undefined;
  }
}

/** Kept on disk across starts of the program. */
export const localStore = (): Storage | undefined => webStore((view) => view.localStorage);

/** Kept in memory across reloads of the page, gone when the program ends. */
export const sessionStore = (): Storage | undefined => webStore((view) => view.sessionStorage);

// Local storage's quota (5 MiB an origin in the web view, not adjustable) counts one byte a
// character while a stored text holds only Latin-1 characters and two bytes a character for all
// of it once one character lies beyond. A JSON text with every non-ASCII character escaped is the
// same value in one byte a character; it is used whenever that costs less than the plain text.
const NON_ASCII = /[\u0080-\uffff]/g;
const HAS_NON_ASCII = /[\u0080-\uffff]/;

const escapeCharacter = (c: string): string => `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`;

/** JSON text of a value, in the form that takes the least of the storage quota. */
export function storageJson(value: unknown): string {
  const text = JSON.stringify(value);
  if (!HAS_NON_ASCII.test(text)) return oneByteText(text);
  const escaped = text.replace(NON_ASCII, escapeCharacter);
  return escaped.length < 2 * text.length ? oneByteText(escaped) : text;
}

// The engine may keep an ASCII-only text in two-byte form (when it was built from two-byte
// parts); decoding its bytes gives a one-byte copy.
function oneByteText(ascii: string): string {
  if (typeof TextEncoder === "undefined" || typeof TextDecoder === "undefined") return ascii;
  return new TextDecoder("latin1").decode(new TextEncoder().encode(ascii));
}
