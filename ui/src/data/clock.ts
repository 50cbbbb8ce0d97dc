// Interface time: 24-character ISO-8601 UTC texts with milliseconds, and a strict ISO reader.

export const nowIso = (): string => new Date().toISOString();

const ISO_INSTANT = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z$/;

/** Epoch milliseconds of a canonical ISO instant, or undefined; never guesses like Date.parse. */
export function parseIsoInstant(text: string): number | undefined {
  const match = ISO_INSTANT.exec(text);
  if (!match) return undefined;
  const [y, mo, d, h, mi, s, ms] = match.slice(1).map(Number) as [number, number, number, number, number, number, number];
  if (!isCalendarDay(y, mo, d) || h > 23 || mi > 59 || s > 59) return undefined;
  return Date.UTC(y, mo - 1, d, h, mi, s, ms);
}

export function isLeapYear(year: number): boolean {
  return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
}

export function isCalendarDay(year: number, month: number, day: number): boolean {
  if (month < 1 || month > 12 || day < 1) return false;
  const lengths = [31, isLeapYear(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
  return day <= (lengths[month - 1] ?? 0);
}

/** True for "YYYY-MM-DD" naming a real calendar day. */
export function isIsoDate(text: string): boolean {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  return !!match && isCalendarDay(Number(match[1]), Number(match[2]), Number(match[3]));
}

/**
 * The next updatedAt after `base`: `now` when it is later, else base plus one millisecond,
 * so a record's updatedAt never goes backwards and never repeats.
 */
export function nextUpdatedAt(base: string | undefined, now: string = nowIso()): string {
  if (!base || now > base) return now;
  const ms = parseIsoInstant(base);
  return ms === undefined ? now : new Date(ms + 1).toISOString();
}
