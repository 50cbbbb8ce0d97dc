// The other actions on the review's manuscript: the retry of its setup, reloading an editor once
// the leave sequencing settled it, the refused repair of a broken current manuscript, and save-as.
import { useCallback } from "react";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { repairReviewCurrentManuscript, REPAIR_CONFIRM, REPAIR_QUESTION, REPAIR_TITLE, type AvailableManuscript } from "../../manuscript/review/reviewIndependentOpen";
import { resolveReviewWorkspace } from "../../manuscript/review/reviewWorkspace";
import { classifyReviewTarget, reviewSaveAsConsumerId, reviewSaveAsFeedback } from "../../manuscript/review/reviewSaveAs";
import type { InvokeAnswer } from "../../services/saveAs/driver";
import type { ReviewWorkflowCore } from "./useReviewWorkflowCore";

export function useReviewManuscriptActions(core: ReviewWorkflowCore) {
  const { reviewId, onChanged, manuscripts, tr, state, busy, setBusy, generation, openRef, independentRef, report, ask, refresh, presentCopy } = core;

  const retry = async () => {
    if (busy || !state?.canRetryProvisioning) return;
    const request = generation.current;
    setBusy(true);
    try {
      const result = await manuscripts.provisioning.ensureReviewManuscriptProvisioning(reviewId, { reviewRecordState: "reused" });
      if (request !== generation.current) return;
      const first = result.errors[0];
      if (result.completionState === "complete") report("success", "复盘文稿准备已恢复，可以打开编辑器。", "review.provisioning.retry");
      else if (first) report(result.retryable ? "warning" : "error", `${first.code}: ${first.message}`, "review.provisioning.retry");
      else report("warning", "复盘文稿准备尚未完成。", "review.provisioning.retry");
      await refresh();
      onChanged();
    } finally {
      if (request === generation.current) setBusy(false);
    }
  };

  /** Reloads one editor after the leave sequencing settled its unsaved text. */
  const reload = useCallback((role: "current" | "independent") => {
    const held = role === "current" ? openRef.current : independentRef.current;
    if (!held) return;
    const texts = role === "current" ? ["复盘文稿已重新加载。", "重新加载失败。"] : ["目标文稿已重新加载。", "目标文稿重新加载失败。"];
    const run = async () => {
      setBusy(true);
      const result = await manuscripts.projections.reload({ runtimeHandle: held.handle, decision: "discard", revalidate: manuscripts.sessions.revalidator(reviewId, role) });
      setBusy(false);
      report(result.status === "success" ? "success" : "error", result.status === "success" ? texts[0]! : texts[1]!, "review.manuscript.reload");
    };
    const answer = editorLifecycleCoordinator.requestParticipant({
      participantId: `review-${role}:${held.sessionKey}`, trigger: "reload", continuationIntent: "RELOAD", surface: "application", continuation: () => void run(),
    });
    if (answer.status === "unavailable") void run();
  }, [manuscripts, reviewId, report]);

  const repair = async (target: AvailableManuscript) => {
    if (busy) return;
    if (!(await ask(REPAIR_TITLE, tr(REPAIR_QUESTION).replace("{file}", target.displayName), REPAIR_CONFIRM))) return;
    const result = await repairReviewCurrentManuscript();
    report("error", `${result.error.code}: ${result.error.message}`, "review.manuscript.repair");
  };

  const saveAsCopy = async (role: "current" | "independent", snapshot: unknown) => {
    const held = role === "current" ? openRef.current : independentRef.current;
    const port = manuscripts.saveAs;
    if (!held || busy || !port) return;
    const request = generation.current;
    const draft = (snapshot as { mergedRawText?: unknown } | undefined)?.mergedRawText;
    let presented = false;
    setBusy(true);
    let answer: InvokeAnswer;
    try {
      const workspace = await resolveReviewWorkspace(manuscripts.ports, reviewId);
      answer = workspace.status === "error"
        ? { status: "failed", failure: { code: "SAVE_AS_SOURCE_SNAPSHOT_INVALID", writeApplied: false } }
        : await port.saveSession({
          owner: { ownerType: "review", ownerId: reviewId, channel: "primary" }, role, handle: held.handle, pickerTitle: "另存为", fallbackFileName: "review.md",
          ownerWritable: () => request === generation.current, ...(typeof draft === "string" ? { draft } : {}),
          classifyTarget: (path) => classifyReviewTarget(path, workspace.path, workspace.managedRoot, () => manuscripts.ports.listFileRefsIncludingDeleted(reviewId)),
          consumerId: reviewSaveAsConsumerId(reviewId),
          present: (handle, fileName, disposition) => {
            const outcome = presentCopy(request, held.handle)(handle, fileName, disposition);
            presented = outcome.installed;
            return outcome;
          },
        });
    } catch {
      answer = { status: "failed", failure: { code: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN", writeApplied: "unknown" } };
    } finally {
      if (request === generation.current) setBusy(false);
    }
    if (request !== generation.current) return;
    const feedback = reviewSaveAsFeedback(answer, presented);
    report(feedback.severity, feedback.message, feedback.operation, feedback.detail ?? "");
  };

  return { retry, reload, repair, saveAsCopy };
}
