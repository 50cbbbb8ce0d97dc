// The selected review's manuscript on the Reviews page: its readiness, the Open editor button, the
// retry of the manuscript setup, the editor window of the current manuscript with its context
// insert, another manuscript of the review opened beside it, and the refused repair of a broken
// current manuscript. One action runs at a time; answers that arrive for a review no longer
// selected are dropped and their sessions closed.
import { lazy } from "react";
import { ChoiceDialog } from "../../shell/ChoiceDialog";
import { QuickAnalysisButton } from "../../shell/aiThread/QuickAnalysisButton";
import { REPAIR_TITLE } from "../../manuscript/review/reviewIndependentOpen";
import { quickAnalysisCoordinator } from "../../services/ai/windowQuickAnalysis";
import { SegmentEditorLoader } from "../ExperimentManuscriptEditorEntry";
import type { FooterAction } from "../ManuscriptSegmentEditorWindow";
import { loadSegmentEditorWindow } from "../segmentEditorWindow";
import { SwitchMessageToast } from "../workspace/useOwnerSwitch";
import { useReviewEditorOpening } from "./useReviewEditorOpening";
import { useReviewManuscriptActions } from "./useReviewManuscriptActions";
import { useReviewSwitch } from "./useReviewSwitch";
import { useReviewWorkflowCore, type ReviewManuscriptWorkflowProps } from "./useReviewWorkflowCore";

export type { ReviewManuscriptWorkflowProps } from "./useReviewWorkflowCore";

const LazyEditorWindow = lazy(loadSegmentEditorWindow);

