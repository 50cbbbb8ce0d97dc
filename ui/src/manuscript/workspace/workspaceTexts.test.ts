import { describe, expect, it } from "vitest";
import { translateEditorText } from "../editor/editorTexts";
import { WorkspaceTranslationTable } from "./workspaceTexts";

describe("workspace texts", () => {
  it("reach English through the editor window's table and stay Chinese for zh-CN", () => {
    for (const [zh, en] of Object.entries(WorkspaceTranslationTable)) {
      expect(translateEditorText("en-US", zh)).toBe(en);
      expect(translateEditorText("zh-CN", zh)).toBe(zh);
      expect(en).not.toMatch(/[\u4e00-\u9fff]/);
    }
  });
});
