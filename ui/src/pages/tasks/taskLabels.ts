// The Tasks page's fixed texts by value and the shapes of its two editor forms.
import type { TextKey } from "../../i18n/types";
import type { TaskGroup, TimeRange } from "./tasksModel";

export const PAGE = "tasks";
export const WATCHED = ["project.changed", "route.changed", "task.changed", "routine.changed", "routine.checkin.changed", "output.gap.changed", "entityLink.changed", "review.changed", "reviewContext.changed", "aiContext.changed", "global.changed"];
export const GROUP_KEYS: Record<TaskGroup, TextKey> = { completed: "taskGroupCompleted", in_progress: "taskGroupActive", idea: "taskGroupIdea", planned: "taskGroupPlanned" };
export const DEFAULT_OPEN: Record<TaskGroup, boolean> = { completed: false, in_progress: true, idea: true, planned: false };
export const STATUS_LABEL: Record<string, TextKey> = { todo: "planned", doing: "in_progress", blocked: "blocked", delayed: "taskDelayed", done: "completed", cancelled: "taskCancelled", archived: "archived" };
export const STATUSES = ["todo", "doing", "blocked", "delayed", "done", "cancelled"] as const;
export const RANGES: [TimeRange, TextKey][] = [["all", "allTime"], ["this_week", "thisWeek"], ["this_month", "thisMonth"], ["last_7_days", "last7Days"], ["last_30_days", "last30Days"]];
export const FREQ_LABEL: Record<string, TextKey> = { daily: "routineDaily", weekly: "routineWeekly", monthly: "routineMonthly" };
export const PROGRESS_LABEL: Record<string, TextKey> = { daily: "routineTodayProgress", weekly: "routineThisWeekProgress", monthly: "routineThisMonthProgress" };
export const DONE_LABEL: Record<string, [TextKey, TextKey]> = {
  daily: ["routineTodayDone", "routineTodayNotDone"], weekly: ["routineThisWeekChecked", "routineThisWeekNotChecked"], monthly: ["routineThisMonthChecked", "routineThisMonthNotChecked"],
};

export interface TaskForm {
  title: string; description: string; projectId: string; routeNodeId: string; timeLabel: string; startDate: string; endDate: string; status: string; priority: string;
  acceptanceCriteria: string; resultNote: string; researchTraceDisplayChecked: boolean; taskType: string;
}
export interface RoutineForm {
  id?: string; title: string; description: string; frequency: string; targetType: string; targetCount: string; targetDescription: string; projectId: string;
  isActive: boolean; startDate: string; endDate: string; error?: TextKey;
  /** Why the last save failed, in words. */
  saveError?: string;
}
