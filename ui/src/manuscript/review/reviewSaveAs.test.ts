import { describe, expect, it } from "vitest";
import type { InvokeAnswer } from "../../services/saveAs/driver";
import { classifyReviewTarget, reviewSaveAsFeedback } from "./reviewSaveAs";

const failed = (code: string): InvokeAnswer => ({ status: "failed", failure: { code, writeApplied: false } });

describe("review save-as", () => {
  const REFUSED = { ok: false, errorCode: "SAVE_AS_TARGET_CANDIDATE_INVALID" };
  const live = [{ id: "f1", fileRole: "manuscript", pathIdentityKey: "/root/reviews/r1/review.md", deletedAt: null }, { id: "f2", fileRole: "manuscript", pathIdentityKey: "/root/reviews/r1/old.md", deletedAt: "2025" }];
  it.each<[string, object, (() => Promise<readonly Record<string, unknown>[]>)?]>([
    ["/root/reviews/r1/copy.md", { ok: true, locationMode: "managed" }],
    ["/root/reviews/r1/sub/copy.md", { ok: true, locationMode: "managed" }],
    ["/root/reviews/r1/review.md", REFUSED],
    ["/root/reviews/r1/old.md", { ok: true, locationMode: "managed" }],
    ["/root/reviews/r1/copy.md", REFUSED, async () => { throw new Error("lookup"); }],
    ["/root/reviews/r2/copy.md", REFUSED],
    ["/root/reviews/r1-other/copy.md", REFUSED],
    ["/root/copy.md", REFUSED],
    ["/home/me/copy.md", { ok: true, locationMode: "external" }],
    ["/rooted/copy.md", { ok: true, locationMode: "external" }],
  ])("a target at %s: %o", async (path, answer, lookup) => {
    expect(await classifyReviewTarget(path, "/root/reviews/r1", "/root", lookup ?? (async () => live))).toEqual(answer);
  });

  it.each<[InvokeAnswer, boolean, object]>([
    [{ status: "success", operationId: "o", targetFileName: "b.md", operation: null }, true, { severity: "success", message: "副本“b.md”已创建并在独立编辑器中打开；原文稿未改变。" }],
    [{ status: "canceled" }, false, { severity: "info", message: "已取消另存为，未产生持久化副作用。" }],
    [failed("SAVE_AS_PERMISSION_DENIED"), false, { severity: "error", message: "另存为对话框权限被拒绝，未产生持久化副作用。" }],
    [failed("SAVE_AS_PICKER_FAILED"), false, { severity: "error", message: "无法打开另存为对话框，未产生持久化副作用。" }],
    [failed("SAVE_AS_TARGET_CANDIDATE_INVALID"), false, { severity: "error", message: "所选目标已存在或与源文稿身份冲突；未覆盖任何文件。" }],
    [failed("SAVE_AS_OPERATION_STALE"), false, { severity: "error", message: "复盘或源文稿状态已变化，当前另存为已安全阻断。" }],
    [{ status: "blocked", operationId: "o", errorCode: "SAVE_AS_GUARD_CONFLICT" }, false, { severity: "warning", message: "另存为未完成：", detail: "SAVE_AS_GUARD_CONFLICT" }],
    // After the write the copy is left to recover: a warning, not an error.
    [{ status: "failed", operationId: "o", failure: { code: "SAVE_AS_FINALIZATION_STALE", writeApplied: true } }, false, { severity: "warning", message: "另存为未完成：", detail: "SAVE_AS_FINALIZATION_STALE" }],
    [{ status: "failed", operationId: "o", failure: { code: "SAVE_AS_OPERATION_STALE", writeApplied: "unknown" } }, false, { severity: "warning", message: "复盘或源文稿状态已变化，当前另存为已安全阻断。" }],
  ])("answers %j", (answer, presented, feedback) => {
    expect(reviewSaveAsFeedback(answer, presented)).toMatchObject(feedback);
  });
});
