import { describe, expect, it } from "vitest";
import { workspaceMessage } from "./literatureTexts";

describe("literature workspace messages", () => {
  it.each([
    ["en-US", "独立编辑器尚未就绪。", "The independent editor is not ready."],
    ["zh-CN", "独立编辑器尚未就绪。", "独立编辑器尚未就绪。"],
    // Texts without an English form read the same in both languages.
    ["en-US", "独立文稿已重新加载。", "独立文稿已重新加载。"],
    ["en-US", "独立文稿更新失败。", "独立文稿更新失败。"],
  ])("%s: %s", (language, zh, shown) => expect(workspaceMessage(language, zh)).toBe(shown));
});
