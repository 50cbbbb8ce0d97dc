// The conversation thread with its composer: the effective history, the answer as it streams,
// stop, retry and regenerate, and the model's requests for more context.
import { Fragment, memo, useCallback, useEffect, useMemo, useRef, type ReactNode, type RefObject } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { isStaleRequest, requestReferences } from "../../services/ai/contextRequests";
import type { ThreadContextRequest, ThreadSnapshot } from "../../services/ai/conversationSnapshot";
import { QUICK_ANALYSIS_LABEL } from "../../services/ai/quickAnalysisCoordinator";
import type { SafeAiError } from "../../services/ai/safeAiError";
import type { StreamState } from "../../services/ai/streamState";
import { refusalOf } from "../refusal";
import type { AiThreadSlotProps } from "../aiPanel/slotContract";
import { AnswerMarkdown, useWarmAnswerRenderer } from "./AnswerMarkdown";
import { useFollowNewest } from "./followNewest";
import { labelText, labelWithDetail, type ThreadLabel } from "./labels";
import type { ThreadController, ThreadView as View } from "./threadController";
import { useReporter, useThread } from "./useThread";

function useLabel() {
  const { pick } = useI18n();
  const label = (name: ThreadLabel) => labelText(pick, name);
  label.withDetail = (name: ThreadLabel, detail: string | undefined) => labelWithDetail(pick, name, detail);
  return label;
}

/**
 * The messages an AI analysis run sent in the person's place, with the name of the manuscript it
 * analysed (empty when the call does not name it): the run's call carries its authorization.
 */
function analysisRequests(snapshot: ThreadSnapshot): Map<string, string> {
  const requests = new Map<string, string>();
  for (const attempt of snapshot.attempts) {
    const refs = Array.isArray(attempt.contextSourceRefs) ? (attempt.contextSourceRefs as Record<string, unknown>[]) : [];
    const run = refs.find((ref) => ref?.field === "quickAnalysisRunAuthorization");
    if (!run || requests.has(attempt.triggerMessageId)) continue;
    requests.set(attempt.triggerMessageId, attempt.authorizedFileNames[String(run.quickAnalysisSourceFileRefId ?? "")] ?? "");
  }
  return requests;
}

// The settled messages redraw only when a new read of the conversation arrives or their request
// cards change, not at every piece of the streaming answer.
const Messages = memo(function Messages({ snapshot, renderRequests }: { snapshot: ThreadSnapshot; renderRequests: (messageId: string) => ReactNode }) {
  const label = useLabel();
  const truncated = new Set(snapshot.attempts.filter((attempt) => attempt.responseTruncated && attempt.resultMessageId).map((attempt) => attempt.resultMessageId));
  const analyses = useMemo(() => analysisRequests(snapshot), [snapshot]);
  return (
    <>
      {snapshot.projectedMessages.filter((message) => message.messageKind === "text").map((message) => {
        const manuscript = message.role === "user" ? analyses.get(message.id) : undefined;
        const analysis = manuscript !== undefined;
        const request = manuscript ? label("analysisRequest").replace("{name}", manuscript) : label("analysisRequestUnnamed");
        return (
          <Fragment key={message.id}>
            <li className={`ai-thread-message ai-thread-message-${message.role}${analysis ? " ai-thread-message-analysis" : ""}`} data-message-id={message.id}>
              <span className="ai-thread-role">{analysis ? QUICK_ANALYSIS_LABEL : label(message.role === "user" ? "you" : "assistant")}</span>
              {message.role === "user" ? <p className="ai-thread-question">{analysis ? request : message.content}</p> : <AnswerMarkdown text={message.content} />}
              {truncated.has(message.id) && <p className="ai-thread-truncated" role="note">{label("truncated")}</p>}
            </li>
            {/* A request stands right under the answer that asked for it. */}
            {message.role === "assistant" && renderRequests(message.id)}
          </Fragment>
        );
      })}
    </>
  );
});

