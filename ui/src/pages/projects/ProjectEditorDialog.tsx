// The project editor dialog: the form, with clearing and, for a stored project, its delete in the data-clearing footer.
import type { TextKey } from "../../i18n/types";
import { DataClearFooter } from "../../shell/DataClearFooter";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import { clearedProjectForm, PROJECT_PRIORITIES, PROJECT_STATUSES, type ProjectForm } from "./projectEditor";
import type { ProjectsPageState } from "./useProjectsPage";
import type { ProjectWrites } from "./useProjectWrites";

export function ProjectEditorDialog({ page, writes, editor }: { page: ProjectsPageState; writes: ProjectWrites; editor: NonNullable<ProjectsPageState["editor"]> }) {
  const { t, setEditor, saving } = page;
  const { save, remove } = writes;
  const field = (key: keyof ProjectForm, label: TextKey, multiline = false, placeholder?: TextKey) => (
    <label className="project-form__field">
      <span>{t(label)}</span>
      {multiline ? (
        <textarea data-testid={`project-form-${key}`} value={editor?.form[key] ?? ""} placeholder={placeholder ? t(placeholder) : undefined} onChange={(event) => setEditor((e) => e && { ...e, form: { ...e.form, [key]: event.target.value } })} />
      ) : (
        <input data-testid={`project-form-${key}`} value={editor?.form[key] ?? ""} onChange={(event) => setEditor((e) => e && { ...e, form: { ...e.form, [key]: event.target.value } })} />
      )}
    </label>
  );

  return (
    <PlanningDialog title={t(editor.id ? "editProject" : "createProject")} className="project-editor" testId="project-editor" onClose={() => setEditor(undefined)}>
      <form className="project-form" onSubmit={(event) => { event.preventDefault(); void save(); }}>
        {field("name", "name")}
        {field("description", "description", true)}
        {field("significance", "significance", true)}
        {field("objective", "objective", true)}
        {field("methodSummary", "methodSummary", true, "methodSummaryPlaceholder")}
        {field("expectedOutputs", "expectedOutputs", true, "expectedOutputsPlaceholder")}
        {field("keyQuestions", "keyQuestions", true, "oneQuestionPerLine")}
        <label className="project-form__field">
          <span>{t("priority")}</span>
          <select data-testid="project-form-priority" value={editor.form.priority} onChange={(event) => setEditor({ ...editor, form: { ...editor.form, priority: event.target.value } })}>
            {PROJECT_PRIORITIES.map((p) => <option key={p} value={p}>{t(p)}</option>)}
          </select>
        </label>
        <label className="project-form__field">
          <span>{t("stage")}</span>
          <select data-testid="project-form-status" value={editor.form.status} onChange={(event) => setEditor({ ...editor, form: { ...editor.form, status: event.target.value } })}>
            {PROJECT_STATUSES.map((s) => <option key={s} value={s}>{t(s)}</option>)}
          </select>
        </label>
        <label className="project-form__field">
          <span>{t("progress")}</span>
          <input type="number" min={0} max={100} data-testid="project-form-progress" value={editor.form.progress} onChange={(event) => setEditor({ ...editor, form: { ...editor.form, progress: event.target.value } })} />
        </label>
        <DialogFailure text={editor.error} testId="project-editor-error" />
        <DataClearFooter
          contextKey={editor.id ?? "new"} testId="project" label={t("dataClearing")} clearLabel={t("clear")}
          onClear={() => setEditor({ ...editor, form: clearedProjectForm(editor.form) })}
          {...(editor.id ? { deleteLabel: t("delete"), onDelete: () => void remove() } : {})}
        >
          <button type="submit" className="primary-button" data-testid="project-form-save" disabled={saving || !editor.form.name.trim()}>{t("save")}</button>
          <button type="button" className="secondary-button" onClick={() => setEditor(undefined)}>{t("cancel")}</button>
        </DataClearFooter>
      </form>
    </PlanningDialog>
  );
}
