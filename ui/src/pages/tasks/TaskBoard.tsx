// The task board: the filtered tasks in their open or folded groups.
import type { ReactNode } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { TextKey } from "../../i18n/types";
import { cardOpener } from "../../shell/cardOpener";
import { isOverdue, TASK_GROUPS, taskGroupOf } from "./tasksModel";
import { GROUP_KEYS, STATUS_LABEL } from "./taskLabels";
import type { TasksData } from "./useTasksData";
import type { TaskEditor } from "./useTaskEditor";

export function TaskBoard({ data, taskEditor, failedPanel }: { data: TasksData; taskEditor: TaskEditor; failedPanel: ReactNode }) {
  const { t } = useI18n();
  const { model, error, open, setOpen, focusId, today, projectRoutes, visible } = data;
  const { newTask, openTask } = taskEditor;
  return (
    <section className="tasks-panel">
      <header className="tasks-panel__header">
        <h2>{t("taskBoard")}</h2>
        <button type="button" className="primary-button" data-testid="task-create" onClick={newTask}>{t("createTaskShort")}</button>
      </header>
      {error ? failedPanel : !model && <p>{t("taskBoard")}...</p>}
      {model && !error && projectRoutes.length === 0 && <p>{t("noRoutesForProject")}</p>}
      {model && !error && TASK_GROUPS.map((group) => {
        const members = visible.filter((x) => taskGroupOf(x) === group);
        return (
          <div key={group} className="task-group" data-testid={`task-group-${group}`}>
            <button type="button" className="task-group__toggle" aria-expanded={open[group]} onClick={() => setOpen({ ...open, [group]: !open[group] })}>
              {open[group] ? "▾" : "▸"} {t(GROUP_KEYS[group])} ({members.length})
            </button>
            {open[group] && (members.length === 0 ? <p>{t("taskGroupEmpty")}</p> : members.map((task) => {
              const classes = ["task-card", isOverdue(task, today) ? "is-overdue" : "", task.planningStatus === "blocked" ? "is-risk" : "", task.id === focusId ? "is-focused" : ""].filter(Boolean).join(" ");
              return (
                <article key={task.id} className={classes} data-testid="task-card" {...cardOpener(() => void openTask(task))}>
                  <h3 className="task-card__title">{task.title}<span className="planning-pill" data-testid="task-card-status">{t(STATUS_LABEL[task.planningStatus] ?? "planned")}</span></h3>
                  {task.description && <p>{task.description}</p>}
                  <p>{t("priority")}: {task.priority ? t((task.priority === "critical" ? "high" : task.priority) as TextKey) : t("unset")}</p>
                  <p>{t("due")}: {task.endDate || t("unset")}</p>
                  <p>{t("relatedRoute")}: {projectRoutes.find((r) => r.id === task.routeNodeId)?.title ?? t("unlinkedRoute")}</p>
                </article>
              );
            }))}
          </div>
        );
      })}
    </section>
  );
}
