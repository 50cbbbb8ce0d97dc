// The routine editor dialog: the routine's form with its field errors, and its delete.
import { useI18n } from "../../i18n/I18nProvider";
import { DialogFailure } from "../planning-kit/DialogFailure";
import { PlanningDialog } from "../planning-kit/PlanningDialog";
import { FREQ_LABEL } from "./taskLabels";
import type { TasksData } from "./useTasksData";
import type { RoutineEditor } from "./useRoutineEditor";

export function RoutineEditorDialog({ data, routineEditor, routine }: { data: TasksData; routineEditor: RoutineEditor; routine: NonNullable<RoutineEditor["routine"]> }) {
  const { t } = useI18n();
  const { model } = data;
  const { setRoutine, saveRoutine, removeRoutine, savingRoutine } = routineEditor;
  return (
    <PlanningDialog title={t(routine.id ? "editRoutine" : "newRoutine")} className="routine-editor" testId="routine-editor" onClose={() => setRoutine(undefined)}>
      <form className="routine-form" onSubmit={(event) => { event.preventDefault(); void saveRoutine(); }}>
        <label className="planning-field"><span>{t("routineTitle")}</span><input data-testid="routine-form-title" value={routine.title} onChange={(event) => setRoutine({ ...routine, title: event.target.value })} /></label>
        <label className="planning-field"><span>{t("routineDescription")}</span><textarea value={routine.description} onChange={(event) => setRoutine({ ...routine, description: event.target.value })} /></label>
        <label className="planning-field"><span>{t("routineFrequency")}</span>
          <select value={routine.frequency} onChange={(event) => setRoutine({ ...routine, frequency: event.target.value })}>
            {Object.entries(FREQ_LABEL).map(([value, key]) => <option key={value} value={value}>{t(key)}</option>)}
          </select>
        </label>
        <label className="planning-field"><span>{t("routineTargetType")}</span>
          <select value={routine.targetType} onChange={(event) => setRoutine({ ...routine, targetType: event.target.value })}>
            <option value="count">{t("routineTargetCount")}</option>
            <option value="description">{t("routineTargetDescription")}</option>
          </select>
        </label>
        {routine.targetType === "count"
          ? <label className="planning-field"><span>{t("routineTargetCount")}</span><input data-testid="routine-form-count" value={routine.targetCount} onChange={(event) => setRoutine({ ...routine, targetCount: event.target.value })} /></label>
          : <label className="planning-field"><span>{t("routineTargetDescription")}</span><input value={routine.targetDescription} onChange={(event) => setRoutine({ ...routine, targetDescription: event.target.value })} /></label>}
        <label className="planning-field"><span>{t("routineProject")}</span>
          <select value={routine.projectId} onChange={(event) => setRoutine({ ...routine, projectId: event.target.value })}>
            <option value="">{t("routineGlobalProject")}</option>
            {model?.projects.map((p) => <option key={p.id} value={p.id}>{p.title}</option>)}
          </select>
        </label>
        <label className="planning-field--inline"><input type="checkbox" checked={routine.isActive} onChange={(event) => setRoutine({ ...routine, isActive: event.target.checked })} />{t("routineIsActive")}</label>
        <label className="planning-field"><span>{t("startDate")}</span><input type="date" data-testid="routine-form-start" value={routine.startDate} onChange={(event) => setRoutine({ ...routine, startDate: event.target.value })} /></label>
        <label className="planning-field"><span>{t("endDate")}</span><input type="date" data-testid="routine-form-end" value={routine.endDate} onChange={(event) => setRoutine({ ...routine, endDate: event.target.value })} /></label>
        {routine.error && <p className="planning-error" data-testid="routine-form-error">{t(routine.error)}</p>}
        <DialogFailure text={routine.saveError} testId="routine-editor-error" />
        <div className="button-row">
          <button type="submit" className="primary-button" data-testid="routine-form-save" disabled={savingRoutine}>{t("save")}</button>
          <button type="button" className="secondary-button" onClick={() => setRoutine(undefined)}>{t("cancel")}</button>
        </div>
      </form>
      {routine.id && (
        <div className="planning-danger-zone">
          <h4>{t("dangerZone")}</h4>
          <p>{t("routineDeleteDescription")}</p>
          <button type="button" className="danger-button" data-testid="routine-delete" onClick={() => void removeRoutine()}>{t("deleteRoutine")}</button>
        </div>
      )}
    </PlanningDialog>
  );
}
