// The selected review's manuscript on the Reviews page: its readiness, the Open editor button, the
// retry of the manuscript setup, the editor window of the current manuscript with its context
// insert, another manuscript of the review opened beside it, and the refused repair of a broken
// current manuscript. One action runs at a time; answers that arrive for a review no longer
// selected are dropped and their sessions closed.
import { lazy } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import { ChoiceDialog } from "../../shell/ChoiceDialog";
import { QuickAnalysisButton } from "../../shell/aiThread/QuickAnalysisButton";
import { quickAnalysisCoordinator } from "../../services/ai/windowQuickAnalysis";
import { SegmentEditorLoader } from "../ExperimentManuscriptEditorEntry";
import { EditorWindowsLayer } from "../EditorWindowsLayer";
import type { FooterAction } from "../ManuscriptSegmentEditorWindow";
import { loadSegmentEditorWindow } from "../segmentEditorWindow";
import { SwitchMessageResult } from "../workspace/useOwnerSwitch";
import { useReviewSwitch } from "./useReviewSwitch";
import { useReviewWorkflow, type ReviewManuscriptWorkflowProps } from "./useReviewWorkflow";

export type { ReviewManuscriptWorkflowProps } from "./useReviewWorkflow";

const LazyEditorWindow = lazy(loadSegmentEditorWindow);

export function ReviewManuscriptWorkflow(props: ReviewManuscriptWorkflowProps) {
  const { session, snapshot, drawn } = useReviewWorkflow(props);
  const { t, language } = useI18n();
  const { reviewId, projectId } = props;
  const { manuscripts } = session;
  const { state, available, busy, open, independent, front, contextReady, choice, saveAsRecovering } = snapshot;
  const switching = useReviewSwitch({
    reviewId, reviewType: props.reviewType, enabled: !props.manuscripts && drawn, manuscripts, held: session.held,
    adopt: (handle, sessionKey, targetFileRefId) => session.adoptSwitched(handle, sessionKey, targetFileRefId),
    hold: (on) => session.holdForSwitch(on), report: (message, code) => session.reportSwitchFailure(message, code),
  });

  const footer: FooterAction[] = [
    { key: "open", label: "打开文稿", disabled: busy, onClick: () => void session.openTarget() },
    // A recovery that may go on is continued by "切换文稿" itself.
    ...(switching.available ? [{ key: "switch", label: "切换文稿", disabled: busy || (!!switching.recovery && !switching.readOnly), onClick: () => void switching.switchDocument() }] : []),
    { key: "reload", label: "重新加载", disabled: busy, onClick: () => session.reload("current") },
    ...(manuscripts.saveAs ? [{ key: "save-as-current", label: "另存为", intent: "save-as", disabled: busy || saveAsRecovering, onClick: (draft?: unknown) => session.saveAsCopy("current", draft) }] : []),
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
        {...(props.readonlyContextItems ? { readonlyContextItems: props.readonlyContextItems } : {})}
        saveFailedLabel={t("editor_theReviewManuscriptCouldNotBeSaved")}
        currentFileName={open.fileName}
        revalidate={manuscripts.sessions.revalidator(reviewId, "current")}
        {...(switching.recovery ? { recoveryRailContent: <>{switching.readOnlyNotice && <p className="manuscript-editor-message">{switching.readOnlyNotice}</p>}{switching.notice}</> } : {})}
        {...(switching.readOnly ? { draftReadOnly: true, saveDisabled: true } : {})}
        onClose={() => session.closeCurrent()}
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
          { key: "reload", label: "重新加载", disabled: busy, onClick: () => session.reload("independent") },
          ...(manuscripts.saveAs ? [{ key: "save-as-independent", label: "另存为", intent: "save-as", disabled: busy || saveAsRecovering, onClick: (draft?: unknown) => session.saveAsCopy("independent", draft) }] : []),
        ]}
        saveFailedLabel={t("editor_theTargetManuscriptCouldNotBeSaved")}
        beforeSave={() => session.confirmIndependentSave()}
        onSaved={() => session.independentSaved()}
        revalidate={manuscripts.sessions.revalidator(reviewId, "independent")}
        onClose={() => session.closeIndependent()}
      />
    </SegmentEditorLoader>
  );

  return (
    <>
      <button type="button" className="secondary-button" data-testid="reviews-open-editor" disabled={props.disabled || busy || !!open || !state?.canOpenCurrent} onClick={() => void session.openCurrent()}>
        {props.openEditorLabel}
      </button>
      <QuickAnalysisButton coordinator={quickAnalysisCoordinator} owner={{ ownerType: "review", ownerId: reviewId, channel: "primary", ...(projectId ? { projectId } : {}) }} disabled={props.disabled || !state?.canOpenCurrent} />
      {issue && !props.disabled && (
        <div className="reviews-manuscript-issue" data-testid="reviews-manuscript-issue">
          <p role="status">{state?.canRetryProvisioning ? props.retryText : translateEditorText(language, state?.warning ?? "")}</p>
          {state?.canRetryProvisioning && (
            <button type="button" className="secondary-button" data-testid="reviews-manuscript-retry" disabled={busy} onClick={() => void session.retry()}>{props.retryLabel}</button>
          )}
          {repairable.length > 0 && (
            <ul data-testid="reviews-manuscript-repair-list">
              {repairable.map((entry) => (
                <li key={entry.fileRefId}>
                  {entry.displayName}
                  <button type="button" className="secondary-button" data-testid="reviews-manuscript-repair" disabled={busy} onClick={() => void session.repair(entry)}>{t("editor_chooseTheCurrentManuscriptAgain")}</button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      <EditorWindowsLayer current={currentWindow} independent={independentWindow} front={front} results={<SwitchMessageResult switching={switching} closeLabel={t("editor_close")} />} />
      {choice && (
        <ChoiceDialog
          dialogId="review-manuscript-choice" title={choice.title} message={choice.message} confirmLabel={choice.confirmLabel} cancelLabel={t("editor_cancel")}
          backdropClassName="markdown-editor-confirm-backdrop" onConfirm={() => choice.answer(true)} onCancel={() => choice.answer(false)}
        />
      )}
      {!open && switching.notice}
      {switching.dialog}
    </>
  );
}
