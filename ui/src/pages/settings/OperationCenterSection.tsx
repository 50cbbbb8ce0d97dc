// The operation center of Settings: the newest operation logs and the recycle bin with restore and
// permanent delete, each behind the operation confirmation dialog.
import { useCallback, useEffect, useMemo, useState } from "react";
import { subscribeRefreshEvents } from "../../data/refreshEvents";
import type { WriteFeedback } from "../../data/writeFeedback";
import { useI18n } from "../../i18n/I18nProvider";
import { listOperationLogs } from "../../services/operationLogService";
import type { DeletedEntitySummary } from "../../services/recycleBinService";
import { recycleBinService } from "../../services/windowRecycleBin";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { WindowedList } from "../../shell/WindowedList";
import { useLatestLoad } from "../../shell/useLatestLoad";
import { holdReads } from "../../data/collections/readCache";
import { ReviewRecycleEntries } from "./ReviewRecycleEntries";
import { lineAnswer, useHeldLine } from "./useHeldLine";
import {
  ENDED_KEYS, logTime, operationLogDetailLine, RECENT_LOG_LIMIT, lineRefusal, recycleActions, recycleKey, RISK_KEYS, STATUS_KEYS, targetLabel, withEntryUnmarked, withRestoreOutcomes,
  type LineOutcome,
} from "./operationCenterModel";
import type { Row } from "../../data/row";
import { PageLoadFailure } from "../../shell/PageLoadFailure";

const LABELS = { restore: "operationCenterCannotRestore", permanentDelete: "operationCenterCannotPermanentlyDelete" } as const;

const WATCHED = new Set(["operationLog.changed", "recycleBin.changed", "global.changed"]);
// The bin sits below the logs, out of view when the page opens: a long bin first draws two cards,
// enough to measure them, instead of a screenful that would be laid out only to be dropped again.
const RECYCLE_FIRST_DRAW = 2;

