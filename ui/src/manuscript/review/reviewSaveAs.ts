// The review's save-as: which picked targets are refused before anything is written, and the
// page's texts for the driver's answers.
import type { InvokeAnswer } from "../../services/saveAs/driver";
import { COPY_NOT_INSTALLED_TEXTS } from "../workspace/saveAsEntry";
import { normalizePathIdentity } from "../../data/paths/pathIdentity";
import type { Row } from "../../data/row";

const under = (path: string, folder: string): boolean => folder !== "" && path.startsWith(folder.endsWith("/") ? folder : `${folder}/`);

const REFUSED = { ok: false as const, errorCode: "SAVE_AS_TARGET_CANDIDATE_INVALID" };

/** The presentation consumer of a review's save-as, named from the frozen snapshot. */
export const reviewSaveAsConsumerId = (reviewId: string) => (snapshotId: string) => `review:${reviewId}:save-as:${snapshotId}`;

/**
 * Where a review's copy may go: inside its workspace folder as "managed", unless another live
 * manuscript of the review already has that path identity; elsewhere inside the managed root
 * refused; outside it "external". A lookup that fails refuses.
 */
export async function classifyReviewTarget(
  path: string, reviewFolder: string, managedRoot: string, manuscripts: () => Promise<readonly Row[]>,
): Promise<{ ok: true; locationMode: "managed" | "external" } | { ok: false; errorCode: string }> {
  if (!under(path, reviewFolder)) return under(path, managedRoot) ? REFUSED : { ok: true, locationMode: "external" };
  try {
    const key = normalizePathIdentity(path);
    const taken = (await manuscripts()).some((ref) => !ref.deletedAt && ref.fileRole === "manuscript" && ref.pathIdentityKey === key);
    return taken ? REFUSED : { ok: true, locationMode: "managed" };
  } catch {
    return REFUSED;
  }
}

const TARGET_REFUSED = new Set(["SAVE_AS_TARGET_ALREADY_EXISTS", "SAVE_AS_TARGET_CANDIDATE_INVALID", "SAVE_AS_SOURCE_TARGET_SAME_PATH", "SAVE_AS_SOURCE_TARGET_SAME_PHYSICAL"]);
const SOURCE_CHANGED = new Set(["SAVE_AS_SOURCE_SNAPSHOT_INVALID", "SAVE_AS_OPERATION_STALE"]);
const DIALOG_TEXTS: Readonly<Record<string, string>> = {
  SAVE_AS_PERMISSION_DENIED: "另存为对话框权限被拒绝，未产生持久化副作用。",
  SAVE_AS_PICKER_FAILED: "无法打开另存为对话框，未产生持久化副作用。",
  SAVE_AS_PATH_INVALID: "所选另存为路径无效，未产生持久化副作用。",
};

export interface ReviewSaveAsFeedback { severity: "success" | "info" | "warning" | "error"; message: string; detail?: string; operation: string }

/** The Reviews page's text for a save-as answer; a code after a fixed text goes in `detail`. */
export function reviewSaveAsFeedback(answer: InvokeAnswer, presented: boolean): ReviewSaveAsFeedback {
  const operation = "review.manuscript.saveAs";
  if (answer.status === "success") {
    if (answer.notInstalled === "occupied" || answer.notInstalled === "retained") return { severity: "warning", message: COPY_NOT_INSTALLED_TEXTS[answer.notInstalled], operation };
    return presented
      ? { severity: "success", message: `副本“${answer.targetFileName}”已创建并在独立编辑器中打开；原文稿未改变。`, operation }
      : { severity: "warning", message: "另存为未完成：", detail: "SAVE_AS_OPERATION_STALE", operation };
  }
  if (answer.status === "canceled") return { severity: "info", message: "已取消另存为，未产生持久化副作用。", operation };
  const code = (answer.status === "failed" ? answer.failure.code : answer.errorCode) || "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN";
  // A failure after the write (or with its effect unknown) leaves a copy to recover: a warning, as recovery-required is.
  const severity = answer.status === "failed" && answer.failure.writeApplied === false ? "error" : "warning";
  const fixed = DIALOG_TEXTS[code] ?? (TARGET_REFUSED.has(code) ? "所选目标已存在或与源文稿身份冲突；未覆盖任何文件。" : SOURCE_CHANGED.has(code) ? "复盘或源文稿状态已变化，当前另存为已安全阻断。" : undefined);
  return fixed ? { severity, message: fixed, operation } : { severity, message: "另存为未完成：", detail: code, operation };
}