const LiveAnswer = memo(function LiveAnswer({ live }: { live: StreamState }) {
  const label = useLabel();
  const streaming = live.phase === "waiting" || live.phase === "streaming";
  return (
    <li className={`ai-thread-message ai-thread-message-assistant ai-thread-live ai-thread-live-${live.phase}`} aria-busy={streaming}>
      <span className="ai-thread-role">{label("assistant")}</span>
      {live.text !== "" && <AnswerMarkdown text={live.text} />}
      {streaming && <p className="ai-thread-status">{label("streaming")}</p>}
      {live.phase === "cancelled" && <p className="ai-thread-stopped" role="status">{label("stopped")}</p>}
      {live.phase === "failed" && <p className="ai-thread-failed" role="status">{label.withDetail("failedTurn", live.error?.message)}</p>}
      {live.truncated && <p className="ai-thread-truncated" role="note">{label("truncated")}</p>}
    </li>
  );
});

function ContextRequestCard(props: { request: ThreadContextRequest; stale: boolean; busy: boolean; onApprove: () => void; onReject: () => void }) {
  const label = useLabel();
  const { request, stale } = props;
  const decided = request.state === "APPROVED" ? "approved" : request.state === "REJECTED" ? "rejected" : undefined;
  return (
    <li className={`ai-context-request${stale ? " ai-context-request-stale" : ""}`} data-context-request-id={request.id} data-state={stale ? "STALE" : request.state}>
      <div className="ai-context-request__head">
        <strong>{label("contextRequestTitle")}</strong>
        {stale && <span className="page-badge page-badge--warning ai-context-request-state">{label("stale")}</span>}
        {decided && <span className={`page-badge ${decided === "approved" ? "page-badge--success" : ""} ai-context-request-state`}>{label(decided)}</span>}
      </div>
      {request.reason && <p>{label.withDetail("contextRequestReason", request.reason)}</p>}
      <ul className="ai-context-request-refs">
        {requestReferences(request).map((ref) => <li key={`${ref.refKind}:${ref.refId}`}>{ref.label}</li>)}
      </ul>
      {request.state === "PENDING" && !stale && (
        <div className="ai-context-request-actions">
          <button type="button" className="primary-button" onClick={props.onApprove} disabled={props.busy}>{label("approve")}</button>
          <button type="button" className="secondary-button" onClick={props.onReject} disabled={props.busy}>{label("reject")}</button>
        </div>
      )}
    </li>
  );
}

/**
 * The end of a latest turn that did not complete, under the answer it retries: how it ended (unless
 * the partial answer above says so) and the retry. A stop the person chose reads as stopped, not failed.
 */
function UnfinishedTurn({ view, onRetry }: { view: View; onRetry: () => void }) {
  const label = useLabel();
  const snapshot = view.snapshot!;
  const attempt = snapshot.attempts.find((item) => item.id === snapshot.latestAttemptId);
  if (snapshot.latestAttemptStatus !== "failed" || !attempt) return null;
  const said = view.live !== null;
  if (said && !snapshot.retryEligible) return null;
  return (
    <li className="ai-thread-turn-end">
      {!said && (attempt.errorCode === "cancelled"
        ? <p className="ai-thread-stopped" role="status">{label("stopped")}</p>
        : <p className="ai-thread-failed" role="status">{label.withDetail("failedTurn", attempt.errorMessage)}</p>)}
      {snapshot.retryEligible && <button type="button" className="secondary-button" onClick={onRetry} disabled={view.busy !== null}>{label("retry")}</button>}
    </li>
  );
}

/** Under an answer the store did not take: why, in the page's words (the store's own in the title), and the way to save it again. */
function UnsavedNote({ error, busy, onSave }: { error: SafeAiError; busy: boolean; onSave: () => void }) {
  const { t } = useI18n();
  const refusal = refusalOf(`${error.code}: ${error.message}`, t, { unsaved: t("aiAnswerNotSaved") });
  return (
    <li className="ai-thread-turn-end ai-thread-unsaved">
      <p className="ai-thread-failed" role="alert" title={error.message || undefined}>{refusal.text}</p>
      <button type="button" className="secondary-button" onClick={onSave} disabled={busy}>{t("aiSaveAnswerAgain")}</button>
    </li>
  );
}

