// The standard results of the conversation: each pending one can be edited, confirmed (one at a
// time, through the page service that owns its target) or dismissed.
import { useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { ThreadSnapshot, ThreadStandardResult } from "../../services/ai/conversationSnapshot";
import { parseDiscussion } from "../../services/ai/parseDraft";
import { isTerminal } from "../../services/ai/streamState";
import type { AiOperationsSlotProps } from "../aiPanel/slotContract";
import { labelText, type ThreadLabel } from "./labels";
import type { ThreadController } from "./threadController";
import { useReporter, useThread } from "./useThread";
import type { Row } from "../../data/row";

const STATE_LABEL: Record<string, ThreadLabel> = { CONFIRMED: "confirmed", DISMISSED: "dismissed", FAILED: "failed", STALE: "stale" };

const payloadOf = (result: ThreadStandardResult): Row =>
  result.visiblePayload && typeof result.visiblePayload === "object" && !Array.isArray(result.visiblePayload) ? (result.visiblePayload as Row) : {};

function titleOf(result: ThreadStandardResult): string {
  const title = payloadOf(result).title;
  return typeof title === "string" && title.trim() !== "" ? title : `${result.category} · ${result.action}`;
}

/** Text and number fields are edited in place; nested values are kept as they are. */
function PayloadEditor({ payload, onSave, onCancel }: { payload: Row; onSave: (next: Row) => void; onCancel: () => void }) {
  const { pick } = useI18n();
  const [draft, setDraft] = useState<Row>(payload);
  const editable = Object.keys(payload).filter((key) => typeof payload[key] === "string" || typeof payload[key] === "number");
  return (
    <form className="ai-result-editor" onSubmit={(event) => { event.preventDefault(); onSave(draft); }}>
      {editable.map((key) => (
        <label key={key}>
          <span>{key}</span>
          <input
            value={String(draft[key] ?? "")}
            onChange={(event) => setDraft({ ...draft, [key]: typeof payload[key] === "number" && event.target.value.trim() !== "" && Number.isFinite(Number(event.target.value)) ? Number(event.target.value) : event.target.value })}
          />
        </label>
      ))}
      <button type="submit">{labelText(pick, "save")}</button>
      <button type="button" onClick={onCancel}>{labelText(pick, "cancel")}</button>
    </form>
  );
}

function ResultItem({ result, busy, onConfirm, onDismiss, onEdit }: {
  result: ThreadStandardResult; busy: boolean; onConfirm: () => void; onDismiss: () => void; onEdit: (payload: Row) => Promise<boolean>;
}) {
  const { pick } = useI18n();
  const [editing, setEditing] = useState(false);
  const pending = result.state === "PENDING" && !result.authorizationId;
  const stateLabel = STATE_LABEL[result.state];
  const payload = payloadOf(result);
  return (
    <li className={`ai-result ai-result-${result.state.toLowerCase()}`} data-result-id={result.id}>
      <strong>{titleOf(result)}</strong>
      {stateLabel && <span className="ai-result-state">{labelText(pick, stateLabel)}</span>}
      {result.failureMessage && <p className="ai-result-failure">{result.failureMessage}</p>}
      {editing ? (
        <PayloadEditor payload={payload} onCancel={() => setEditing(false)} onSave={(next) => void onEdit(next).then((saved) => saved && setEditing(false))} />
      ) : (
        <dl className="ai-result-payload">
          {Object.entries(payload).filter(([, value]) => typeof value === "string" || typeof value === "number").map(([key, value]) => (
            <div key={key}><dt>{key}</dt><dd>{String(value)}</dd></div>
          ))}
        </dl>
      )}
      {pending && !editing && (
        <div className="ai-result-actions">
          <button type="button" onClick={onConfirm} disabled={busy}>{labelText(pick, "confirm")}</button>
          <button type="button" onClick={() => setEditing(true)} disabled={busy}>{labelText(pick, "edit")}</button>
          <button type="button" onClick={onDismiss} disabled={busy}>{labelText(pick, "dismiss")}</button>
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
      <button type="button" data-testid="ai-generate-draft" disabled={!ready || !view.snapshot?.effectiveAssistantMessageId} onClick={generate}>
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
  return (
    <section className="ai-operations" aria-label={labelText(pick, "resultsTitle")}>
      <ParseBar controller={controller} state={state} actions={actions} view={view} />
      <h3>{labelText(pick, "resultsTitle")}</h3>
      {results.length === 0 ? <p className="ai-operations-empty">{labelText(pick, "resultsEmpty")}</p> : (
        <ol className="ai-results">
          {results.map((result) => (
            <ResultItem
              key={result.id} result={result} busy={view.busy !== null}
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
