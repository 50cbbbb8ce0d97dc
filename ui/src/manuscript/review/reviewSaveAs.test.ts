import { describe, expect, it } from "vitest";
import type { InvokeAnswer } from "../../services/saveAs/driver";
import { reviewSaveAsFeedback, reviewTargetRefusal } from "./reviewSaveAs";

const failed = (code: string): InvokeAnswer => ({ status: "failed", failure: { code, writeApplied: false } });

describe("review save-as", () => {
  it.each([
    ["/root/reviews/r1/copy.md", null],
    ["/root/reviews/r1/sub/copy.md", null],
    ["/root/reviews/r2/copy.md", "SAVE_AS_TARGET_CANDIDATE_INVALID"],
    ["/root/reviews/r1-other/copy.md", "SAVE_AS_TARGET_CANDIDATE_INVALID"],
    ["/root/copy.md", "SAVE_AS_TARGET_CANDIDATE_INVALID"],
    ["/home/me/copy.md", null],
    ["/rooted/copy.md", null],
  ])("a target at %s: %s", (path, code) => {
    expect(reviewTargetRefusal(path, "/root/reviews/r1", "/root")).toBe(code);
  });

  it.each<[InvokeAnswer, boolean, object]>([
    [{ status: "success", operationId: "o", targetFileName: "b.md", operation: null }, true, { severity: "success", message: "副本“b.md”已创建并在独立编辑器中打开；原文稿未改变。" }],
    [{ status: "canceled" }, false, { severity: "info", message: "已取消另存为，未产生持久化副作用。" }],
    [failed("SAVE_AS_PERMISSION_DENIED"), false, { severity: "error", message: "另存为对话框权限被拒绝，未产生持久化副作用。" }],
    [failed("SAVE_AS_PICKER_FAILED"), false, { severity: "error", message: "无法打开另存为对话框，未产生持久化副作用。" }],
    [failed("SAVE_AS_TARGET_CANDIDATE_INVALID"), false, { severity: "error", message: "所选目标已存在或与源文稿身份冲突；未覆盖任何文件。" }],
    [failed("SAVE_AS_OPERATION_STALE"), false, { severity: "error", message: "复盘或源文稿状态已变化，当前另存为已安全阻断。" }],
    [{ status: "blocked", operationId: "o", errorCode: "SAVE_AS_GUARD_CONFLICT" }, false, { severity: "warning", message: "另存为未完成：", detail: "SAVE_AS_GUARD_CONFLICT" }],
  ])("answers %j", (answer, presented, feedback) => {
    expect(reviewSaveAsFeedback(answer, presented)).toMatchObject(feedback);
  });
});
