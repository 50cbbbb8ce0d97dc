// The standard results of the conversation: each pending one can be edited, confirmed (one at a
// time, through the page service that owns its target) or dismissed.
import { useEffect, useState, type ReactNode } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { ThreadSnapshot, ThreadStandardResult } from "../../services/ai/conversationSnapshot";
import { parseDiscussion } from "../../services/ai/parseDraft";
import { isTerminal } from "../../services/ai/streamState";
import type { AiOperationsSlotProps } from "../aiPanel/slotContract";
import { labelText, type ThreadLabel } from "./labels";
import { actionLabel, fieldLabel, inFieldOrder, kindLabel, objectTypeOf, resultTarget } from "./resultLabels";
import type { ThreadController } from "./threadController";
import { useReporter, useThread } from "./useThread";
import type { Row } from "../../data/row";
import { useLatestLoad } from "../useLatestLoad";

const STATE_LABEL: Record<string, ThreadLabel> = { CONFIRMED: "confirmed", DISMISSED: "dismissed", FAILED: "failed", STALE: "stale" };
const STATE_BADGE: Record<string, string> = { CONFIRMED: "page-badge--success", DISMISSED: "", FAILED: "page-badge--danger", STALE: "page-badge--warning" };

const payloadOf = (result: ThreadStandardResult): Row =>
  result.visiblePayload && typeof result.visiblePayload === "object" && !Array.isArray(result.visiblePayload) ? (result.visiblePayload as Row) : {};

// The store keeps a payload's keys sorted; the card shows them as the pages do, the title first.
const shownFields = (payload: Row) =>
  inFieldOrder(Object.entries(payload).filter((entry): entry is [string, string | number] => typeof entry[1] === "string" || typeof entry[1] === "number"));

/**
 * The titles of the records the suggestions change, by object type and id, as last read (null when
 * they could not be read), and whether a read for the suggestions shown now is still under way.
 */
interface RecordTitles { titles: ReadonlyMap<string, string> | null; reading: boolean }
const titleKey = (type: string, id: string) => `${type}:${id}`;

