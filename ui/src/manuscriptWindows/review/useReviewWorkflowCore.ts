// The selected review's manuscript state: readiness, the editors held open, the one question asked
// at a time, and what a change of review resets. Answers for a review no longer selected are
// dropped (the generation moves on) and its editors closed.
import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { pushPageFeedback } from "../../shell/feedbackStore";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import { availableReviewManuscripts, type AvailableManuscript, type WorkflowFeedback } from "../../manuscript/review/reviewIndependentOpen";
import { getReviewManuscriptPageState, type ReviewManuscriptPageState } from "../../manuscript/review/reviewManuscriptPageState";
import type { InstallOutcome, SourceDisposition } from "../../manuscript/workspace/saveAsPort";
import { windowSaveAs } from "../workspace/windowSaveAs";
import { saveAsContainmentText, WINDOW_P_FAIL_CLOSED_POLICY } from "../../manuscript/workspace/saveAsEntry";
import { windowReviewManuscripts, type WindowReviewManuscripts } from "./windowReviewManuscripts";

const PAGE = "reviews";

export interface ReviewManuscriptWorkflowProps {
  reviewId: string;
  projectId?: string;
  reviewTitle?: string;
  reviewType?: string;
  /** Changes whenever the review's updatedAt, manuscript file count or managed-workspace flag change. */
  refreshKey: string;
  disabled: boolean;
  openEditorLabel: string;
  retryLabel: string;
  retryText: string;
  onChanged: () => void;
  /** What the page shows beside the buttons (warnings, the workspace folder). */
  onState?: (state: ReviewManuscriptPageState | undefined) => void;
  manuscripts?: WindowReviewManuscripts;
}

export interface Open { handle: string; sessionKey: string; fileName: string; epoch: number }

const WINDOW_WITH_SAVE_AS: WindowReviewManuscripts = { ...windowReviewManuscripts, saveAs: windowSaveAs };
interface Choice { title: string; message: string; confirmLabel: string; resolve: (confirmed: boolean) => void }

export type ReviewWorkflowCore = ReturnType<typeof useReviewWorkflowCore>;

