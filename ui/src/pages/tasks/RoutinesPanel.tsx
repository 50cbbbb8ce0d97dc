// The research routines panel: each routine with its check-in and progress, then the output
// feedback reminders of tasks.
import type { ReactNode } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { OutputFeedbackReminders } from "../planning-kit/OutputFeedbackReminders";
import { checkInDateLabel } from "./tasksModel";
import { DONE_LABEL, FREQ_LABEL, PAGE, PROGRESS_LABEL } from "./taskLabels";
import type { TasksData } from "./useTasksData";
import type { RoutineEditor } from "./useRoutineEditor";

export function RoutinesPanel({ data, routineEditor, failedPanel }: { data: TasksData; routineEditor: RoutineEditor; failedPanel: ReactNode }) {
  const { t } = useI18n();
  const { model, error, projectId, remindersToken, routines } = data;
  const { checking, checkInRefused, checkIn, editRoutine } = routineEditor;
  return (
    <section className="tasks-panel">
      <header className="tasks-panel__header">
        <h2>{t("researchRoutines")}</h2>
        <button type="button" className="secondary-button" data-testid="routine-create" onClick={() => editRoutine()}>{t("newRoutine")}</button>
      </header>
      {error ? failedPanel : !model ? <p>{t("pageLoading")}</p> : routines.length === 0 ? <p>{t("noResearchRoutines")}</p> : routines.map((s) => (
        <div key={s.routineId} className="routine-item" data-testid="routine-item">
          <button type="button" className={s.isCompleted ? "routine-item__check is-checked" : "routine-item__check"} aria-label={t("routineCheckIn")} disabled={checking} data-testid="routine-check" onClick={() => void checkIn(s)}>{s.isCompleted ? "✓" : ""}</button>
          <div>
            <strong>{s.title}</strong>{" "}
            <button type="button" className="secondary-button" onClick={() => editRoutine(s)}>{t("edit")}</button>
            <p>{s.targetType === "count" ? `${t(FREQ_LABEL[s.frequency] ?? "routineDaily")} ${s.targetCount} ${t("routineCountUnit")}` : t(FREQ_LABEL[s.frequency] ?? "routineDaily")}</p>
            <p data-testid="routine-progress">{s.targetType === "count" ? `${t(PROGRESS_LABEL[s.frequency] ?? "routineTodayProgress")} ${s.totalCount}/${s.targetCount}` : t((DONE_LABEL[s.frequency] ?? DONE_LABEL.daily!)[s.isCompleted ? 0 : 1])}</p>
            {s.latestCheckIn && <p>{t("routineLatestCheckIn")}: {checkInDateLabel(String(s.latestCheckIn.checkedAt ?? ""))}</p>}
            {checkInRefused?.routineId === s.routineId && <p className="form-error" role="alert" data-testid="routine-check-refused">{checkInRefused.text}</p>}
          </div>
        </div>
      ))}
      <OutputFeedbackReminders kind="task" projectId={projectId} page={PAGE} refreshToken={remindersToken} pageError={error} />
    </section>
  );
}
