// Opening the review's editors: the current manuscript (refused when its standard blocks are
// broken), another manuscript beside it through the independent open (the old one's unsaved text
// settled first), and the confirmation before an external file is written.
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { parseManuscriptBlocks } from "../../manuscript/blockCodec";
import type { OpenConsumer } from "../../manuscript/workspace/independentOpenCoordinator";
import { currentConsumerId, independentOpenFeedback, reviewIndependentOpenRequest, SAVE_OLD_EXTERNAL_QUESTION } from "../../manuscript/review/reviewIndependentOpen";
import { resolveReviewWorkspace } from "../../manuscript/review/reviewWorkspace";
import type { Open, ReviewWorkflowCore } from "./useReviewWorkflowCore";

const EXTERNAL_SAVE_QUESTION = "该操作将更新原外部 Markdown 文件；不会改变当前稿。是否继续？";

export function useReviewEditorOpening(core: ReviewWorkflowCore) {
  const {
    reviewId, manuscripts, tr, state, busy, setBusy, setOpen, setIndependent, setFront, setContextReady, generation, openRef, independentRef, savingBeforeOpen,
    report, ask, refresh, release, closeIndependent,
  } = core;

  const openCurrentSession = async (): Promise<boolean> => {
    if (openRef.current) return true;
    const request = generation.current;
    const [opened, context] = await Promise.all([
      manuscripts.sessions.openCurrent(reviewId, currentConsumerId(reviewId)).catch(() => undefined),
      manuscripts.contextSummary(reviewId).then(() => true, () => false),
    ]);
    if (request !== generation.current) {
      if (opened?.status === "success") void manuscripts.sessions.close(opened.handle, "discard");
      return false;
    }
    if (opened?.status !== "success") {
      report("error", opened?.error.message ?? "复盘文稿无法打开。", "review.manuscript.openCurrent");
      return false;
    }
    const baseline = manuscripts.runtime.getSession(opened.handle)?.draftRawText ?? "";
    const parsed = parseManuscriptBlocks(baseline);
    if (parsed.status === "invalid" || parsed.status === "ambiguous") {
      void manuscripts.sessions.close(opened.handle, "discard");
      report("error", "复盘文稿标准区块无效，无法安全编辑。", "review.manuscript.openCurrent");
      return false;
    }
    setContextReady(context);
    setOpen((previous) => ({ handle: opened.handle, sessionKey: opened.session.sessionKey, fileName: opened.fileName, epoch: (previous?.epoch ?? 0) + 1 }));
    setFront("current");
    report("success", "复盘文稿已打开。", "review.manuscript.openCurrent");
    return true;
  };

  const openCurrent = async () => {
    if (busy || openRef.current || !state?.canOpenCurrent) return;
    const request = generation.current;
    setBusy(true);
    await openCurrentSession();
    if (request === generation.current) setBusy(false);
  };

  const closeCurrent = async () => {
    const held = openRef.current;
    if (!held) return true;
    const closed = await manuscripts.sessions.close(held.handle);
    if (closed.status !== "success" && manuscripts.runtime.getSession(held.handle)) return false;
    setOpen(undefined);
    void refresh();
    return true;
  };

  const consumerOf = (held: Open): OpenConsumer => {
    const session = manuscripts.runtime.getSession(held.handle);
    return {
      sessionHandle: held.handle, fileRefId: session?.logicalIdentity.fileRefId ?? null, pathIdentityKey: session?.file.pathIdentity ?? null,
      dirty: manuscripts.projections.read(held.handle)?.dirty ?? session?.dirty ?? false,
    };
  };

  // The leave dialog of the old independent editor saves or discards; then it closes like a clean one.
  const decideDirty = (consumer: OpenConsumer) => new Promise<"save" | "discard" | "cancel">((resolve) => {
    const held = independentRef.current;
    if (!held || held.handle !== consumer.sessionHandle) return resolve("discard");
    setFront("independent");
    let settled = false;
    const settle = (decision: "discard" | "cancel") => {
      if (settled) return;
      settled = true;
      savingBeforeOpen.current = false;
      unsubscribe();
      resolve(decision);
    };
    savingBeforeOpen.current = true;
    const answer = editorLifecycleCoordinator.requestParticipant({
      participantId: `review-independent:${held.sessionKey}`, trigger: "open-independent", continuationIntent: "OPEN_INDEPENDENT", surface: "application", continuation: () => settle("discard"),
    });
    const unsubscribe = editorLifecycleCoordinator.subscribe((snapshot) => {
      if (!snapshot.request) queueMicrotask(() => settle("cancel"));
    });
    if (answer.status === "continued" || answer.status === "unavailable") settle("discard");
    else if (answer.status !== "decision-required") settle("cancel");
  });

  const openTarget = async () => {
    if (busy) return;
    const request = generation.current;
    setBusy(true);
    try {
      const result = await manuscripts.independentOpen.execute(reviewIndependentOpenRequest({
        reviewId, sessions: manuscripts.sessions, pick: manuscripts.selectMarkdownFile, read: manuscripts.readPreview,
        workspace: async () => {
          const workspace = await resolveReviewWorkspace(manuscripts.ports, reviewId);
          if (workspace.status === "error") throw new Error(`${workspace.code}: ${workspace.message}`);
          return { initialDirectory: workspace.path, configuredRoot: workspace.managedRoot };
        },
        currentEditor: () => (openRef.current ? consumerOf(openRef.current) : undefined),
        independentEditor: () => (independentRef.current ? consumerOf(independentRef.current) : undefined),
        openCurrent: openCurrentSession,
        closeEditor: async (consumer, decision) => (independentRef.current?.handle === consumer.sessionHandle
          ? closeIndependent(decision === "clean" ? "discard" : decision)
          : release(consumer.sessionHandle, decision === "clean" ? "discard" : decision)),
        present: (handle, fileName) => {
          const session = manuscripts.runtime.getSession(handle);
          if (!session || request !== generation.current) return false;
          setIndependent((previous) => ({ handle, sessionKey: session.sessionKey, fileName, epoch: (previous?.epoch ?? 0) + 1 }));
          setFront("independent");
          return true;
        },
        focus: setFront,
        decideDirty,
        ask: (question, fileName) => ask("打开 Markdown 文稿", tr(question).replace("{file}", fileName), "确认"),
      }));
      if (request !== generation.current) return;
      const feedback = independentOpenFeedback(result);
      report(feedback.severity, feedback.message, "review.manuscript.openIndependent", feedback.detail);
      await refresh();
    } finally {
      if (request === generation.current) setBusy(false);
    }
  };

  const confirmIndependentSave = async (): Promise<boolean> => {
    const held = independentRef.current;
    if (!held) return false;
    if (!manuscripts.sessions.requiresExternalWriteConfirmation(reviewId, held.handle)) return true;
    const confirmed = await ask("确认保存外部文稿", tr(savingBeforeOpen.current ? SAVE_OLD_EXTERNAL_QUESTION : EXTERNAL_SAVE_QUESTION), "确认保存");
    if (!confirmed) {
      report("info", "已取消保存外部文稿。", "review.manuscript.saveIndependent");
      return false;
    }
    return manuscripts.sessions.confirmExternalWrite(reviewId, held.handle);
  };

  return { openCurrent, closeCurrent, openTarget, confirmIndependentSave };
}
