// Pure rules of the Tasks page: groups, time ranges, counts, overdue marks and which service
// operation a save becomes.
import { addDays, dayNumber, localDayOfValue, mondayOf } from "../../services/planningDates";
import { compareLocale, type TaskDisplay } from "../../services/planningSummaries";

export type TaskGroup = "completed" | "in_progress" | "idea" | "planned";
export const TASK_GROUPS: readonly TaskGroup[] = ["completed", "in_progress", "idea", "planned"];
export type TimeRange = "this_week" | "this_month" | "last_7_days" | "last_30_days" | "all";

export function taskGroupOf(task: Pick<TaskDisplay, "planningStatus" | "taskType">): TaskGroup {
  if (task.planningStatus === "done") return "completed";
  if (task.planningStatus === "doing" || task.planningStatus === "delayed" || task.planningStatus === "blocked") return "in_progress";
  if (task.taskType === "idea") return "idea";
  return "planned";
}

/** Inclusive day bounds of a range around today. */
export function timeRangeBounds(range: TimeRange, today: string): { from: string; to: string } | undefined {
  if (range === "all") return undefined;
  if (range === "last_7_days") return { from: addDays(today, -6), to: today };
  if (range === "last_30_days") return { from: addDays(today, -29), to: today };
  if (range === "this_week") {
    const monday = mondayOf(today);
    return { from: monday, to: addDays(monday, 6) };
  }
  const [y, m] = today.split("-").map(Number) as [number, number];
  const last = new Date(Date.UTC(y, m, 0)).getUTCDate();
  return { from: `${today.slice(0, 7)}-01`, to: `${today.slice(0, 7)}-${String(last).padStart(2, "0")}` };
}

const taskDay = (task: Pick<TaskDisplay, "endDate" | "startDate">): string => (task.endDate || task.startDate).slice(0, 10);

export function inTimeRange(task: Pick<TaskDisplay, "endDate" | "startDate">, range: TimeRange, today: string): boolean {
  const bounds = timeRangeBounds(range, today);
  if (!bounds) return true;
  const day = taskDay(task);
  if (!day || dayNumber(day) === undefined) return false;
  return day >= bounds.from && day <= bounds.to;
}

export interface TaskFilters { routeNodeId: string; timeRange: TimeRange; priority: string; keyword: string }

export function filterTasks(tasks: readonly TaskDisplay[], projectId: string, filters: TaskFilters, today: string): TaskDisplay[] {
  const needle = filters.keyword.trim().toLowerCase();
  const sortKey = (t: TaskDisplay) => t.endDate || t.startDate || t.timeLabel;
  return tasks
    .filter((t) => t.projectId === projectId && (filters.routeNodeId === "all" || t.routeNodeId === filters.routeNodeId) && inTimeRange(t, filters.timeRange, today))
    .sort((a, b) => compareLocale(sortKey(a), sortKey(b)) || compareLocale(a.title, b.title))
    .filter((t) => filters.priority === "all" || t.priority === filters.priority)
    .filter((t) => !needle || [t.title, t.description, t.acceptanceCriteria, t.timeLabel].some((f) => f.toLowerCase().includes(needle)));
}

const CLOSED = new Set(["done", "cancelled", "archived"]);

export const isDueSoon = (task: Pick<TaskDisplay, "endDate" | "planningStatus">, today: string): boolean =>
  !!task.endDate && !CLOSED.has(task.planningStatus) && task.endDate.slice(0, 10) >= today && task.endDate.slice(0, 10) <= addDays(today, 7);

export const isOverdue = (task: Pick<TaskDisplay, "endDate" | "planningStatus">, today: string): boolean =>
  !!task.endDate && !CLOSED.has(task.planningStatus) && task.endDate.slice(0, 10) < today;

export function taskCounts(tasks: readonly TaskDisplay[], today: string) {
  const group = (g: TaskGroup) => tasks.filter((t) => taskGroupOf(t) === g).length;
  return {
    total: tasks.length, dueSoon: tasks.filter((t) => isDueSoon(t, today)).length, active: group("in_progress"), idea: group("idea"),
    blocked: tasks.filter((t) => t.planningStatus === "blocked").length, planned: group("planned"), completed: group("completed"),
  };
}

export type TaskSaveOperation = "planning.completeTask" | "planning.reopenTask" | "planning.postponeTask" | "planning.updateTask" | "planning.createTask";

/** Which write a save becomes for the stored and the chosen status. */
export function taskSaveOperation(storedStatus: string | undefined, newStatus: string): TaskSaveOperation {
  if (storedStatus === undefined) return "planning.createTask";
  if (newStatus === "done" && storedStatus !== "done") return "planning.completeTask";
  if (storedStatus === "done" && (newStatus === "todo" || newStatus === "doing" || newStatus === "blocked")) return "planning.reopenTask";
  if (newStatus === "delayed" && storedStatus !== "delayed") return "planning.postponeTask";
  return "planning.updateTask";
}

export const captureStateOfDates = (start: string, end: string): "scheduled" | "unscheduled" => (start || end ? "scheduled" : "unscheduled");

/** A whole number of at least 1 written with digits only. */
export const isValidTargetCount = (value: string): boolean => /^\s*\d+\s*$/.test(value) && Number(value) >= 1;

/** "M/D" of the local day of a check-in time. */
export const checkInDateLabel = (iso: string): string => {
  const day = localDayOfValue(iso);
  return day === undefined ? "" : `${Number(day.slice(5, 7))}/${Number(day.slice(8, 10))}`;
};
