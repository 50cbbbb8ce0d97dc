// Progress checkpoints of one route or task inside its editor: the list with status buttons, the
// create/edit form, and the confirmed delete.
import { useCallback, useEffect, useRef, useState } from "react";
import { nowIso } from "../../data/clock";
import type { PlanningRecord } from "../../data/planning/envelope";
import { newRefreshEventId, publishRefreshEvent } from "../../data/refreshEvents";
import { formatDate } from "../../i18n/dates";
import { useI18n } from "../../i18n/I18nProvider";
import type { Language, TextKey } from "../../i18n/types";
import { changingOwn, closingOwn, type Turn } from "../../shell/currentRecord";
import type { OperationPreview } from "../../shell/operationConfirmation";
import { useLatestLoad } from "../../shell/useLatestLoad";
import { planningService } from "../../services/planningFacade";
import type { PlanningWriteResult } from "../../services/planningService";
import { dayNumber } from "../../services/planningDates";
import { CHECKPOINT_STATUSES, type CheckpointStatus } from "../../services/planningSummaries";
import { clipCheckpointDescription } from "../routes/routesModel";
import { DialogFailure } from "./DialogFailure";
import { writeDeleteAuditTrail } from "./deleteAuditTrail";
import { namedUnlessOpen } from "./dialogAnswers";
import { cancelledFeedback, reportFailure, reportRefusal, reportWrite, runWrite, withOutcomeTexts } from "./writeReport";

export type CheckpointOwner = "route" | "task";

/** `error`: why the last save failed, in words. */
interface Form { id?: string; title: string; status: CheckpointStatus; description: string; acceptanceCriteria: string; dueDate: string; feedback: string; error?: string }
const emptyForm = (): Form => ({ title: "", status: "planned", description: "", acceptanceCriteria: "", dueDate: "", feedback: "" });
const OPTIONAL_FIELDS = ["description", "acceptanceCriteria", "dueDate", "feedback"] as const;
const TYPED_FIELDS = ["title", "status", ...OPTIONAL_FIELDS] as const;
/** Optional fields with content are shown at once, so nothing stored is hidden behind the toggle. */
const hasOptionalContent = (form: Form): boolean => OPTIONAL_FIELDS.some((key) => form[key].trim() !== "");

/** A due day as the local calendar day (a bare "YYYY-MM-DD" would otherwise be read as UTC midnight). */
function localeDueDate(value: string, language: Language): string {
  const day = value.slice(0, 10);
  return formatDate(dayNumber(day) !== undefined ? day : value, language) ?? value;
}

const KEYS = {
  route: {
    title: "routeCheckpoint", status: "routeCheckpointStatus", more: "routeCheckpointMoreFields", collapse: "routeCheckpointCollapseFields",
    deleted: "routeCheckpointDeleted", deleteSkipped: "routeCheckpointDeleteSkipped", deleteDescription: undefined, create: "createRouteCheckpoint", edit: "editRouteCheckpoint", save: "saveRouteCheckpoint", fieldTitle: "routeCheckpointTitle",
    required: "routeCheckpointTitleRequired", due: "routeCheckpointDueDate", description: "routeCheckpointDescription", acceptance: "routeCheckpointAcceptanceCriteria",
    feedback: "routeCheckpointFeedback", loading: "routeCheckpointLoading", empty: "routeCheckpointListEmpty", created: "routeCheckpointCreated", updated: "routeCheckpointUpdated",
    statusUpdated: "routeCheckpointStatusUpdated", skipped: "routeCheckpointSaveSkipped", gone: "routeCheckpointSaveGone", ownerGone: "routeSaveGone", remove: "deleteRouteCheckpoint", confirm: "confirmDeleteRouteCheckpoint",
    cancelled: "routeCheckpointDeleteCancelled", notRestorable: "routeCheckpointDeleteNotRestorable", extraWarning: "routeCheckpointDeleteAbandonHint",
    trailNotSaved: "routeCheckpointDeleteTrailNotSaved",
    statuses: { completed: "routeCheckpointCompleted", active: "routeCheckpointActive", blocked: "routeCheckpointBlocked", abandoned: "routeCheckpointAbandoned", planned: "routeCheckpointPlanned" },
  },
  task: {
    title: "taskCheckpoints", status: "taskCheckpointStatus", more: "taskCheckpointMoreFields", collapse: "taskCheckpointCollapseFields",
    deleted: "taskCheckpointDeleted", deleteSkipped: "taskCheckpointDeleteSkipped", deleteDescription: "taskCheckpointDeleteDescription", create: "createTaskCheckpoint", edit: "editTaskCheckpoint", save: "saveTaskCheckpoint", fieldTitle: "taskCheckpointTitle",
    required: "taskCheckpointTitleRequired", due: "taskCheckpointDueDate", description: "taskCheckpointDescription", acceptance: "taskCheckpointAcceptanceCriteria",
    feedback: "taskCheckpointFeedback", loading: "taskCheckpointLoading", empty: "taskCheckpointListEmpty", created: "taskCheckpointCreated", updated: "taskCheckpointUpdated",
    statusUpdated: "taskCheckpointStatusUpdated", skipped: "taskCheckpointSaveSkipped", gone: "taskCheckpointSaveGone", ownerGone: "taskSaveGone", remove: "deleteTaskCheckpoint", confirm: "confirmDeleteTaskCheckpoint",
    cancelled: "taskCheckpointDeleteCancelled", notRestorable: "taskCheckpointDeleteNotRestorable", extraWarning: "taskCheckpointDeleteRelatedRecordsWarning",
    trailNotSaved: "taskCheckpointDeleteTrailNotSaved",
    statuses: { completed: "taskCheckpointCompleted", active: "taskCheckpointActive", blocked: "taskCheckpointBlocked", abandoned: "taskCheckpointAbandoned", planned: "taskCheckpointPlanned" },
  },
} as const satisfies Record<CheckpointOwner, Record<string, unknown>>;