function useRecordTitles(controller: ThreadController, results: readonly ThreadStandardResult[]): RecordTitles {
  const [read, setRead] = useState<{ key: string; titles: ReadonlyMap<string, string> | null } | null>(null);
  const loads = useLatestLoad();
  const projects = [...new Set(results.map(resultTarget).filter((target) => target.entityId && target.projectId).map((target) => target.projectId))].sort();
  // Read again when a suggestion comes or is decided: a confirmed change may have renamed its record.
  const key = `${projects.join("\n")}|${results.map((result) => `${result.id}:${result.state}`).join(",")}`;
  useEffect(() => {
    const isLatest = loads.begin();
    void Promise.all(projects.map((projectId) => controller.projectObjects(projectId))).then((lists) => {
      if (!isLatest()) return;
      const titles = lists.some((list) => list === null) ? null : new Map(lists.flatMap((list) => list!.map((object) => [titleKey(object.type, object.id), object.label] as const)));
      setRead({ key, titles });
    });
    // The key stands for the projects and suggestions read.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [controller, key, loads]);
  // Until the read for these suggestions lands, the last one still names the records it knew.
  return { titles: read?.titles ?? null, reading: read?.key !== key };
}

/** The record an update or deletion names, as known now: its title, or why there is none (yet). */
type RecordName = { title: string } | { missing: "recordReading" | "recordUnreadable" | "recordMissing" };

function recordName(entityId: string, module: string, { titles, reading }: RecordTitles): RecordName {
  const title = titles?.get(titleKey(objectTypeOf(module), entityId));
  if (title !== undefined) return { title };
  return { missing: reading ? "recordReading" : titles === null ? "recordUnreadable" : "recordMissing" };
}

/** What the suggestion does to which record: the kind, and the record's title (a new record's own title). */
function TargetLine({ result, record }: { result: ThreadStandardResult; record: RecordName | null }) {
  const { pick } = useI18n();
  const target = resultTarget(result);
  const stateLabel = STATE_LABEL[result.state];
  let name: ReactNode = null;
  if (record) {
    if ("title" in record) name = <strong className="ai-result__record">{record.title}</strong>;
    else if (record.missing === "recordReading") name = <span className="ai-result__reading" role="status">{labelText(pick, record.missing)}</span>;
    else name = <span className="ai-result__missing" title={target.entityId}>{labelText(pick, record.missing)}</span>;
  } else {
    const title = payloadOf(result).title;
    if (typeof title === "string" && title.trim() !== "") name = <strong className="ai-result__record">{title}</strong>;
  }
  return (
    <div className="ai-result__head">
      <span className={`page-badge ${result.action === "DELETE_SUGGESTION" ? "page-badge--warning" : "page-badge--info"} ai-result__kind`}>
        {actionLabel(pick, result.action)} · {kindLabel(pick, target.module)}
      </span>
      {name}
      {stateLabel && <span className={`page-badge ${STATE_BADGE[result.state] ?? ""} ai-result-state`}>{labelText(pick, stateLabel)}</span>}
    </div>
  );
}

/** Text and number fields are edited in place; nested values are kept as they are. */
function PayloadEditor({ payload, onSave, onCancel }: { payload: Row; onSave: (next: Row) => void; onCancel: () => void }) {
  const { pick } = useI18n();
  const [draft, setDraft] = useState<Row>(payload);
  return (
    <form className="ai-result-editor" onSubmit={(event) => { event.preventDefault(); onSave(draft); }}>
      {shownFields(payload).map(([key, value]) => (
        <label key={key} className="form-field" data-field={key}>
          <span>{fieldLabel(pick, key)}</span>
          <input
            value={String(draft[key] ?? "")}
            onChange={(event) => setDraft({ ...draft, [key]: typeof value === "number" && event.target.value.trim() !== "" && Number.isFinite(Number(event.target.value)) ? Number(event.target.value) : event.target.value })}
          />
        </label>
      ))}
      <div className="ai-result-actions">
        <button type="submit" className="primary-button">{labelText(pick, "save")}</button>
        <button type="button" className="secondary-button" onClick={onCancel}>{labelText(pick, "cancel")}</button>
      </div>
    </form>
  );
}

function ResultItem({ result, titles, busy, onConfirm, onDismiss, onEdit }: {
  result: ThreadStandardResult; titles: RecordTitles; busy: boolean; onConfirm: () => void; onDismiss: () => void; onEdit: (payload: Row) => Promise<boolean>;
}) {
  const { pick } = useI18n();
  const [editing, setEditing] = useState(false);
  const pending = result.state === "PENDING" && !result.authorizationId;
  const { entityId, module } = resultTarget(result);
  const record = entityId ? recordName(entityId, module, titles) : null;
  // Confirmed only once the card names its record (or says it could not); the service checks the target itself.
  const waiting = !!record && "missing" in record && record.missing === "recordReading";
  const payload = payloadOf(result);
  return (
    <li className={`ai-result ai-result-${result.state.toLowerCase()}`} data-result-id={result.id}>
      <TargetLine result={result} record={record} />
      {result.failureMessage && <p className="ai-result-failure">{result.failureMessage}</p>}
      {editing ? (
        <PayloadEditor payload={payload} onCancel={() => setEditing(false)} onSave={(next) => void onEdit(next).then((saved) => saved && setEditing(false))} />
      ) : (
        <dl className="page-dl ai-result-payload">
          {shownFields(payload).map(([key, value]) => (
            <div key={key} data-field={key}><dt>{fieldLabel(pick, key)}</dt><dd>{String(value)}</dd></div>
          ))}
        </dl>
      )}
      {pending && !editing && (
        <div className="ai-result-actions">
          <button type="button" className="primary-button" onClick={onConfirm} disabled={busy || waiting}>{labelText(pick, "confirm")}</button>
          <button type="button" className="secondary-button" onClick={() => setEditing(true)} disabled={busy}>{labelText(pick, "edit")}</button>
          <button type="button" className="secondary-button" onClick={onDismiss} disabled={busy}>{labelText(pick, "dismiss")}</button>
        </div>
      )}
    </li>
  );
}

/** Whether a parse call already ran on this message (the button then offers to parse again). */
function parsedBefore(snapshot: ThreadSnapshot, triggerId: string): boolean {
  return snapshot.attempts.some((attempt) => attempt.triggerMessageId === triggerId && Array.isArray(attempt.contextSourceRefs) &&
    (attempt.contextSourceRefs as Row[]).some((ref) => ref?.field === "constraintDescriptor" && ref.constraintCategory === "PARSE_DRAFT"));
}

/** The parse and generate-then-parse buttons with the reason they cannot run now, if any. */
function ParseBar({ controller, state, actions, view }: AiOperationsSlotProps & { controller: ThreadController; view: ReturnType<typeof useThread> }) {
  const { t } = useI18n();
  const report = useReporter(actions);
  const [generating, setGenerating] = useState(false);
  const trigger = view.snapshot ? parseDiscussion(view.snapshot)?.trigger : undefined;
  const parsing = view.busy === "parsing";
  const answering = view.busy === "sending" || (view.live !== null && !isTerminal(view.live.phase));
  const hint = !state.projectId ? t("aiDraftSelectProject") : answering ? t("aiDraftWaitForResponse") : !trigger ? t("aiDraftNoResponse") : null;
  const ready = !hint && !!trigger && state.providerBoundary === "eligible" && view.busy === null;
  const label = parsing && !generating ? t("aiDraftParsing") : view.snapshot && trigger && parsedBefore(view.snapshot, trigger.id) ? t("aiDraftReparse") : t("aiDraftParse");
  const generate = () => {
    setGenerating(true);
    void controller.parse(state, actions, report, true).finally(() => setGenerating(false));
  };
  return (
    <div className="ai-operations-parse">
      <button type="button" className="primary-button" data-testid="ai-parse-draft" disabled={!ready} onClick={() => void controller.parse(state, actions, report)}>
        {label}
      </button>
      <button type="button" className="secondary-button" data-testid="ai-generate-draft" disabled={!ready || !view.snapshot?.effectiveAssistantMessageId} onClick={generate}>
        {generating ? t("aiDraftGeneratingAndParsing") : t("aiDraftGenerateAndParse")}
      </button>
      {hint && <span className="ai-operations-parse-hint">{hint}</span>}
    </div>
  );
}

export function OperationsView({ controller, state, actions }: AiOperationsSlotProps & { controller: ThreadController }) {
  const { pick } = useI18n();
  const view = useThread(controller, state.conversationId);
  const report = useReporter(actions);
  // The store lists them batch by batch, oldest first, each batch in its own order.
  const results = view.snapshot?.standardResults ?? [];
  const titles = useRecordTitles(controller, results);
  return (
    <section className="ai-operations" aria-label={labelText(pick, "resultsTitle")}>
      <ParseBar controller={controller} state={state} actions={actions} view={view} />
      <h3>{labelText(pick, "resultsTitle")}</h3>
      {results.length === 0 ? <p className="ai-operations-empty">{labelText(pick, "resultsEmpty")}</p> : (
        <ol className="ai-results">
          {results.map((result) => (
            <ResultItem
              key={result.id} result={result} titles={titles} busy={view.busy !== null}
              onConfirm={() => void controller.confirmResult(result, actions, report)}
              onDismiss={() => void controller.dismissResult(result, actions, report)}
              onEdit={(payload) => controller.editResult(result, payload, actions, report)}
            />
          ))}
        </ol>
      )}
    </section>
  );
}
