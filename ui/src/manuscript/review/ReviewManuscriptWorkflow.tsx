// The selected review's manuscript on the Reviews page: its readiness, the Open editor button, the
// retry of the manuscript setup and the editor window of the current manuscript. One action runs at
// a time; answers that arrive for a review no longer selected are dropped and their sessions closed.
import { lazy, useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { pushPageFeedback } from "../../shell/feedbackStore";
import { editorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { parseManuscriptBlocks } from "../blockCodec";
import { translateEditorText } from "../editor/editorTexts";
import { SegmentEditorLoader } from "../ExperimentManuscriptEditorEntry";
import type { FooterAction } from "../ManuscriptSegmentEditorWindow";
import { loadSegmentEditorWindow } from "../segmentEditorWindow";
import { getReviewManuscriptPageState, type ReviewManuscriptPageState } from "./reviewManuscriptPageState";
import { windowReviewManuscripts, type WindowReviewManuscripts } from "./windowReviewManuscripts";

const PAGE = "reviews";
const LazyEditorWindow = lazy(loadSegmentEditorWindow);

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

interface Open { handle: string; sessionKey: string; fileName: string; epoch: number }

export function ReviewManuscriptWorkflow(props: ReviewManuscriptWorkflowProps) {
  const { reviewId, projectId, onChanged, onState } = props;
  const manuscripts = props.manuscripts ?? windowReviewManuscripts;
  const { language } = useI18n();
  const tr = useCallback((zh: string) => translateEditorText(language, zh), [language]);
  const [state, setState] = useState<ReviewManuscriptPageState>();
  const [busy, setBusy] = useState(false);
  const [open, setOpen] = useState<Open>();
  const generation = useRef(0);
  const openRef = useRef(open);
  openRef.current = open;

  const report = useCallback((severity: "success" | "info" | "warning" | "error", message: string, operation: string) =>
    pushPageFeedback({ severity, title: tr(message), operation }, PAGE, projectId), [projectId, tr]);

  const refresh = useCallback(async () => {
    const request = generation.current;
    try {
      const next = await getReviewManuscriptPageState(manuscripts.ports, reviewId);
      if (request !== generation.current) return;
      setState(next);
      onState?.(next);
    } catch (failure) {
      if (request !== generation.current) return;
      setState(undefined);
      onState?.(undefined);
      report("warning", failure instanceof Error ? failure.message : String(failure), "review.manuscript.refresh");
    }
  }, [manuscripts, reviewId, onState, report]);

  // Another review: late answers of the old one are dropped and its editor closed.
  useEffect(() => {
    generation.current += 1;
    setBusy(false);
    setOpen(undefined);
    return () => {
      generation.current += 1;
      const held = openRef.current;
      if (held) {
        manuscripts.runtime.cancel(held.handle);
        void manuscripts.sessions.close(held.handle, "discard");
      }
    };
  }, [reviewId, manuscripts]);

  useEffect(() => {
    void refresh();
  }, [refresh, props.refreshKey]);

  const openCurrent = async () => {
    if (busy || openRef.current || !state?.canOpenCurrent) return;
    const request = generation.current;
    setBusy(true);
    const opened = await manuscripts.sessions.openCurrent(reviewId, `review:${reviewId}:current-editor`).catch(() => undefined);
    if (request !== generation.current) {
      if (opened?.status === "success") void manuscripts.sessions.close(opened.handle, "discard");
      return;
    }
    setBusy(false);
    if (opened?.status !== "success") {
      report("error", opened?.error.message ?? "复盘文稿无法打开。", "review.manuscript.openCurrent");
      return;
    }
    const baseline = manuscripts.runtime.getSession(opened.handle)?.draftRawText ?? "";
    const parsed = parseManuscriptBlocks(baseline);
    if (parsed.status === "invalid" || parsed.status === "ambiguous") {
      void manuscripts.sessions.close(opened.handle, "discard");
      report("error", "复盘文稿标准区块无效，无法安全编辑。", "review.manuscript.openCurrent");
      return;
    }
    setOpen((previous) => ({ handle: opened.handle, sessionKey: opened.session.sessionKey, fileName: opened.fileName, epoch: (previous?.epoch ?? 0) + 1 }));
    report("success", "复盘文稿已打开。", "review.manuscript.openCurrent");
  };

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

  const reload = useCallback(() => {
    const held = openRef.current;
    if (!held) return;
    const run = async () => {
      setBusy(true);
      const result = await manuscripts.projections.reload({ runtimeHandle: held.handle, decision: "discard", revalidate: manuscripts.sessions.revalidator(reviewId, "current") });
      setBusy(false);
      report(result.status === "success" ? "success" : "error", result.status === "success" ? "复盘文稿已重新加载。" : "重新加载失败。", "review.manuscript.reload");
    };
    const answer = editorLifecycleCoordinator.requestParticipant({
      participantId: `review-current:${held.sessionKey}`, trigger: "reload", continuationIntent: "RELOAD", surface: "editor", continuation: () => void run(),
    });
    if (answer.status === "unavailable") void run();
  }, [manuscripts, reviewId, report]);

  const close = async () => {
    const held = openRef.current;
    if (!held) return true;
    const closed = await manuscripts.sessions.close(held.handle);
    if (closed.status !== "success" && manuscripts.runtime.getSession(held.handle)) return false;
    setOpen(undefined);
    void refresh();
    return true;
  };

  const footer: FooterAction[] = [{ key: "reload", label: "重新加载", disabled: busy, onClick: reload }];
  const issue = state?.issue;

  return (
    <>
      <button type="button" className="secondary-button" data-testid="reviews-open-editor" disabled={props.disabled || busy || !!open || !state?.canOpenCurrent} onClick={() => void openCurrent()}>
        {props.openEditorLabel}
      </button>
      {issue && !props.disabled && (
        <div className="reviews-manuscript-issue" data-testid="reviews-manuscript-issue">
          <p role="status">{state?.canRetryProvisioning ? props.retryText : tr(state?.warning ?? "")}</p>
          {state?.canRetryProvisioning && (
            <button type="button" className="secondary-button" data-testid="reviews-manuscript-retry" disabled={busy} onClick={() => void retry()}>{props.retryLabel}</button>
          )}
        </div>
      )}
      {open && (
        <SegmentEditorLoader resetKey={`${open.sessionKey}:${open.epoch}`}>
          <LazyEditorWindow
            isOpen
            lifecycle={{ handle: open.handle, presentationEpoch: open.epoch, participantId: `review-current:${open.sessionKey}`, readSession: () => manuscripts.runtime.getSession(open.handle) }}
            sessionAdapter={manuscripts.projections}
            descriptorLookupIdentity={{ ownerType: "review", channel: "primary", ...(props.reviewType ? { reviewType: props.reviewType } : {}) }}
            entryKind="current"
            {...(props.reviewTitle ? { entityTitle: props.reviewTitle } : {})}
            contentIdentity={`${open.sessionKey}:${open.epoch}`}
            footerLeadingActions={footer}
            contextInsertion={{ isAvailable: false, resolveMarkdown: async () => "" }}
            saveFailedLabel="复盘文稿保存失败。"
            currentFileName={open.fileName}
            revalidate={manuscripts.sessions.revalidator(reviewId, "current")}
            onClose={() => close()}
          />
        </SegmentEditorLoader>
      )}
    </>
  );
}
