import { describe, expect, it } from "vitest";
import { DICTIONARIES, fillPlaceholders, parseLanguage, translate } from "./dictionary";
import { enUS } from "./en-US";
import { zhCN } from "./zh-CN";

describe("dictionaries", () => {
  it("hold the same keys in the same order, each with a text", () => {
    expect(Object.keys(enUS)).toEqual(Object.keys(zhCN));
    for (const dictionary of [zhCN, enUS] as Record<string, string>[]) {
      const empty = Object.entries(dictionary).filter(([, text]) => text.trim() === "");
      expect(empty).toEqual([]);
    }
  });

  it("give a Chinese text to every key but the three that read alike in both", () => {
    const alike = Object.keys(zhCN).filter((key) => (zhCN as Record<string, string>)[key] === (enUS as Record<string, string>)[key]);
    expect(alike.sort()).toEqual(["localStorage", "projectResearchTraceEventExperimentRunRecorded", "sqlite"]);
  });

  it("carry the same placeholders in both languages", () => {
    const placeholders = (text: string) => (text.match(/\{\w+\}/g) ?? []).sort();
    const mismatched = Object.keys(zhCN).filter(
      (key) => JSON.stringify(placeholders((zhCN as Record<string, string>)[key] ?? "")) !== JSON.stringify(placeholders((enUS as Record<string, string>)[key] ?? "")),
    );
    expect(mismatched).toEqual([]);
  });

  it.each([
    ["en-US", "en-US"], ["zh-CN", "zh-CN"], [null, "zh-CN"], ["en", "zh-CN"], ["EN-us", "zh-CN"], ["zh-cn", "zh-CN"],
  ])("stored language %s starts as %s", (stored, language) => expect(parseLanguage(stored)).toBe(language));

  it("falls back to en-US and then to the key", () => {
    expect(translate("zh-CN", "projects")).toBe("课题");
    expect(translate("fr-FR", "projects")).toBe("Projects");
    expect(translate("zh-CN", "noSuchKey")).toBe("noSuchKey");
    DICTIONARIES["en-US"].onlyInEnglish = "Only in English";
    try {
      expect(translate("zh-CN", "onlyInEnglish")).toBe("Only in English");
    } finally {
      delete DICTIONARIES["en-US"].onlyInEnglish;
    }
  });

  it("fills the first occurrence of each placeholder", () => {
    expect(fillPlaceholders(enUS.projectResearchTraceDisplayOverflowHint, { total: 12, count: 5 })).toBe(
      "There are 12 research trace milestones. Showing 5 for the selected density.",
    );
    expect(fillPlaceholders("{count} of {count}", { count: 3 })).toBe("3 of {count}");
  });
});
