// Dates and times shown in the interface's language, whatever the machine's locale. Formatters
// are built once per language: building one per date is slow with thousands of cards.
import { isIsoDate } from "../data/clock";
import type { Language } from "./types";

const dateFormats = new Map<Language, Intl.DateTimeFormat>();
const dateTimeFormats = new Map<Language, Intl.DateTimeFormat>();

function cached(cache: Map<Language, Intl.DateTimeFormat>, language: Language, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  let format = cache.get(language);
  if (!format) {
    format = new Intl.DateTimeFormat(language, options);
    cache.set(language, format);
  }
  return format;
}

/** A stored date: a bare "YYYY-MM-DD" is that local calendar day (not UTC midnight), anything else an instant. */
function parse(value: unknown): Date | undefined {
  if (typeof value !== "string" || value === "") return undefined;
  if (/^\d{4}-\d{2}-\d{2}$/.test(value)) {
    if (!isIsoDate(value)) return undefined;
    const [y, m, d] = value.split("-").map(Number) as [number, number, number];
    return new Date(y, m - 1, d);
  }
  const at = new Date(value);
  return Number.isNaN(at.getTime()) ? undefined : at;
}

/** The local calendar day of a stored date in the language, or undefined when it cannot be read. */
export function formatDate(value: unknown, language: Language): string | undefined {
  const at = parse(value);
  return at && cached(dateFormats, language, {}).format(at);
}

/** The local date and time of a stored instant in the language, or undefined when it cannot be read. */
export function formatDateTime(value: unknown, language: Language): string | undefined {
  const at = parse(value);
  return at && cached(dateTimeFormats, language, { year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric" }).format(at);
}
