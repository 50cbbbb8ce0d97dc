// The Tasks page: filters and counts, research routines with check-ins, the grouped task board and
// the task editor with its checkpoints.
import { useI18n } from "../../i18n/I18nProvider";
import { useOperationConfirmation } from "../../shell/OperationConfirmDialog";
import { PageHeader } from "../../shell/PageHeader";
import { WriteFeedbackArea } from "../../shell/WriteFeedbackArea";
import "../planning-kit/planning.css";
import { PAGE } from "./taskLabels";
import { RoutineEditorDialog } from "./RoutineEditorDialog";
import { RoutinesPanel } from "./RoutinesPanel";
import { TaskBoard } from "./TaskBoard";
import { TaskEditorDialog } from "./TaskEditorDialog";
import { TaskFilters } from "./TaskFilters";
import { useRoutineEditor } from "./useRoutineEditor";
import { useTaskEditor } from "./useTaskEditor";
import { useTasksData } from "./useTasksData";

export function TasksPage() {
  const { t } = useI18n();
  const { requestConfirmation, dialog: confirmDialog } = useOperationConfirmation();
  const data = useTasksData();
  const taskEditor = useTaskEditor(data, requestConfirmation);
  const routineEditor = useRoutineEditor(data, requestConfirmation);
  const { model, error, projectId } = data;

  if (model && model.projects.length === 0) {
    return (
      <section className="app-page page-section tasks-page" data-testid="page-tasks">
        <PageHeader title={t("tasks")} description={t("tasksDescription")} />
        <WriteFeedbackArea viewer={{ page: PAGE }} />
        <div className="empty-state"><h3>{t("taskNoProjectTitle")}</h3><p>{t("taskNoProjectDescription")}</p></div>
      </section>
    );
  }

  const failedPanel = <div className="planning-failed"><h3>{t("operationLogStatusError")}</h3><p className="planning-error">{error}</p></div>;

  return (
    <section className="app-page page-section tasks-page" data-testid="page-tasks">
      <PageHeader title={t("tasks")} description={t("tasksDescription")} />
      <WriteFeedbackArea viewer={{ page: PAGE, projectId }} />
      <TaskFilters data={data} />
      <div className="tasks-layout">
        <RoutinesPanel data={data} routineEditor={routineEditor} failedPanel={failedPanel} />
        <TaskBoard data={data} taskEditor={taskEditor} failedPanel={failedPanel} />
      </div>
      {taskEditor.editor && <TaskEditorDialog data={data} taskEditor={taskEditor} editor={taskEditor.editor} requestConfirmation={requestConfirmation} />}
      {routineEditor.routine && <RoutineEditorDialog data={data} routineEditor={routineEditor} routine={routineEditor.routine} />}
      {confirmDialog}
    </section>
  );
}