export function useReviewWorkflowCore(props: ReviewManuscriptWorkflowProps) {
  const { reviewId, projectId, onChanged, onState } = props;
  // The window's save-as unless the page gave its own manuscripts (which then bring their own, or none).
  const manuscripts: WindowReviewManuscripts = props.manuscripts ?? WINDOW_WITH_SAVE_AS;
  const { language } = useI18n();
  const tr = useCallback((zh: string) => translateEditorText(language, zh), [language]);
  const [state, setState] = useState<ReviewManuscriptPageState>();
  const [available, setAvailable] = useState<AvailableManuscript[]>([]);
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState<Open>();
  const [independent, setIndependent] = useState<Open>();
  const [front, setFront] = useState<"current" | "independent">("current");
  const [contextReady, setContextReady] = useState(false);
  const [choice, setChoice] = useState<Choice>();
  const generation = useRef(0);
  const openRef = useRef(open);
  openRef.current = open;
  const independentRef = useRef(independent);
  independentRef.current = independent;
  // Set while the leave dialog saves the old independent editor before another file opens.
  const savingBeforeOpen = useRef(false);

  const report = useCallback((severity: WorkflowFeedback["severity"], message: string, operation: string, detail = "") =>
    pushPageFeedback({ severity, title: `${tr(message)}${detail}`, operation }, PAGE, projectId), [projectId, tr]);

  const choiceRef = useRef<Choice>(undefined);
  const ask = useCallback((title: string, message: string, confirmLabel: string) => new Promise<boolean>((resolve) => {
    choiceRef.current?.resolve(false);
    const next: Choice = { title, message, confirmLabel, resolve: (confirmed) => {
      if (choiceRef.current !== next) return;
      choiceRef.current = undefined;
      setChoice(undefined);
      resolve(confirmed);
    } };
    choiceRef.current = next;
    setChoice(next);
  }), []);

  const refresh = useCallback(async () => {
    const request = generation.current;
    try {
      const [next, refs] = await Promise.all([
        getReviewManuscriptPageState(manuscripts.ports, reviewId), manuscripts.ports.listFileRefsIncludingDeleted(reviewId),
      ]);
      if (request !== generation.current) return;
      setState(next);
      setAvailable(availableReviewManuscripts(refs, reviewId, next.currentFileRefId));
      onState?.(next);
    } catch (failure) {
      if (request !== generation.current) return;
      setState(undefined);
      onState?.(undefined);
      report("warning", failure instanceof Error ? failure.message : String(failure), "review.manuscript.refresh");
    }
  }, [manuscripts, reviewId, onState, report]);

  // Closes an editor's session; a failed close is tried once more before it is reported.
  const release = useCallback(async (handle: string, decision?: "save" | "discard"): Promise<boolean> => {
    for (let attempt = 0; attempt < 2; attempt++) {
      const closed = await manuscripts.sessions.close(handle, decision);
      if (closed.status === "success" || !manuscripts.runtime.getSession(handle)) {
        manuscripts.projections.detach(handle);
        return true;
      }
    }
    return false;
  }, [manuscripts]);

  const closeIndependent = useCallback(async (decision?: "save" | "discard"): Promise<boolean> => {
    const held = independentRef.current;
    if (!held) return true;
    if (!(await release(held.handle, decision))) {
      report("error", "复盘文稿句柄清理未完成：", "review.manuscript.lifecycle.cleanupBlocked", held.fileName);
      return false;
    }
    setIndependent((now) => (now?.handle === held.handle ? undefined : now));
    setFront("current");
    return true;
  }, [release, report]);

  // Shows a finalized copy in the independent editor; one with unsaved text is never replaced, nor
  // the save-as source when its draft changed after the freeze (it is retained).
  const presentCopy = (request: number, source?: string) => (handle: string, fileName: string, disposition: SourceDisposition = "release"): InstallOutcome => {
    const session = manuscripts.runtime.getSession(handle);
    const other = independentRef.current;
    if (!session || request !== generation.current) return { installed: false, reason: "gone" };
    const isSource = !!other && other.handle === source;
    if (other && other.handle !== handle) {
      if (isSource && disposition === "retain") return { installed: false, reason: "retained" };
      if (!isSource && manuscripts.runtime.getSession(other.handle)?.dirty) return { installed: false, reason: "occupied" };
      void release(other.handle, "discard");
    }
    const next = { handle, sessionKey: session.sessionKey, fileName, epoch: (other?.epoch ?? 0) + 1 };
    independentRef.current = next;
    setIndependent(next);
    setFront("independent");
    return { installed: true, ...(other && other.handle !== handle ? { displacedSessionKey: other.sessionKey } : {}) };
  };

  // Another review: late answers of the old one are dropped and its editors closed.
  useEffect(() => {
    generation.current += 1;
    setBusy(false);
    setOpen(undefined);
    setIndependent(undefined);
    setAvailable([]);
    setFront("current");
    setContextReady(false);
    return () => {
      generation.current += 1;
      manuscripts.independentOpen.cancelOwner({ ownerType: "review", ownerId: reviewId, channel: "primary" });
      choiceRef.current?.resolve(false);
      const held = openRef.current;
      if (held) {
        manuscripts.runtime.cancel(held.handle);
        void manuscripts.sessions.close(held.handle, "discard");
      }
      const other = independentRef.current;
      if (other) void release(other.handle, "discard");
    };
  }, [reviewId, manuscripts, release]);

  useEffect(() => {
    void refresh();
  }, [refresh, props.refreshKey]);

  // Once per selected review: what an earlier request or process left unresolved is recovered.
  useEffect(() => {
    const port = manuscripts.saveAs;
    if (!port) return;
    const request = generation.current;
    const owner = { ownerType: "review", ownerId: reviewId, channel: "primary" };
    const operation = "review.manuscript.saveAsRecovery";
    void (async () => {
      const unresolved = await port.listUnresolved(owner).catch(() => undefined);
      if (request !== generation.current) return;
      // Nothing is shown for an unreadable list: the next selection of the review reads it again.
      if (!unresolved) return;
      let recovered = 0;
      let first: string | undefined;
      // One that stays listed (contained, failed) does not hold back the later ones; the first is shown.
      for (const { operationId } of unresolved) {
        const answer = await port.recover(owner, operationId, presentCopy(request), { windowPPolicyId: WINDOW_P_FAIL_CLOSED_POLICY })
          .catch(() => ({ status: "error" as const, operationId, errorCode: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN" }));
        if (request !== generation.current) return;
        if (answer.status === "success") {
          if (answer.installed !== false) recovered += 1;
          continue;
        }
        first ??= answer.status === "contained" ? saveAsContainmentText(answer.blockingCode) : `另存为恢复未完成：${answer.errorCode}`;
      }
      if (first) return report("warning", first, operation);
      if (recovered > 0) report("success", "未完成的另存为操作已恢复，副本已在独立编辑器中打开。", operation);
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reviewId, manuscripts]);

  return {
    reviewId, projectId, onChanged, manuscripts, tr, state, available, busy, setBusy, open, setOpen, independent, setIndependent, front, setFront,
    contextReady, setContextReady, choice, generation, openRef, independentRef, savingBeforeOpen, report, ask, refresh, release, closeIndependent, presentCopy,
  };
}