export function ReviewManuscriptWorkflow(props: ReviewManuscriptWorkflowProps) {
  // Effects run in this order: the change of review, the refresh, the save-as recovery, the switch.
  const core = useReviewWorkflowCore(props);
  const { openCurrent, closeCurrent, openTarget, confirmIndependentSave } = useReviewEditorOpening(core);
  const { retry, reload, repair, saveAsCopy } = useReviewManuscriptActions(core);
  const { reviewId, projectId, onChanged, manuscripts, tr, state, available, busy, open, setOpen, independent, front, contextReady, choice, openRef, independentRef, report, refresh, closeIndependent } = core;
  const switching = useReviewSwitch({
    reviewId, reviewType: props.reviewType, enabled: !props.manuscripts, manuscripts,
    held: () => ({ current: openRef.current, independent: independentRef.current }),
    adopt: async (handle, sessionKey, targetFileRefId) => {
      // The independent editor goes when it showed the target (the switch released its session).
      const shown = independentRef.current ? manuscripts.runtime.getSession(independentRef.current.handle) : undefined;
      if (!targetFileRefId || !shown || shown.logicalIdentity.fileRefId === targetFileRefId) await closeIndependent();
      const session = handle ? manuscripts.runtime.getSession(handle) : undefined;
      if (handle && sessionKey && session && openRef.current) {
        setOpen((previous) => ({ handle, sessionKey, fileName: session.file.fileName, epoch: (previous?.epoch ?? 0) + 1 }));
      } else if (handle) {
        await manuscripts.sessions.close(handle);
      }
      await refresh();
      onChanged();
    },
  });

  const footer: FooterAction[] = [
    { key: "open", label: "打开文稿", disabled: busy, onClick: () => void openTarget() },
    // A recovery that may go on is continued by "切换文稿" itself.
    ...(switching.available ? [{ key: "switch", label: "切换文稿", disabled: busy || switching.busy || (!!switching.recovery && !switching.readOnly), onClick: () => void switching.switchDocument() }] : []),
    { key: "reload", label: "重新加载", disabled: busy, onClick: () => reload("current") },
    ...(manuscripts.saveAs ? [{ key: "save-as-current", label: "另存为", intent: "save-as", disabled: busy, onClick: (snapshot?: unknown) => saveAsCopy("current", snapshot) }] : []),
  ];
  const issue = state?.issue;
  const repairable = issue?.nextAction === "repair" && !props.disabled ? available.filter((entry) => !entry.isCurrent) : [];

  const currentWindow = open && (
    <SegmentEditorLoader key="current" resetKey={`${open.sessionKey}:${open.epoch}`}>
      <LazyEditorWindow
        isOpen
        lifecycle={{ handle: open.handle, presentationEpoch: open.epoch, participantId: `review-current:${open.sessionKey}`, readSession: () => manuscripts.runtime.getSession(open.handle) }}
        sessionAdapter={manuscripts.projections}
        descriptorLookupIdentity={{ ownerType: "review", channel: "primary", ...(props.reviewType ? { reviewType: props.reviewType } : {}) }}
        entryKind="current"
        {...(props.reviewTitle ? { entityTitle: props.reviewTitle } : {})}
        contentIdentity={`${open.sessionKey}:${open.epoch}`}
        footerLeadingActions={footer}
        contextInsertion={{ isAvailable: contextReady && !busy, resolveMarkdown: () => manuscripts.contextSummary(reviewId) }}
        saveFailedLabel="复盘文稿保存失败。"
        currentFileName={open.fileName}
        revalidate={manuscripts.sessions.revalidator(reviewId, "current")}
        {...(switching.recovery ? { recoveryRailContent: <>{switching.readOnlyNotice && <p className="manuscript-editor-message">{switching.readOnlyNotice}</p>}{switching.notice}</> } : {})}
        {...(switching.readOnly ? { draftReadOnly: true, saveDisabled: true } : {})}
        onClose={() => closeCurrent()}
      />
    </SegmentEditorLoader>
  );
  const independentWindow = independent && (
    <SegmentEditorLoader key="independent" resetKey={`${independent.sessionKey}:${independent.epoch}`}>
      <LazyEditorWindow
        isOpen
        lifecycle={{
          handle: independent.handle, presentationEpoch: independent.epoch, participantId: `review-independent:${independent.sessionKey}`,
          readSession: () => manuscripts.runtime.getSession(independent.handle),
        }}
        sessionAdapter={manuscripts.projections}
        descriptorLookupIdentity={{ ownerType: "review", channel: "primary", ...(props.reviewType ? { reviewType: props.reviewType } : {}) }}
        entryKind="independent"
        entityTitle={independent.fileName}
        contentIdentity={`${independent.sessionKey}:${independent.epoch}`}
        footerLeadingActions={[
          { key: "reload", label: "重新加载", disabled: busy, onClick: () => reload("independent") },
          ...(manuscripts.saveAs ? [{ key: "save-as-independent", label: "另存为", intent: "save-as", disabled: busy, onClick: (snapshot?: unknown) => saveAsCopy("independent", snapshot) }] : []),
        ]}
        saveFailedLabel="目标文稿保存失败。"
        beforeSave={confirmIndependentSave}
        onSaved={() => report("success", "目标文稿已保存；当前稿未改变。", "review.manuscript.saveIndependent")}
        revalidate={manuscripts.sessions.revalidator(reviewId, "independent")}
        onClose={() => closeIndependent()}
      />
    </SegmentEditorLoader>
  );

  return (
    <>
      <button type="button" className="secondary-button" data-testid="reviews-open-editor" disabled={props.disabled || busy || !!open || !state?.canOpenCurrent} onClick={() => void openCurrent()}>
        {props.openEditorLabel}
      </button>
      <QuickAnalysisButton coordinator={quickAnalysisCoordinator} owner={{ ownerType: "review", ownerId: reviewId, channel: "primary", ...(projectId ? { projectId } : {}) }} disabled={props.disabled || !state?.canOpenCurrent} />
      {issue && !props.disabled && (
        <div className="reviews-manuscript-issue" data-testid="reviews-manuscript-issue">
          <p role="status">{state?.canRetryProvisioning ? props.retryText : tr(state?.warning ?? "")}</p>
          {state?.canRetryProvisioning && (
            <button type="button" className="secondary-button" data-testid="reviews-manuscript-retry" disabled={busy} onClick={() => void retry()}>{props.retryLabel}</button>
          )}
          {repairable.length > 0 && (
            <ul data-testid="reviews-manuscript-repair-list">
              {repairable.map((entry) => (
                <li key={entry.fileRefId}>
                  {entry.displayName}
                  <button type="button" className="secondary-button" data-testid="reviews-manuscript-repair" disabled={busy} onClick={() => void repair(entry)}>{tr(REPAIR_TITLE)}</button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      {front === "independent" ? <>{currentWindow}{independentWindow}</> : <>{independentWindow}{currentWindow}</>}
      {choice && (
        <ChoiceDialog
          dialogId="review-manuscript-choice" title={tr(choice.title)} message={choice.message} confirmLabel={tr(choice.confirmLabel)} cancelLabel={tr("取消")}
          backdropClassName="markdown-editor-confirm-backdrop" onConfirm={() => choice.resolve(true)} onCancel={() => choice.resolve(false)}
        />
      )}
      {!open && switching.notice}
      {switching.dialog}
      <SwitchMessageToast switching={switching} closeLabel={tr("关闭")} />
    </>
  );
}
