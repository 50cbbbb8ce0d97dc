import { describe, expect, it } from "vitest";
import { formatDate, formatDateTime } from "./dates";

describe("dates in the interface's language", () => {
  it.each([
    ["2026-12-15", "zh-CN", "2026/12/15"],
    ["2026-12-15", "en-US", "12/15/2026"],
    // A bare day is the local calendar day, never shifted by the UTC offset.
    ["2026-01-01", "en-US", "1/1/2026"],
    ["2026-02-30", "zh-CN", undefined],
    ["", "zh-CN", undefined],
    ["not a date", "en-US", undefined],
    [undefined, "en-US", undefined],
  ] as const)("formatDate(%j, %s) is %j", (value, language, expected) => {
    expect(formatDate(value, language)).toBe(expected);
  });

  it("follows the language, not the machine's locale, for instants", () => {
    const at = new Date(2026, 11, 15, 9, 5, 7).toISOString();
    expect(formatDate(at, "zh-CN")).toBe("2026/12/15");
    expect(formatDateTime(at, "zh-CN")).toBe("2026/12/15 09:05:07");
    expect(formatDateTime(at, "en-US")).toBe("12/15/2026, 9:05:07 AM");
  });
});
