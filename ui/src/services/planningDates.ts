// Calendar-day arithmetic for the planning views. Days are "YYYY-MM-DD" texts handled as whole
// UTC days so that daylight-saving changes never shift a day; "today" is the local date.
import { isCalendarDay, parseIsoInstant } from "../data/clock";

const DAY_MS = 86_400_000;

export const pad2 = (value: number): string => String(value).padStart(2, "0");

/** The day number (days since 1970-01-01) of a valid "YYYY-MM-DD", else undefined. */
export function dayNumber(day: string): number | undefined {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!match) return undefined;
  const [y, m, d] = [Number(match[1]), Number(match[2]), Number(match[3])];
  if (!isCalendarDay(y, m, d)) return undefined;
  return Date.UTC(y, m - 1, d) / DAY_MS;
}

export function dayText(dayNo: number): string {
  const date = new Date(dayNo * DAY_MS);
  return `${String(date.getUTCFullYear()).padStart(4, "0")}-${pad2(date.getUTCMonth() + 1)}-${pad2(date.getUTCDate())}`;
}

export const isValidDay = (value: unknown): value is string => typeof value === "string" && dayNumber(value) !== undefined;

export const addDays = (day: string, days: number): string => dayText((dayNumber(day) as number) + days);

/** Adds months keeping the day of month, clamped to the target month's length. */
export function addMonths(day: string, months: number): string {
  const [y, m, d] = day.split("-").map(Number) as [number, number, number];
  const total = y * 12 + (m - 1) + months;
  const year = Math.floor(total / 12);
  const month = (total % 12) + 1;
  const last = new Date(Date.UTC(year, month, 0)).getUTCDate();
  return `${String(year).padStart(4, "0")}-${pad2(month)}-${pad2(Math.min(d, last))}`;
}

export const localDayOf = (date: Date): string => `${String(date.getFullYear()).padStart(4, "0")}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;

export const todayLocal = (): string => localDayOf(new Date());

/** Monday = 1 … Sunday = 7. */
export const isoWeekday = (day: string): number => {
  const weekday = new Date((dayNumber(day) as number) * DAY_MS).getUTCDay();
  return weekday === 0 ? 7 : weekday;
};

export const mondayOf = (day: string): string => addDays(day, 1 - isoWeekday(day));

/** The ISO 8601 week key "YYYY-Www" (week-numbering year). */
export function isoWeekKey(day: string): string {
  const thursday = addDays(day, 4 - isoWeekday(day));
  const year = Number(thursday.slice(0, 4));
  const ordinal = (dayNumber(thursday) as number) - (dayNumber(`${thursday.slice(0, 4)}-01-01`) as number);
  return `${year}-W${pad2(Math.floor(ordinal / 7) + 1)}`;
}

/**
 * The local calendar day of a date value: a Date, a "YYYY-MM-DD" text, or an ISO date-time read
 * strictly (never Date.parse on free text). Undefined when unreadable.
 */
export function localDayOfValue(value: unknown): string | undefined {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? undefined : localDayOf(value);
  if (typeof value !== "string") return undefined;
  const text = value.trim();
  if (isValidDay(text)) return text;
  const ms = parseIsoDateTime(text);
  return ms === undefined ? undefined : localDayOf(new Date(ms));
}

const ISO_DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/;

/** Epoch milliseconds of an ISO date-time with "Z" or an offset, every part in range; else undefined. */
export function parseIsoDateTime(text: string): number | undefined {
  const canonical = parseIsoInstant(text);
  if (canonical !== undefined) return canonical;
  const match = ISO_DATE_TIME.exec(text);
  if (!match) return undefined;
  const [y, mo, d, h, mi] = [1, 2, 3, 4, 5].map((index) => Number(match[index])) as [number, number, number, number, number];
  const s = match[6] === undefined ? 0 : Number(match[6]);
  if (!isCalendarDay(y, mo, d) || h > 23 || mi > 59 || s > 59) return undefined;
  const fraction = match[7] ? Math.floor(Number(`0${match[7]}`) * 1000) : 0;
  let offset = 0;
  const zone = match[8] as string;
  if (zone !== "Z") {
    const oh = Number(zone.slice(1, 3));
    const om = Number(zone.slice(4, 6));
    if (oh > 23 || om > 59) return undefined;
    offset = (zone[0] === "-" ? -1 : 1) * (oh * 60 + om) * 60_000;
  }
  return Date.UTC(y, mo - 1, d, h, mi, s, fraction) - offset;
}
