import { describe, expect, it } from "vitest";
import type { InvokeAnswer } from "../../services/saveAs/driver";
import { literatureSaveAsFeedback } from "./literatureChannelWorkspace";

const failed = (code: string): InvokeAnswer => ({ status: "failed", failure: { code, writeApplied: false } });

describe("literature save-as texts", () => {
  it.each<[string, InvokeAnswer, boolean, string, string]>([
    ["installed", { status: "success", operationId: "o", targetFileName: "b.md", operation: null }, true, "success", "副本“b.md”已创建并在对应通道的独立编辑器中打开；原文稿未改变。"],
    ["not handed over", { status: "success", operationId: "o", targetFileName: "b.md", operation: null }, false, "warning", "另存为未完成：候选文稿移交无效。"],
    ["canceled", { status: "canceled" }, false, "info", "已取消另存为，未产生持久化副作用。"],
    ["an existing target", failed("SAVE_AS_TARGET_ALREADY_EXISTS"), false, "error", "所选目标已存在或与源文稿身份冲突；未覆盖任何文件。"],
    ["the source itself", failed("SAVE_AS_SOURCE_TARGET_SAME_PHYSICAL"), false, "error", "所选目标已存在或与源文稿身份冲突；未覆盖任何文件。"],
    ["a changed source", failed("SAVE_AS_OPERATION_STALE"), false, "error", "文献或源文稿状态已变化，当前另存为已安全阻断。"],
    ["recovery required", { status: "recovery-required", operationId: "o", errorCode: "SAVE_AS_D2_COMMIT_UNKNOWN" }, false, "warning", "另存为未完成：SAVE_AS_D2_COMMIT_UNKNOWN"],
    ["a code without its own text", failed("SAVE_AS_PARENT_MISSING"), false, "error", "另存为未完成：SAVE_AS_PARENT_MISSING"],
  ])("%s", (_name, answer, installed, severity, message) => {
    expect(literatureSaveAsFeedback(answer, installed)).toEqual({ severity, message, operation: "literature.manuscript.saveAs" });
  });
});
