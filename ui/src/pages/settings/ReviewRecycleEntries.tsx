// The review part of the operation center: review recycle entries restored through the durable
// review lifecycle, and lifecycle actions that stopped half way, continued from their own stage.
import { useCallback, useEffect, useState } from "react";
import { errorText, type WriteFeedback } from "../../data/writeFeedback";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import { reviewDeleteSafetyService, reviewLifecycleClient } from "../../services/planningFacade";
import type { ReviewLifecycleActionRecord } from "../../services/reviewLifecycleClient";
import { reviewRestoreQueries } from "../../services/reviews/windowReviewServices";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { logTime, reviewLineRefusal } from "./operationCenterModel";
import { lineAnswer, useHeldLine } from "./useHeldLine";
import { useLatestLoad } from "../../shell/useLatestLoad";
import { PageLoadFailure } from "../../shell/PageLoadFailure";
import { type Row, textField } from "../../data/row";

/**
 * The line that says where a stopped action stands and whether it can go on. `entries` is undefined
 * while the deleted reviews are unread or their read failed: a restore cannot be checked then.
 */
export function pendingActionState(action: ReviewLifecycleActionRecord, entries: readonly Row[] | undefined): { summary: TextKey; state: TextKey; canContinue: boolean } {
  if (action.operationType === "review_soft_delete") return { summary: "operationCenterPendingReviewDeleteSummary", state: "operationCenterPendingReviewDeleteReady", canContinue: true };
  if (!entries) return { summary: "operationCenterPendingReviewRestoreSummary", state: "operationCenterPendingReviewRestoreUnchecked", canContinue: false };
  const entry = entries.find((e) => e.id === action.exactRecycleEntryId);
  if (!entry) return { summary: "operationCenterPendingReviewRestoreMissingEntrySummary", state: "operationCenterPendingReviewRestoreEntryMissing", canContinue: false };
  if (textField(entry.entityId) !== action.reviewId || textField(entry.createdByLifecycleActionId) !== (action.sourceDeleteActionId ?? "")) {
    return { summary: "operationCenterPendingReviewRestoreMissingEntrySummary", state: "operationCenterPendingReviewEntryConflict", canContinue: false };
  }
  return { summary: "operationCenterContinuePendingReviewRestore", state: "operationCenterPendingReviewRestoreReady", canContinue: true };
}

/**
 * `onListed`: how many review entries and stopped actions are listed, told after every load;
 * undefined when a read failed, so nobody calls the bin empty on a read that did not answer.
 */