const formOf = (c: PlanningRecord): Form => ({
  id: c.id, title: String(c.title ?? ""), status: (c.status as CheckpointStatus) ?? "planned", description: String(c.description ?? ""),
  acceptanceCriteria: String(c.acceptanceCriteria ?? ""), dueDate: String(c.dueDate ?? ""), feedback: String(c.feedback ?? ""),
});

/**
 * `onDraft`: whether the form holds text the person typed (it differs from what it opened with), so
 * that the dialog around it is not closed with it. `locked`: the owner's own delete is running; its
 * landing closes the dialog, so no checkpoint is opened, typed or written meanwhile.
 */
export function CheckpointSection({ owner, ownerId, ownerTitle, page, projectId, requestConfirmation, onChanged, onDraft, locked = false }: {
  owner: CheckpointOwner; ownerId: string; ownerTitle: string; page: string; projectId?: string;
  requestConfirmation: (preview: OperationPreview) => Promise<boolean>; onChanged?: () => void; onDraft?: (holding: boolean) => void; locked?: boolean;
}) {
  const { t, language } = useI18n();
  const keys = KEYS[owner];
  const [list, setList] = useState<PlanningRecord[]>();
  // `turn`: the form's opening, so that a late answer acts only on the form it came from; `opened`: the form as it opened.
  const [form, setForm] = useState<Form & { opened: Form; turn: Turn }>();
  const shown = useRef(form);
  shown.current = form;
  const holding = !!form && TYPED_FIELDS.some((key) => form[key] !== form.opened[key]);
  const draftSaid = useRef(onDraft);
  draftSaid.current = onDraft;
  useEffect(() => {
    draftSaid.current?.(holding);
  }, [holding]);
  const forms = useLatestLoad();
  const [titleError, setTitleError] = useState(false);
  const [moreOpen, setMoreOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const operationPrefix = owner === "route" ? "RouteCheckpoint" : "TaskCheckpoint";

  const reload = useCallback(async () => {
    try {
      setList(owner === "route" ? await planningService.queryRouteCheckpointsByRouteNode(ownerId) : await planningService.queryTaskCheckpointsByTask(ownerId));
    } catch (error) {
      reportFailure(error, owner === "route" ? "planning.queryRouteCheckpoints" : "planning.queryTaskCheckpointsByTask", page, projectId);
      setList([]);
    }
  }, [owner, ownerId, page, projectId]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const openForm = (next: Form) => {
    setTitleError(false);
    setMoreOpen(hasOptionalContent(next));
    setForm({ ...next, opened: next, turn: forms.begin() });
  };

  const update = (id: string, patch: Record<string, unknown>) =>
    owner === "route" ? planningService.updateRouteCheckpoint(id, patch) : planningService.updateTaskCheckpoint(id, patch);

  const setStatus = async (checkpoint: PlanningRecord, status: CheckpointStatus) => {
    setBusy(true);
    const result = await runWrite(`planning.update${operationPrefix}`, page, projectId, () => update(checkpoint.id, { status }), {
      success: t(keys.statusUpdated), skipped: t(keys.skipped),
    }, { t, goneSaid: t(keys.gone) });
    setBusy(false);
    if (result?.data) {
      await reload();
      onChanged?.();
    }
  };

  const save = async () => {
    if (!form) return;
    if (!form.title.trim()) {
      setTitleError(true);
      return;
    }
    const fields: Record<string, unknown> = { title: form.title.trim(), status: form.status };
    // Optional texts go trimmed, and absent when blank (which also clears them on an edit).
    for (const key of OPTIONAL_FIELDS) fields[key] = form[key].trim() || undefined;
    const operation = `planning.${form.id ? "update" : "create"}${operationPrefix}`;
    const own = form.turn;
    setBusy(true);
    setForm((f) => f && { ...f, error: undefined });
    const result: PlanningWriteResult | undefined = await runWrite(operation, page, projectId, () =>
      form.id ? update(form.id, fields)
        : owner === "route" ? planningService.createRouteCheckpoint({ ...fields, routeNodeId: ownerId, orderIndex: list?.length ?? 0 })
          : planningService.createTaskCheckpoint({ ...fields, taskId: ownerId, orderIndex: list?.length ?? 0 }),
      { success: t(form.id ? keys.updated : keys.created), skipped: t(keys.skipped) },
      // A new checkpoint finds its task or route gone; an edited one, itself.
      { t, goneSaid: t(form.id ? keys.gone : keys.ownerGone), onRefused: (text) => setForm(changingOwn(own, (open) => ({ ...open, error: text }))) });
    setBusy(false);
    if (result?.data) {
      setForm(closingOwn(own));
      await reload();
      onChanged?.();
    } else if (result && form.id) {
      // Nothing to update: the checkpoint was deleted meanwhile; the form keeps what was typed and says so.
      setForm(changingOwn(own, (open) => ({ ...open, error: t(keys.gone) })));
    }
  };

  const remove = async () => {
    if (!form?.id) return;
    const checkpoint = list?.find((c) => c.id === form.id);
    const statusLabel = t(keys.statuses[(checkpoint?.status as CheckpointStatus) ?? "planned"] as TextKey);
    const impacts = owner === "route"
      ? (["routeCheckpointDeleteImpactProgress", "routeCheckpointDeleteImpactCurrent", "routeCheckpointDeleteImpactFeedback"] as TextKey[]).map((key) => ({ title: t(key), severity: "warning" }))
      : [{ title: `${t("taskCheckpointDeleteImpactTask")}: ${ownerTitle}`, severity: "info" }, { title: `${t("taskCheckpointDeleteImpactStatus")}: ${statusLabel}`, severity: "warning" }];
    const confirmed = await requestConfirmation({
      operation: "delete", target: { title: form.title }, summary: t(keys.confirm as TextKey), affectedEntityCount: impacts.length,
      affectedItems: impacts.map((impact, index) => ({ entityType: "impact", entityId: String(index), ...impact })),
      warnings: [t(keys.notRestorable as TextKey), t(keys.extraWarning as TextKey)], canProceed: true,
    });
    const operation = `planning.delete${operationPrefix}`;
    if (!confirmed) {
      reportWrite(cancelledFeedback(operation, t(keys.cancelled as TextKey)), page, projectId);
      return;
    }
    const own = form.turn;
    setForm(changingOwn(own, (open) => ({ ...open, error: undefined })));
    try {
      const result = owner === "route" ? await planningService.deleteRouteCheckpoint(form.id) : await planningService.deleteTaskCheckpoint(form.id);
      let feedback = withOutcomeTexts(result.feedback, {
        success: t(keys.deleted), skipped: t(keys.deleteSkipped), notes: owner === "route" ? [t(keys.notRestorable)] : [],
      });
      if (result.data) {
        feedback = await writeDeleteAuditTrail(feedback, {
          entityType: owner === "route" ? "routeCheckpoint" : "taskCheckpoint", entityId: form.id, title: form.title, summary: t(keys.remove as TextKey),
          description: form.description, riskLevel: "high", impactSummary: impacts.map((i) => i.title), notRestorableText: t(keys.notRestorable as TextKey),
          trailNotSaved: t(keys.trailNotSaved as TextKey),
        }, t);
        // The route's progress figures on the project pages change with it.
        if (owner === "route") {
          publishRefreshEvent({
            id: newRefreshEventId(), keys: ["project.changed"], affectedEntities: [], affectedScopes: [], source: "service.write", operation: feedback.operation,
            writeFeedbackStatus: feedback.status, warnings: [], errors: [], skipped: [], createdAt: nowIso(),
          });
        }
        setForm(closingOwn(own));
        await reload();
        onChanged?.();
      }
      reportWrite(feedback, page, projectId);
    } catch (error) {
      // Refused: the form it was asked from stays open and says why; left, the feedback names the checkpoint.
      const text = reportRefusal(error, operation, page, projectId, t, { act: "delete", said: namedUnlessOpen(t, shown.current?.turn === own, form.title) });
      setForm(changingOwn(own, (open) => ({ ...open, error: text })));
    }
  };

  const input = (key: keyof Form, label: TextKey, multiline = false, type = "text") => (
    <label className="planning-field">
      <span>{t(label)}</span>
      {multiline ? (
        <textarea disabled={locked} data-testid={`checkpoint-form-${key}`} value={String(form?.[key] ?? "")} onChange={(event) => setForm((f) => f && { ...f, [key]: event.target.value })} />
      ) : (
        <input type={type} disabled={locked} data-testid={`checkpoint-form-${key}`} value={String(form?.[key] ?? "")} onChange={(event) => setForm((f) => f && { ...f, [key]: event.target.value })} />
      )}
    </label>
  );

  return (
    <section className="checkpoint-section" data-testid="checkpoint-section">
      <header className="routes-panel__header">
        <h3>{t(keys.title as TextKey)}</h3>
        <button type="button" className="secondary-button" disabled={locked} data-testid="checkpoint-create" onClick={() => openForm(emptyForm())}>{t(keys.create as TextKey)}</button>
      </header>
      {list === undefined ? <p>{t(keys.loading as TextKey)}</p> : list.length === 0 ? <p>{t(keys.empty as TextKey)}</p> : (
        <ul className="checkpoint-list">
          {list.map((c) => (
            <li key={c.id} className="checkpoint-item" data-testid="checkpoint-item">
              <strong>{String(c.title ?? "")}</strong>
              <div className="checkpoint-item__statuses">
                {CHECKPOINT_STATUSES.map((status) => (
                  <button key={status} type="button" aria-pressed={c.status === status} disabled={busy || locked} data-testid={`checkpoint-status-${status}`} onClick={() => c.status !== status && void setStatus(c, status)}>
                    {t(keys.statuses[status] as TextKey)}
                  </button>
                ))}
                <button type="button" disabled={locked} data-testid="checkpoint-edit" onClick={() => openForm(formOf(c))}>{t("edit")}</button>
              </div>
              {typeof c.dueDate === "string" && c.dueDate.trim() !== "" && (
                <p>{owner === "route" ? `${t("routeCheckpointDueDateLabel")}: ${localeDueDate(c.dueDate, language)}` : c.dueDate}</p>
              )}
              {typeof c.description === "string" && c.description.trim() !== "" && (
                <p>{owner === "route" ? `${t("routeCheckpointDescriptionLabel")}: ${clipCheckpointDescription(c.description, 72, "…", true)}` : clipCheckpointDescription(c.description, 80, "...", false)}</p>
              )}
            </li>
          ))}
        </ul>
      )}
      {form && (
        <div className="checkpoint-form" data-testid="checkpoint-form">
          <h4>{t((form.id ? keys.edit : keys.create) as TextKey)}</h4>
          {input("title", keys.fieldTitle as TextKey)}
          {titleError && <p className="planning-error">{t(keys.required as TextKey)}</p>}
          <label className="planning-field">
            <span>{t(keys.status)}</span>
            <select value={form.status} disabled={locked} data-testid="checkpoint-form-status" onChange={(event) => setForm({ ...form, status: event.target.value as CheckpointStatus })}>
              {CHECKPOINT_STATUSES.map((s) => <option key={s} value={s}>{t(keys.statuses[s] as TextKey)}</option>)}
            </select>
          </label>
          <button type="button" className="secondary-button" aria-expanded={moreOpen} data-testid="checkpoint-more-fields" onClick={() => setMoreOpen((open) => !open)}>
            {t(moreOpen ? keys.collapse : keys.more)}
          </button>
          {moreOpen && (
            <>
              {input("description", keys.description as TextKey, true)}
              {input("acceptanceCriteria", keys.acceptance as TextKey, true)}
              {input("dueDate", keys.due as TextKey, false, "date")}
              {input("feedback", keys.feedback as TextKey, true)}
            </>
          )}
          <DialogFailure text={form.error} testId="checkpoint-form-error" />
          <div className="button-row">
            <button type="button" className="primary-button" disabled={busy || locked} data-testid="checkpoint-form-save" onClick={() => void save()}>{t(keys.save as TextKey)}</button>
            <button type="button" className="secondary-button" onClick={() => setForm(undefined)}>{t("cancel")}</button>
          </div>
          {form.id && (
            <div className="planning-danger-zone">
              <h5>{t("dangerZone")}</h5>
              {keys.deleteDescription && <p>{t(keys.deleteDescription)}</p>}
              <button type="button" className="danger-button" disabled={locked} data-testid="checkpoint-delete" onClick={() => void remove()}>{t(keys.remove as TextKey)}</button>
            </div>
          )}
        </div>
      )}
    </section>
  );
}