export function OperationCenterSection({ onFeedback }: { onFeedback: (feedback: WriteFeedback) => void }) {
  const { t, language } = useI18n();
  const { requestConfirmation, dialog } = useOperationConfirmation();
  const [open, setOpen] = useState(true);
  const [logs, setLogs] = useState<Row[]>([]);
  const [deleted, setDeleted] = useState<DeletedEntitySummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  const [version, setVersion] = useState(0);
  // The review part lists its own entries; until it has read them the bin is not called empty.
  const [reviewEntries, setReviewEntries] = useState<number>();
  // The answers of this visit's restores and permanent deletes, each told on the line it was asked
  // on: the page's notices sit at its top, far above a long bin.
  const [outcomes, setOutcomes] = useState<readonly LineOutcome[]>([]);
  const loads = useLatestLoad();
  const line = useHeldLine();
  const listed = useMemo(() => withRestoreOutcomes(deleted, outcomes), [deleted, outcomes]);

  const load = useCallback(async () => {
    const isLatest = loads.begin();
    setLoading(true);
    // Each load also re-reads the review entries below.
    setVersion((current) => current + 1);
    const release = holdReads();
    try {
      const [recent, bin] = await Promise.all([listOperationLogs({ limit: RECENT_LOG_LIMIT }), recycleBinService.listRecentlyDeleted()]);
      if (!isLatest()) return;
      setLogs(recent);
      // Review entries go through the review lifecycle, listed by their own part below.
      setDeleted(bin.filter((entry) => entry.entityType !== "review"));
      setError(undefined);
    } catch (failure) {
      if (!isLatest()) return;
      setLogs([]);
      setDeleted([]);
      setError(failure instanceof Error ? failure.message : String(failure));
    } finally {
      release();
      if (isLatest()) setLoading(false);
    }
  }, [loads]);

  useEffect(() => {
    void load();
    const subscription = subscribeRefreshEvents((event) => {
      if (event.keys.some((key) => WATCHED.has(key))) void load();
    });
    return () => subscription.unsubscribe();
  }, [load]);

  const act = async (entry: DeletedEntitySummary, kind: "restore" | "permanentDelete", acted: HTMLElement | null) => {
    if (busy) return;
    const confirmed = await requestConfirmation({
      operation: kind === "restore" ? "restore" : "permanentDelete",
      target: { title: entry.title },
      summary: entry.summary || undefined,
      affectedItems: entry.knownImpactSummary.map((line, index) => ({ entityType: "impact", entityId: String(index), title: line })),
      warnings: [t(kind === "restore" ? "operationCenterRestoreWarning" : "operationCenterPermanentDeleteIrreversible")],
      canProceed: true,
      confirmLabel: t(kind === "restore" ? "operationCenterRestore" : "operationCenterPermanentDelete"),
    });
    if (!confirmed) return;
    line.hold(acted);
    setBusy(true);
    try {
      const target = { entityType: entry.entityType, entityId: entry.entityId, confirmedByUser: true, ...(entry.recycleEntryId ? { recycleEntryId: entry.recycleEntryId } : {}) };
      const index = listed.findIndex((shown) => recycleKey(shown) === recycleKey(entry));
      const feedback = await (kind === "restore" ? recycleBinService.restoreDeletedEntity(target) : recycleBinService.permanentlyDeleteEntity(target));
      setOutcomes((done) => [...done, { kind, entry, index: Math.max(0, index), feedback }]);
      const refused = lineRefusal(feedback, kind, t, { label: LABELS[kind], entity: { type: entry.entityType, id: entry.entityId, label: entry.title } });
      onFeedback(refused?.feedback ?? withEntryUnmarked(feedback, t));
    } finally {
      setBusy(false);
      await load();
      line.settle();
    }
  };

  return (
    <section className="settings-section operation-center page-card" data-testid="operation-center">
      <button type="button" className="route-group__toggle" aria-expanded={open} onClick={() => setOpen(!open)}>{open ? "▾" : "▸"} {t("operationCenter")}</button>
      {open && (
        <>
          <p>{t("operationCenterDescription")}</p>
          <button type="button" className="secondary-button" onClick={() => void load()}>{t("operationCenterRefresh")}</button>
          <h3 data-testid="operation-log-heading">操作日志</h3>
          {loading && logs.length === 0 ? <p>{t("operationCenterLoading")}</p>
            : error ? <PageLoadFailure title={t("operationCenterLoadFailed")} detail={error} onRetry={load} />
              : logs.length === 0 ? <p>{t("operationCenterNoLogs")}</p> : (
                <ul className="operation-log-list page-card-list" data-testid="operation-log-list">
                  {logs.map((log) => {
                    const status = String(log.status ?? "");
                    const risk = String(log.riskLevel ?? "");
                    return (
                      <li key={String(log.id)} className="operation-log-entry" data-testid="operation-log-entry">
                        <strong>{String(log.summary ?? "")}</strong> <span className="planning-pill">{STATUS_KEYS[status] ? t(STATUS_KEYS[status]!) : status}</span>
                        <p>{operationLogDetailLine(log)}</p>
                        <p className="operation-log-meta">
                          {[logTime(log.createdAt, language), String(log.operationType ?? ""), String(log.source ?? ""), RISK_KEYS[risk] ? t(RISK_KEYS[risk]!) : risk, `${t("operationCenterTarget")} ${targetLabel(log)}`].join(" · ")}
                        </p>
                      </li>
                    );
                  })}
                </ul>
              )}
          <h3>{t("operationCenterRecycleTitle")}</h3>
          {!loading && !error && listed.length === 0 && reviewEntries === 0 && <p data-testid="recycle-empty">{t("operationCenterNoDeleted")}</p>}
          <ul className="recycle-list page-card-list" data-testid="recycle-list">
            <WindowedList items={listed} itemKey={recycleKey} spacer="li" firstDraw={RECYCLE_FIRST_DRAW} renderItem={(entry) => {
              const actions = recycleActions(entry);
              const ended = ENDED_KEYS[entry.restoreStatus];
              const answer = outcomes.findLast((done) => recycleKey(done.entry) === recycleKey(entry));
              const refused = answer && lineRefusal(answer.feedback, answer.kind, t, { label: LABELS[answer.kind] });
              return (
                <li className="recycle-entry" data-testid="recycle-entry">
                  <strong>{entry.title}</strong> <span className="planning-pill">{entry.entityType}</span> <span>{logTime(entry.deletedAt, language)}</span>
                  <p>{t("operationCenterKnownImpact")}: {entry.knownImpactSummary.length > 0 ? entry.knownImpactSummary.join("; ") : t("operationCenterNoKnownImpact")}</p>
                  {ended ? <p data-testid="recycle-entry-ended" {...lineAnswer}>{t(ended)}</p>
                    : !entry.canRestore && <p>{t("operationCenterCannotRestore")}{entry.cannotRestoreReason ? `: ${entry.cannotRestoreReason}` : ""}</p>}
                  {refused && (
                    <p role="alert" data-testid="recycle-refused" {...lineAnswer}>{refused.said}</p>
                  )}
                  {actions.restoredElsewhere && <p data-testid="recycle-not-restorable-here">{t("operationCenterOutputNotRestorableHere")}</p>}
                  <div className="button-row">
                    {actions.restore && <button type="button" className="secondary-button" data-testid="recycle-restore" disabled={busy} onClick={(event) => void act(entry, "restore", event.currentTarget.closest("li"))}>{t("operationCenterRestore")}</button>}
                    {actions.permanentDelete && <button type="button" className="danger-button" data-testid="recycle-permanent-delete" disabled={busy} onClick={(event) => void act(entry, "permanentDelete", event.currentTarget.closest("li"))}>{t("operationCenterPermanentDelete")}</button>}
                  </div>
                </li>
              );
            }} />
          </ul>
          <ReviewRecycleEntries version={version} onFeedback={onFeedback} onListed={setReviewEntries} />
        </>
      )}
      {dialog}
    </section>
  );
}