/** Says that the conversation is gone (deleted elsewhere), with the way back to the list of conversations. */
function GoneNote({ onLeave, button }: { onLeave: () => void; button: RefObject<HTMLButtonElement | null> }) {
  const { t } = useI18n();
  return (
    <li className="ai-thread-turn-end ai-thread-gone">
      <p className="ai-thread-failed" role="alert">{t("aiConversationGone")}</p>
      <button ref={button} type="button" className="secondary-button" onClick={onLeave}>{t("aiBackToConversations")}</button>
    </li>
  );
}

/** Says that another conversation's request holds the composer, with the way to it and, while its answer streams, its stop. */
function HeldElsewhere({ view, onOpen, onStop }: { view: View; onOpen: (conversationId: string) => void; onStop: () => void }) {
  const label = useLabel();
  return (
    <div className="ai-thread-held" role="status" data-testid="ai-thread-held">
      <p>{label("heldElsewhere")}</p>
      <button type="button" className="secondary-button" onClick={() => onOpen(view.busyConversationId!)}>{label("goToHolder")}</button>
      {view.streamOpen && <button type="button" className="secondary-button ai-thread-stop" onClick={onStop}>{label("stop")}</button>}
    </div>
  );
}

export function ThreadView({ controller, ...props }: AiThreadSlotProps & { controller: ThreadController }) {
  const { t } = useI18n();
  const label = useLabel();
  const { state, actions } = props;
  const view = useThread(controller, state.conversationId);
  const report = useReporter(actions);
  useWarmAnswerRenderer();
  const snapshot = view.snapshot;
  const streaming = view.live !== null && (view.live.phase === "waiting" || view.live.phase === "streaming");
  const { scroller, content, follow } = useFollowNewest(snapshot !== null, state.conversationId, streaming);
  const pendingReview = !!snapshot?.contextRequests.some((request) => request.state === "PENDING" && !isStaleRequest(request, snapshot));
  useEffect(() => actions.reportContextRequestReviewActive(pendingReview), [actions, pendingReview]);
  // The prompt this thread builds carries no warnings of its own, so nothing here blocks a question.
  useEffect(() => actions.reportBlockingPromptWarning(state.question, false), [actions, state.question]);
  useEffect(() => actions.registerReopen((conversationId) => controller.reread(conversationId)), [actions, controller]);

  const shownAnswers = new Set(snapshot?.projectedMessages.filter((message) => message.role === "assistant" && message.messageKind === "text").map((message) => message.id));
  const busy = view.busy !== null;
  const requestCards = useCallback((requests: readonly ThreadContextRequest[]) => requests.map((request) => (
    <ContextRequestCard
      key={request.id} request={request} stale={!!snapshot && isStaleRequest(request, snapshot)} busy={busy}
      onApprove={() => { follow(); void controller.approve(request, state, actions, report); }} onReject={() => void controller.reject(request, actions, report)}
    />
  )), [snapshot, busy, controller, state, actions, report, follow]);
  const cardsUnder = useCallback(
    (messageId: string) => requestCards((snapshot?.contextRequests ?? []).filter((request) => request.sourceMessageId === messageId)),
    [requestCards, snapshot],
  );
  const canSend = state.sendGate === "ready" && view.busy === null && state.question.trim() !== "" && !view.gone;
  // One AI request runs at a time; one of another conversation holds this composer until it ends.
  const elsewhere = view.busy !== null && view.busyConversationId !== undefined && view.busyConversationId !== state.conversationId;
  // The notice's controls and the stop go away once used; the person stays in the composer shown.
  const field = useRef<HTMLTextAreaElement>(null);
  const stop = () => {
    field.current?.focus();
    void controller.stop();
  };
  const goTo = (conversationId: string) => {
    controller.focusComposerOn(state.conversationId, conversationId);
    actions.openConversation(conversationId);
  };
  // A conversation gone offers only the way back to the list; a kept answer saved again leaves its
  // note, and the person goes on in the composer.
  const back = useRef<HTMLButtonElement>(null);
  const savingAgain = useRef(false);
  const saveAgain = () => {
    savingAgain.current = true;
    void controller.saveAnswer(actions);
  };
  const leave = () => {
    actions.openConversation(null);
    actions.conversationChanged();
  };
  useEffect(() => {
    // Only while nothing else took the focus in the meantime.
    const lost = !document.activeElement || document.activeElement === document.body;
    if (field.current && controller.takeComposerFocus(state.conversationId) && lost) field.current.focus();
    else if (view.gone && lost) back.current?.focus();
    else if (savingAgain.current && view.busy === null) {
      savingAgain.current = false;
      if (lost) field.current?.focus();
    }
  });
  // This conversation's own request can be stopped here too while its answer is still coming, also
  // when it shows no answer (a parse).
  const stoppable = streaming || (view.streamOpen && view.busyConversationId === state.conversationId);
  const send = () => {
    follow();
    void controller.send(state, actions, report);
  };
  const repeat = (intent: "retry" | "regenerate") => {
    follow();
    void controller.repeat(intent, state, actions, report);
  };
  // The panel said it is reading the conversation; that stays until its messages are drawn.
  if (state.conversationId && !snapshot && !view.loadError) return <p className="ai-panel-loading" role="status">{t("aiConversationLoading")}</p>;
  return (
    <section className="ai-thread" aria-label={t("aiConversationTitle")}>
      {!state.conversationId && <p className="ai-thread-empty">{label("noConversation")}</p>}
      {/* The store's own words stay at hand in the title, as the parse chip keeps its failure. */}
      {view.loadError && (
        <div className="ai-thread-load-error" role="alert" title={view.loadError.message || undefined}>
          <strong>{t("aiConversationUnavailableTitle")}</strong>
          <p>{t("aiConversationUnavailableMessage")}</p>
        </div>
      )}
      {snapshot && (
        <div className="ai-thread-scroll" ref={scroller}>
          <ol className="ai-thread-messages" aria-live="polite" ref={content}>
            {snapshot.projectedMessages.length === 0 && !view.live && <li className="ai-thread-empty">{label("emptyThread")}</li>}
            <Messages snapshot={snapshot} renderRequests={cardsUnder} />
            {view.live && <LiveAnswer live={view.live} />}
            {view.live && view.unsaved && <UnsavedNote error={view.unsaved} busy={busy} onSave={saveAgain} />}
            {view.gone && <GoneNote onLeave={leave} button={back} />}
            <UnfinishedTurn view={view} onRetry={() => repeat("retry")} />
            {snapshot.regenerateEligible && !streaming && !view.live && (
              <li className="ai-thread-regenerate">
                <button type="button" className="secondary-button" onClick={() => repeat("regenerate")} disabled={view.busy !== null}>{label("regenerate")}</button>
              </li>
            )}
            {/* Undecided requests whose answer is no longer on screen (a regenerated turn) still show, at the end. */}
            {requestCards(snapshot.contextRequests.filter((request) => !shownAnswers.has(request.sourceMessageId ?? "") && (request.state === "PENDING" || request.state === "STALE_OR_INVALID")))}
          </ol>
        </div>
      )}
      <form className="ai-thread-composer" onSubmit={(event) => { event.preventDefault(); if (canSend) send(); }}>
        {props.composerAttachments}
        <div className="ai-thread-composer__field">
          <textarea
            ref={field} aria-label={t("aiQuestionInput")} placeholder={t("aiQuestionPlaceholder")} value={state.question}
            onChange={(event) => actions.setQuestion(event.target.value)} disabled={!state.conversationId}
          />
          {stoppable
            ? <button type="button" className="secondary-button ai-thread-stop" onClick={stop}>{label("stop")}</button>
            : <button type="submit" className="primary-button ai-thread-send" disabled={!canSend}>{t("aiSend")}</button>}
        </div>
        {view.notSent && <p className="ai-thread-failed" role="alert" data-testid="ai-thread-not-sent">{t("aiQuestionNotSent")}</p>}
        {elsewhere ? <HeldElsewhere view={view} onOpen={goTo} onStop={stop} /> : props.sendStatusNotice}
      </form>
    </section>
  );
}