export function ReviewRecycleEntries({ version, onFeedback, onListed }: { version: number; onFeedback: (feedback: WriteFeedback) => void; onListed?: (count: number | undefined) => void }) {
  const { t, language } = useI18n();
  const { requestConfirmation, dialog } = useOperationConfirmation();
  // Undefined until the deleted reviews are read, and again when their read fails.
  const [entries, setEntries] = useState<Row[]>();
  const [pending, setPending] = useState<ReviewLifecycleActionRecord[]>([]);
  const [failure, setFailure] = useState<string>();
  const [busy, setBusy] = useState(false);
  // Why the last action did not happen, told on the line it was asked on (an entry's or a stopped
  // action's): the page's notices sit at its top, far above the bin.
  const [refused, setRefused] = useState<{ line: string; act: "delete" | "restore"; feedback: WriteFeedback }>();
  const request = useLatestLoad();
  const line = useHeldLine();

  const load = useCallback(async () => {
    const isLatest = request.begin();
    const [open, stopped] = await Promise.allSettled([reviewRestoreQueries.queryReviewRecycleEntries(), reviewLifecycleClient.listPending()]);
    if (!isLatest()) return;
    const listed = open.status === "fulfilled" ? open.value : undefined;
    const actions = stopped.status === "fulfilled" ? stopped.value.filter((action) => action.operationType !== "review_permanent_delete") : [];
    const failed = [open, stopped].flatMap((read) => (read.status === "rejected" ? [errorText(read.reason)] : []));
    setEntries(listed);
    setPending(actions);
    setFailure(failed.length > 0 ? failed.join(" ") : undefined);
    onListed?.(failed.length > 0 || !listed ? undefined : listed.length + actions.length);
  }, [onListed]);

  // The operation center's own reload (refresh events, the Refresh button) reloads this part too.
  useEffect(() => {
    void load();
    return () => {
      request.drop();
    };
  }, [load, version]);

  // A refusal is said on its line, and its feedback entry keeps the code and the store's words.
  const run = async (lineKey: string, act: "delete" | "restore", work: () => Promise<WriteFeedback>, acted: HTMLElement | null, label?: TextKey) => {
    line.hold(acted);
    setBusy(true);
    try {
      const feedback = await work();
      const said = reviewLineRefusal(feedback, act, t, label);
      setRefused(said === undefined ? undefined : { line: lineKey, act, feedback });
      onFeedback(said?.feedback ?? feedback);
    } finally {
      setBusy(false);
      await load();
      line.settle();
    }
  };

  const restore = async (entry: Row, acted: HTMLElement | null) => {
    if (busy) return;
    const reviewId = textField(entry.entityId);
    // A restore of this entry left unfinished (the review is back already) is finished by restoring again.
    const unfinished = pending.some((action) => action.operationType === "review_restore" && action.reviewId === reviewId && action.exactRecycleEntryId === textField(entry.id));
    const capability = unfinished ? undefined : await reviewRestoreQueries.resolveReviewRestoreCapability(reviewId);
    const blocked = capability && !capability.canRestore;
    const confirmed = await requestConfirmation({
      operation: "restore", target: { title: textField(entry.title) || t("operationCenterUnnamedReview") }, summary: textField(entry.summary) || undefined,
      warnings: [t("operationCenterRestoreWarning")], blockingReasons: blocked ? [capability.userMessage] : [],
      canProceed: !blocked, confirmLabel: t("operationCenterRestore"),
    });
    if (!confirmed) return;
    await run(textField(entry.id), "restore", () => reviewDeleteSafetyService.restoreDeletedReview(reviewId, {
      confirmedByUser: true, exactRecycleEntryId: textField(entry.id), sourceDeleteActionId: textField(entry.createdByLifecycleActionId) || undefined,
    }), acted, "operationCenterCannotRestore");
  };

  const continueAction = async (action: ReviewLifecycleActionRecord, acted: HTMLElement | null) => {
    if (busy) return;
    const options = { confirmedByUser: true, lifecycleActionId: action.lifecycleActionId };
    const deleting = action.operationType === "review_soft_delete";
    await run(action.lifecycleActionId, deleting ? "delete" : "restore", () => deleting
      ? reviewDeleteSafetyService.softDeleteReview(action.reviewId, options)
      : reviewDeleteSafetyService.restoreDeletedReview(action.reviewId, options), acted);
  };

  const refusal = (lineKey: string, label?: TextKey) => refused?.line === lineKey && (
    <p role="alert" data-testid="review-recycle-refused" {...lineAnswer}>{reviewLineRefusal(refused.feedback, refused.act, t, label)?.said}</p>
  );
  if ((entries ?? []).length === 0 && pending.length === 0 && !failure) return dialog;
  return (
    <div className="review-recycle" data-testid="review-recycle">
      {failure && <PageLoadFailure title={t("operationCenterReviewEntriesLoadFailed")} detail={failure} onRetry={load} />}
      {pending.map((action) => {
        const state = pendingActionState(action, entries);
        return (
          <div key={action.lifecycleActionId} className="recycle-entry" data-testid="review-pending-action">
            <p>{t(state.summary)} · {t(state.state)}</p>
            {refusal(action.lifecycleActionId)}
            {state.canContinue && (
              <button type="button" className="secondary-button" disabled={busy} onClick={(event) => void continueAction(action, event.currentTarget.closest("div"))}>
                {t(action.operationType === "review_soft_delete" ? "operationCenterContinuePendingReviewDelete" : "operationCenterContinuePendingReviewRestore")}
              </button>
            )}
            {!entries && action.operationType !== "review_soft_delete" && (
              <button type="button" className="secondary-button" data-testid="review-pending-retry" disabled={busy} onClick={() => void load()}>{t("pageLoadRetry")}</button>
            )}
          </div>
        );
      })}
      <ul className="recycle-list page-card-list">
        {(entries ?? []).map((entry) => (
          <li key={textField(entry.id)} className="recycle-entry" data-testid="review-recycle-entry">
            <strong>{textField(entry.title) || t("operationCenterUnnamedReview")}</strong> <span className="planning-pill">{t("operationCenterPermanentDeleteReview")}</span>{" "}
            <span>{logTime(entry.entityDeletedAt, language)}</span>
            {/* The line's answer is its refusal when it has one, else its status. */}
            <p {...(refused?.line === textField(entry.id) ? {} : lineAnswer)}>{t("operationCenterReviewRecycleEntryStatus")}: {textField(entry.restoreStatus)}</p>
            {refusal(textField(entry.id), "operationCenterCannotRestore")}
            {entry.restoreStatus === "not_started" && entry.canRestore !== false && (
              <button type="button" className="secondary-button" data-testid="review-recycle-restore" disabled={busy} onClick={(event) => void restore(entry, event.currentTarget.closest("li"))}>{t("operationCenterRestore")}</button>
            )}
          </li>
        ))}
      </ul>
      {dialog}
    </div>
  );
}
