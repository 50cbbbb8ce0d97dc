import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { EDITOR_KEY_PREFIX, editorTextKey, translateEditorText } from "../manuscript/editor/editorTexts";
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

  it("give a Chinese text to every key but those that read alike in both", () => {
    const alike = Object.keys(zhCN).filter((key) => (zhCN as Record<string, string>)[key] === (enUS as Record<string, string>)[key]);
    // The literature switch's "already current" text and the AI panel's frame are given in Chinese only, so both show them.
    expect(alike.sort()).toEqual(["aiConversationUnavailableMessage", "aiConversationUnavailableTitle", "formalSwitchAlreadyCurrentLiterature", "localStorage", "projectResearchTraceEventExperimentRunRecorded", "sqlite"]);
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

const SOURCE_ROOT = join(__dirname, "..");

// Every source file of the interface but the tests.
function sourceFiles(): string[] {
  const files: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) files.push(path);
    }
  };
  walk(SOURCE_ROOT);
  return files;
}

// Every Chinese text literal handed to the editor's `tr` (or to translateEditorText) in the code.
function editorTextLiterals(): { file: string; text: string }[] {
  const root = SOURCE_ROOT;
  const found: { file: string; text: string }[] = [];
  for (const file of sourceFiles()) {
    const source = readFileSync(file, "utf8");
    for (const call of source.matchAll(/\b(?:tr|translateEditorText)\(((?:[^()]|\([^()]*\))*)\)/g)) {
      for (const literal of call[1]!.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)) {
        const text = JSON.parse(`"${literal[1]}"`) as string;
        if (/[\u4e00-\u9fff]/.test(text)) found.push({ file: file.slice(root.length + 1), text });
      }
    }
  }
  return found;
}

describe("the editor's texts", () => {
  it("have an English text for each Chinese one, reached by the Chinese text", () => {
    const keys = Object.keys(zhCN).filter((key) => key.startsWith(EDITOR_KEY_PREFIX)) as (keyof typeof zhCN)[];
    expect(keys.length).toBeGreaterThan(0);
    for (const key of keys) {
      expect(editorTextKey(zhCN[key])).toBe(key);
      expect(translateEditorText("en-US", zhCN[key])).toBe(enUS[key]);
      expect(translateEditorText("zh-CN", zhCN[key])).toBe(zhCN[key]);
      expect(enUS[key]).not.toMatch(/[\u4e00-\u9fff]/);
    }
  });

  it("cover every Chinese literal the code hands to the editor's tr", () => {
    const literals = editorTextLiterals();
    expect(literals.length).toBeGreaterThan(0);
    expect(literals.filter(({ text }) => editorTextKey(text) === undefined)).toEqual([]);
  });
});

// Families whose keys must each be shown somewhere. The listed keys are in the dictionaries because
// the key list names them, but no screen places them.
const CALLED_FAMILIES = ["outputsManuscript", "formalSwitch"];
const PLACED_NOWHERE = new Set([
  "outputsManuscriptOpen", "outputsManuscriptSwitch", "outputsManuscriptIndependentSaved", "outputsManuscriptIntroHeading",
  "outputsManuscriptOutlineHeading", "outputsManuscriptBodyHeading", "outputsManuscriptBriefDescription", "outputsManuscriptProject",
  "outputsManuscriptEditingCurrent", "outputsManuscriptEditingIndependent", "outputsManuscriptUnsaved", "outputsManuscriptSaved",
  "outputsManuscriptDirtyPrompt", "outputsManuscriptDiscard", "outputsManuscriptReload", "outputsManuscriptSaveAs",
  "outputsManuscriptSaveBody", "outputsManuscriptInsertTemplate", "outputsManuscriptInsertContext", "outputsManuscriptSetCurrentMessage",
  "outputsManuscriptSwitchSaveCurrent", "outputsManuscriptSwitchImportTarget", "outputsManuscriptSwitchFieldSummary",
  "outputsManuscriptSetCurrentConfirm", "outputsManuscriptPreview", "outputsManuscriptCloseEditor", "outputsManuscriptSaveFailed",
  "outputsManuscriptEmptyPreview",
]);

describe("dictionary keys", () => {
  it("each have a caller in the code: named, or built from a `prefix${…}` template", () => {
    const sources = sourceFiles().filter((file) => !/i18n[\\/](zh-CN|en-US)\.ts$/.test(file)).map((file) => readFileSync(file, "utf8"));
    const names = new Set(sources.flatMap((source) => source.match(/\w+/g) ?? []));
    const prefixes = sources.flatMap((source) => [...source.matchAll(/`(\w+)\$\{/g)].map((match) => match[1]!));
    const called = (key: string) => names.has(key) || prefixes.some((prefix) => key.startsWith(prefix));
    const checked = Object.keys(zhCN).filter((key) => CALLED_FAMILIES.some((family) => key.startsWith(family)));
    expect(checked.length).toBeGreaterThan(PLACED_NOWHERE.size);
    expect(checked.filter((key) => !called(key) && !PLACED_NOWHERE.has(key))).toEqual([]);
    // A key that gains a caller leaves the list.
    expect([...PLACED_NOWHERE].filter((key) => !(key in zhCN) || called(key))).toEqual([]);
  });
});
