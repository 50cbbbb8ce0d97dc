// The task editor dialog: the form, the task's checkpoints once it is saved, and its delete.
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import type { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { CheckpointSection } from "../planning-kit/CheckpointSection";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import { PAGE, STATUS_LABEL, STATUSES, type TaskForm } from "./taskLabels";
import type { TasksData } from "./useTasksData";
import type { TaskEditor } from "./useTaskEditor";

interface TaskEditorDialogProps {
  data: TasksData;
  taskEditor: TaskEditor;
  editor: NonNullable<TaskEditor["editor"]>;
  requestConfirmation: ReturnType<typeof useOperationConfirmation>["requestConfirmation"];
}

export function TaskEditorDialog({ data, taskEditor, editor, requestConfirmation }: TaskEditorDialogProps) {
  const { t } = useI18n();
  const { model, load } = data;
  const { setEditor, saving, setForm, save, remove } = taskEditor;

  const field = (key: keyof TaskForm, label: TextKey, type: "text" | "date" | "area" = "text") => (
    <label className="planning-field">
      <span>{t(label)}</span>
      {type === "area"
        ? <textarea data-testid={`task-form-${key}`} value={String(editor?.form[key] ?? "")} onChange={(event) => setForm({ [key]: event.target.value })} />
        : <input type={type} data-testid={`task-form-${key}`} value={String(editor?.form[key] ?? "")} onChange={(event) => setForm({ [key]: event.target.value })} />}
    </label>
  );

  return (
    <PlanningDialog title={t(editor.id ? "editTask" : "createTask")} className="task-editor" testId="task-editor" onClose={() => setEditor(undefined)}>
      <form className="task-form" onSubmit={(event) => { event.preventDefault(); void save(); }}>
        {field("title", "title")}
        {field("description", "description", "area")}
        <label className="planning-field"><span>{t("currentProject")}</span>
          <select value={editor.form.projectId} onChange={(event) => setForm({ projectId: event.target.value, routeNodeId: "" })}>
            {model?.projects.map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
          </select>
        </label>
        <label className="planning-field"><span>{t("relatedRoute")}</span>
          <select value={editor.form.routeNodeId} onChange={(event) => setForm({ routeNodeId: event.target.value })}>
            <option value="">{t("unlinkedRoute")}</option>
            {model?.routeNodes.filter((r) => r.projectId === editor.form.projectId).map((r) => <option key={r.id} value={r.id}>{r.title}</option>)}
          </select>
        </label>
        <label className="planning-field"><span>{t("status")}</span>
          <select data-testid="task-form-status" value={editor.form.status} onChange={(event) => setForm({ status: event.target.value })}>
            {STATUSES.map((s) => <option key={s} value={s}>{t(STATUS_LABEL[s] ?? "planned")}</option>)}
          </select>
        </label>
        <label className="planning-field"><span>{t("priority")}</span>
          <select value={editor.form.priority} onChange={(event) => setForm({ priority: event.target.value })}>
            {(["high", "medium", "low"] as const).map((p) => <option key={p} value={p}>{t(p)}</option>)}
          </select>
        </label>
        {field("startDate", "startDate", "date")}
        {field("endDate", "endDate", "date")}
        {editor.form.status === "done" && field("resultNote", "taskCompletionNote", "area")}
        <details>
          <summary>{t("moreTaskFields")}</summary>
          {field("timeLabel", "timeLabel")}
          {field("acceptanceCriteria", "taskAcceptanceCriteria", "area")}
        </details>
        <label className="planning-field--inline"><input type="checkbox" checked={editor.form.taskType === "idea"} onChange={(event) => setForm({ taskType: event.target.checked ? "idea" : "analysis" })} />{t("markAsTaskIdea")}</label>
        <label className="planning-field--inline"><input type="checkbox" data-testid="task-form-trace" checked={editor.form.researchTraceDisplayChecked} onChange={(event) => setForm({ researchTraceDisplayChecked: event.target.checked })} />{t("showInResearchTrace")}</label>
        <DialogFailure text={editor.error} testId="task-editor-error" />
        {editor.kept && <p className="planning-note" role="status" data-testid="task-editor-kept">{t("taskSavedCheckpointKept")}</p>}
        <div className="button-row">
          <button type="submit" className="primary-button" data-testid="task-form-save" disabled={saving || !editor.form.title.trim()}>{t("save")}</button>
          <button type="button" className="secondary-button" onClick={() => setEditor(undefined)}>{t("cancel")}</button>
          <button type="button" className="secondary-button" onClick={() => setForm({ title: "", description: "", timeLabel: "", startDate: "", endDate: "", acceptanceCriteria: "", resultNote: "", researchTraceDisplayChecked: false })}>{t("dataClearing")}</button>
        </div>
      </form>
      {editor.id ? (
        <CheckpointSection owner="task" ownerId={editor.id} ownerTitle={editor.form.title} page={PAGE} projectId={editor.form.projectId} requestConfirmation={requestConfirmation} onChanged={() => void load()} locked={!!editor.deleting}
          onDraft={(draft) => setEditor((e) => (e && e.turn === editor.turn && e.draft !== draft ? { ...e, draft, ...(draft ? {} : { kept: undefined }) } : e))} />
      ) : <p>{t("taskCheckpointCreateHintAfterTaskSave")}</p>}
      {editor.id && (
        <div className="planning-danger-zone">
          <h4>{t("dangerZone")}</h4>
          <button type="button" className="danger-button" data-testid="task-delete" onClick={() => void remove()}>{t("deleteTask")}</button>
        </div>
      )}
    </PlanningDialog>
  );
}
