// The route editor dialog: the form with its data-clearing footer (clear, and delete for a stored route) and the route's checkpoints once it is saved.
import { DataClearFooter } from "../../shell/DataClearFooter";
import { CheckpointSection } from "../planning-kit/CheckpointSection";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import type { RouteForm } from "./routesModel";
import { PAGE, FORM_STATUSES, type RoutesPageState } from "./useRoutesPage";
import type { RouteEditor } from "./useRouteEditor";

export function RouteEditorDialog({ page, routeEditor, editor }: { page: RoutesPageState; routeEditor: RouteEditor; editor: NonNullable<RoutesPageState["editor"]> }) {
  const { t, requestConfirmation, model, projectId, setEditor, saving } = page;
  const { changeForm, save, remove } = routeEditor;
  return (
    <PlanningDialog title={t(editor.id ? "editRoute" : "createRoute")} className="route-editor" testId="route-editor" onClose={() => setEditor(undefined)}>
      <form className="route-form" onSubmit={(event) => { event.preventDefault(); void save(); }}>
        <label className="planning-field"><span>{t("currentProject")}</span>
          <select value={editor.form.projectId} onChange={(event) => changeForm({ projectId: event.target.value })}>
            {model?.projects.map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
          </select>
        </label>
        <label className="planning-field"><span>{t("title")}</span><input data-testid="route-form-title" required value={editor.form.title} onChange={(event) => changeForm({ title: event.target.value })} /></label>
        <label className="planning-field"><span>{t("description")}</span><textarea data-testid="route-form-description" value={editor.form.description} onChange={(event) => changeForm({ description: event.target.value })} /></label>
        <label className="planning-field"><span>{t("startDate")}</span><input type="date" data-testid="route-form-start" value={editor.form.startDate} onChange={(event) => changeForm({ startDate: event.target.value })} /></label>
        <label className="planning-field"><span>{t("endDate")}</span><input type="date" data-testid="route-form-end" value={editor.form.endDate} onChange={(event) => changeForm({ endDate: event.target.value })} /></label>
        <label className="planning-field"><span>{t("status")}</span>
          <select data-testid="route-form-status" value={editor.form.status} onChange={(event) => changeForm({ status: event.target.value as RouteForm["status"] })}>
            {FORM_STATUSES.map(([value, key]) => <option key={value} value={value}>{t(key)}</option>)}
          </select>
        </label>
        <details>
          <summary>{t("routeMoreFields")}</summary>
          <label className="planning-field"><span>{t("timeLabel")}</span><input placeholder={t("timeLabelPlaceholder")} value={editor.form.timeLabel} onChange={(event) => changeForm({ timeLabel: event.target.value })} /></label>
        </details>
        <label className="planning-field--inline"><input type="checkbox" checked={editor.form.showInGantt} onChange={(event) => changeForm({ showInGantt: event.target.checked })} />{t("showInGantt")}</label>
        <label className="planning-field--inline"><input type="checkbox" data-testid="route-form-trace" checked={editor.form.researchTraceDisplayChecked} onChange={(event) => setEditor({ ...editor, traceTouched: true, form: { ...editor.form, researchTraceDisplayChecked: event.target.checked } })} />{t("showInResearchTrace")}</label>
        <label className="planning-field--inline"><input type="checkbox" checked={editor.form.captureState === "idea"} onChange={(event) => changeForm({ captureState: event.target.checked ? "idea" : "scheduled" })} />{t("markAsIdea")}</label>
        <DialogFailure text={editor.error} testId="route-editor-error" />
        {editor.kept && <p className="planning-note" role="status" data-testid="route-editor-kept">{t("routeSavedCheckpointKept")}</p>}
        <DataClearFooter
          contextKey={editor.id ?? "new"} testId="route" label={t("dataClearing")} clearLabel={t("clear")}
          onClear={() => setEditor({ ...editor, traceTouched: true, form: { ...editor.form, title: "", description: "", timeLabel: "", startDate: "", endDate: "", researchTraceDisplayChecked: false } })}
          {...(editor.id ? { deleteLabel: t("delete"), onDelete: () => void remove() } : {})}
        >
          <button type="submit" className="primary-button" data-testid="route-form-save" disabled={saving || !editor.form.title.trim()}>{t("save")}</button>
          <button type="button" className="secondary-button" onClick={() => setEditor(undefined)}>{t("cancel")}</button>
        </DataClearFooter>
      </form>
      {editor.id ? (
        <CheckpointSection owner="route" ownerId={editor.id} ownerTitle={editor.form.title} page={PAGE} projectId={projectId} requestConfirmation={requestConfirmation} locked={!!editor.deleting}
          onDraft={(draft) => setEditor((e) => (e && e.turn === editor.turn && e.draft !== draft ? { ...e, draft, ...(draft ? {} : { kept: undefined }) } : e))} />
      ) : <p>{t("routeCheckpointCreateHintAfterRouteSave")}</p>}
    </PlanningDialog>
  );
}
