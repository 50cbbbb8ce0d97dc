// Display records of planning data and the progress summaries the planning pages show: reduced
// status vocabularies, computed time labels, checkpoint progress, route task counts and the
// current period of research routines.
import type { PlanningRecord } from "../data/planning/envelope";
import { isArchivedProject } from "../data/planning/snapshotCommit";
import { addDays, isoWeekKey, localDayOfValue, mondayOf, pad2 } from "./planningDates";
import { type Row, textField } from "../data/row";

const customFieldsOf = (record: Row): Row =>
  record.customFields && typeof record.customFields === "object" && !Array.isArray(record.customFields) ? (record.customFields as Row) : {};

// ---- display statuses

export type DisplayStatus = "planned" | "in_progress" | "blocked" | "completed" | "archived";

export function projectDisplayStatus(status: unknown): DisplayStatus {
  if (status === "active") return "in_progress";
  if (status === "paused") return "blocked";
  if (status === "completed" || status === "archived") return status;
  return "planned";
}

export function routeDisplayStatus(status: unknown): DisplayStatus {
  if (status === "active") return "in_progress";
  if (status === "paused" || status === "adjusted") return "blocked";
  if (status === "completed" || status === "archived") return status;
  return "planned";
}

export function taskDisplayStatus(status: unknown): DisplayStatus {
  if (status === "doing") return "in_progress";
  if (status === "done") return "completed";
  if (status === "delayed" || status === "blocked") return "blocked";
  if (status === "cancelled" || status === "archived") return "archived";
  return "planned";
}

const KEPT_TASK_TYPES = new Set(["reading", "experiment", "coding", "writing", "analysis", "idea", "review"]);
export const displayTaskType = (taskType: unknown): string => (typeof taskType === "string" && KEPT_TASK_TYPES.has(taskType) ? taskType : "analysis");

export const UNSCHEDULED = "Unscheduled";

/** The stored label, else the dates: "Unscheduled", one date, or "first - last". */
export function computeTimeLabel(start: unknown, end: unknown, stored: unknown): string {
  if (typeof stored === "string" && stored !== "") return stored;
  const s = textField(start);
  const e = textField(end);
  const first = s || e;
  const last = e || s;
  if (!first) return UNSCHEDULED;
  return first !== last ? `${first} - ${last}` : first;
}

// ---- display records

export interface ProjectDisplay {
  id: string; title: string; name: string; description: string; significance: string; methodSummary: string; expectedOutputs: string;
  objective: string; keyQuestions: string[]; status: DisplayStatus; planningStatus: string; priority: string; planningPriority: string;
  progress: number; startDate?: string; targetDate?: string; customFields: Row; updatedAt: string; createdAt: string;
}

export function toProjectDisplay(project: PlanningRecord): ProjectDisplay {
  const custom = customFieldsOf(project);
  const questions = Array.isArray(custom.keyQuestions) ? custom.keyQuestions.filter((q): q is string => typeof q === "string") : [];
  const keyQuestions = questions.length > 0 ? questions : typeof project.researchQuestion === "string" && project.researchQuestion ? [project.researchQuestion] : [];
  const display: ProjectDisplay = {
    id: project.id, title: textField(project.title), name: textField(project.title), description: textField(project.description),
    significance: textField(custom.significance), methodSummary: textField(custom.methodSummary), expectedOutputs: textField(custom.expectedOutputs),
    objective: textField(project.objective), keyQuestions, status: isArchivedProject(project) ? "archived" : projectDisplayStatus(project.status), planningStatus: textField(project.status),
    priority: textField(project.priority), planningPriority: textField(project.priority), progress: typeof project.progress === "number" ? project.progress : 0,
    customFields: custom, updatedAt: textField(project.updatedAt), createdAt: textField(project.createdAt),
  };
  if (typeof project.startDate === "string") display.startDate = project.startDate;
  if (typeof project.targetDate === "string") display.targetDate = project.targetDate;
  return display;
}

export type TimeScale = "week" | "month" | "quarter";

export interface RouteDisplay {
  id: string; projectId: string; title: string; description: string; status: DisplayStatus; planningStatus: string; nodeType: string;
  captureState: string; orderIndex: number; timeLabel: string; startDate: string; endDate: string; timeScale: TimeScale;
  expectedOutput: string; progress: number; updatedAt: string; showInGantt: boolean; customFields: Row;
}

export function toRouteDisplay(route: PlanningRecord): RouteDisplay {
  const custom = customFieldsOf(route);
  const status = routeDisplayStatus(route.status);
  const precision = route.timePrecision;
  return {
    id: route.id, projectId: textField(route.projectId), title: textField(route.title), description: textField(route.description), status,
    planningStatus: textField(route.status), nodeType: textField(route.nodeType), captureState: textField(route.captureState),
    orderIndex: typeof route.orderIndex === "number" ? route.orderIndex : 0,
    timeLabel: computeTimeLabel(route.startDate, route.endDate, route.timeLabel),
    startDate: textField(route.startDate), endDate: textField(route.endDate),
    timeScale: precision === "month" ? "month" : precision === "quarter" || precision === "phase" ? "quarter" : "week",
    expectedOutput: textField(route.expectedOutput),
    progress: typeof custom.progress === "number" ? custom.progress : status === "completed" ? 100 : 0,
    updatedAt: textField(route.updatedAt), showInGantt: route.showInGantt !== false, customFields: custom,
  };
}

export interface TaskDisplay {
  id: string; projectId: string; routeNodeId: string; milestoneId: string; title: string; description: string; status: DisplayStatus;
  planningStatus: string; taskType: string; priority: string; captureState: string; timeLabel: string; startDate: string; endDate: string;
  acceptanceCriteria: string; resultNote: string;
}

export function toTaskDisplay(task: PlanningRecord): TaskDisplay {
  return {
    id: task.id, projectId: textField(task.projectId), routeNodeId: textField(task.routeNodeId), milestoneId: textField(task.routeNodeId),
    title: textField(task.title), description: textField(task.description), status: taskDisplayStatus(task.status), planningStatus: textField(task.status),
    taskType: displayTaskType(task.taskType), priority: textField(task.priority), captureState: textField(task.captureState),
    timeLabel: computeTimeLabel(task.scheduledDate, task.dueDate, task.timeLabel),
    startDate: textField(task.scheduledDate), endDate: textField(task.dueDate),
    acceptanceCriteria: textField(task.acceptanceCriteria), resultNote: textField(task.resultNote),
  };
}

// One collator for every sort: creating one per comparison is slow with thousands of records.
const collator = new Intl.Collator();
export const compareLocale = (a: string, b: string): number => collator.compare(a, b);

/** Sorts by time label, then title, with locale text comparison. */
export function byTimeLabelThenTitle<T extends { timeLabel: string; title: string }>(items: T[]): T[] {
  return [...items].sort((a, b) => compareLocale(a.timeLabel, b.timeLabel) || compareLocale(a.title, b.title));
}

// ---- checkpoint progress

export const CHECKPOINT_STATUSES = ["completed", "active", "blocked", "abandoned", "planned"] as const;
export type CheckpointStatus = (typeof CHECKPOINT_STATUSES)[number];
type StatusCounts = Record<CheckpointStatus, number>;

const checkpointSortKey = (c: Row): string =>
  [String(typeof c.orderIndex === "number" ? c.orderIndex : 0).padStart(8, "0"), textField(c.dueDate), textField(c.updatedAt), textField(c.createdAt), textField(c.title)].join("|");

const recentFirst = (a: Row, b: Row): number =>
  textField(b.updatedAt).localeCompare(textField(a.updatedAt)) || textField(b.createdAt).localeCompare(textField(a.createdAt)) || textField(b.title).localeCompare(textField(a.title));

const compareText = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

/** The active one with the greatest sort key, else blocked likewise, else the latest planned, else the latest completed. */
export function currentCheckpoint<T extends Row>(checkpoints: readonly T[]): T | undefined {
  for (const status of ["active", "blocked"]) {
    const matching = checkpoints.filter((c) => c.status === status);
    if (matching.length > 0) return matching.reduce((best, c) => (compareText(checkpointSortKey(c), checkpointSortKey(best)) > 0 ? c : best));
  }
  for (const status of ["planned", "completed"]) {
    const matching = checkpoints.filter((c) => c.status === status).sort(recentFirst);
    if (matching.length > 0) return matching[0];
  }
  return undefined;
}

export const latestFeedbackCheckpoint = <T extends Row>(checkpoints: readonly T[]): T | undefined =>
  checkpoints.filter((c) => textField(c.feedback).trim() !== "").sort(recentFirst)[0];

function countStatuses(checkpoints: readonly Row[]): StatusCounts {
  const counts: StatusCounts = { completed: 0, active: 0, blocked: 0, abandoned: 0, planned: 0 };
  for (const c of checkpoints) if (typeof c.status === "string" && c.status in counts) counts[c.status as CheckpointStatus] += 1;
  return counts;
}

export interface RouteCheckpointProgressSummary extends StatusCounts {
  routeNodeId: string; total: number; statusCounts: StatusCounts; completionRate: number; currentCheckpoint?: PlanningRecord; latestFeedback?: PlanningRecord;
}

export function routeCheckpointProgressSummary(routeNodeId: string, checkpoints: readonly PlanningRecord[]): RouteCheckpointProgressSummary {
  const counts = countStatuses(checkpoints);
  const effective = checkpoints.length - counts.abandoned;
  return {
    routeNodeId, total: checkpoints.length, ...counts, statusCounts: { ...counts },
    completionRate: effective === 0 ? 0 : Math.round((counts.completed / effective) * 100),
    currentCheckpoint: currentCheckpoint(checkpoints), latestFeedback: latestFeedbackCheckpoint(checkpoints),
  };
}

export interface TaskCheckpointProgressSummary extends StatusCounts {
  taskId: string; total: number; effectiveTotal: number; statusCounts: StatusCounts; completionRate: number; currentCheckpoint?: PlanningRecord; latestFeedback?: PlanningRecord;
}

export function taskCheckpointProgressSummary(taskId: string, checkpoints: readonly PlanningRecord[]): TaskCheckpointProgressSummary {
  const counts = countStatuses(checkpoints);
  const effectiveTotal = checkpoints.length - counts.abandoned;
  return {
    taskId, total: checkpoints.length, ...counts, statusCounts: { ...counts }, effectiveTotal,
    completionRate: effectiveTotal === 0 ? 0 : counts.completed / effectiveTotal,
    currentCheckpoint: currentCheckpoint(checkpoints), latestFeedback: latestFeedbackCheckpoint(checkpoints),
  };
}

// ---- route task summary

export interface RouteTaskSummary {
  routeNodeId: string; total: number; completed: number; active: number; blocked: number; delayed: number; cancelled: number; planned: number; archived: number;
  statusCounts: Record<string, number>;
}

export function routeTaskSummary(routeNodeId: string, tasks: readonly PlanningRecord[]): RouteTaskSummary {
  const statusCounts: Record<string, number> = { todo: 0, doing: 0, blocked: 0, delayed: 0, done: 0, cancelled: 0, archived: 0 };
  for (const task of tasks) {
    const status = textField(task.status);
    if (status in statusCounts) statusCounts[status] = (statusCounts[status] ?? 0) + 1;
  }
  const n = (key: string) => statusCounts[key] ?? 0;
  return {
    routeNodeId, total: tasks.length, completed: n("done"), active: n("doing"), blocked: n("blocked"), delayed: n("delayed"),
    cancelled: n("cancelled"), planned: n("todo"), archived: n("archived"), statusCounts,
  };
}

// ---- routines

export type RoutineFrequency = "daily" | "weekly" | "monthly";

function periodDay(date: unknown): string {
  const day = localDayOfValue(date ?? new Date());
  if (day === undefined) throw new Error(`Invalid routine period date: ${date instanceof Date ? String(date) : String(date)}.`);
  return day;
}

/** daily "YYYY-MM-DD", monthly "YYYY-MM", weekly the ISO week "YYYY-Www", on the local calendar. */
export function getRoutinePeriodKey(date: unknown, frequency: unknown): string {
  const day = periodDay(date);
  if (frequency === "monthly") return day.slice(0, 7);
  if (frequency === "weekly") return isoWeekKey(day);
  return day;
}

export function getRoutinePeriodBounds(date: unknown, frequency: unknown): { periodStart: string; periodEnd: string } {
  const day = periodDay(date);
  if (frequency === "monthly") {
    const [y, m] = day.split("-").map(Number) as [number, number];
    const last = new Date(Date.UTC(y, m, 0)).getUTCDate();
    return { periodStart: `${day.slice(0, 7)}-01`, periodEnd: `${day.slice(0, 7)}-${pad2(last)}` };
  }
  if (frequency === "weekly") {
    const monday = mondayOf(day);
    return { periodStart: monday, periodEnd: addDays(monday, 6) };
  }
  return { periodStart: day, periodEnd: day };
}

const checkInCount = (checkIn: Row): number => (typeof checkIn.count === "number" && Number.isFinite(checkIn.count) ? Math.max(1, Math.floor(checkIn.count)) : 1);
const routineTarget = (routine: Row): number =>
  typeof routine.targetCount === "number" && Number.isFinite(routine.targetCount) ? Math.max(1, Math.floor(routine.targetCount)) : 1;

export interface RoutineCurrentPeriodSummary {
  routineId: string; projectId?: string; title: string; frequency: string; targetType: string; targetCount: number; targetDescription?: string;
  periodKey: string; periodStart: string; periodEnd: string; checkInCount: number; totalCount: number; completionRate: number; isCompleted: boolean;
  latestCheckIn?: PlanningRecord; routine: PlanningRecord;
}

export function routineCurrentPeriodSummary(routine: PlanningRecord, checkIns: readonly PlanningRecord[], date: unknown = new Date()): RoutineCurrentPeriodSummary {
  const frequency = textField(routine.frequency) || "daily";
  const periodKey = getRoutinePeriodKey(date, frequency);
  const inPeriod = checkIns.filter((checkIn) => checkIn.routineId === routine.id && checkIn.periodKey === periodKey);
  const totalCount = inPeriod.reduce((sum, checkIn) => sum + checkInCount(checkIn), 0);
  const target = routineTarget(routine);
  const targetType = textField(routine.targetType) || "count";
  const isDescription = targetType === "description";
  const latestCheckIn = [...inPeriod].sort(
    (a, b) => textField(b.checkedAt).localeCompare(textField(a.checkedAt)) || textField(b.updatedAt).localeCompare(textField(a.updatedAt)) || textField(b.createdAt).localeCompare(textField(a.createdAt)),
  )[0];
  const summary: RoutineCurrentPeriodSummary = {
    routineId: routine.id, title: textField(routine.title), frequency, targetType, targetCount: target, periodKey,
    ...getRoutinePeriodBounds(date, frequency), checkInCount: inPeriod.length, totalCount,
    completionRate: isDescription ? (inPeriod.length > 0 ? 1 : 0) : Math.min(totalCount / target, 1),
    isCompleted: isDescription ? inPeriod.length > 0 : totalCount >= target, routine,
  };
  if (typeof routine.projectId === "string" && routine.projectId) summary.projectId = routine.projectId;
  if (typeof routine.targetDescription === "string") summary.targetDescription = routine.targetDescription;
  if (latestCheckIn) summary.latestCheckIn = latestCheckIn;
  return summary;
}

export interface ProjectRoutineSummary {
  projectId: string; activeRoutineCount: number; currentPeriodRoutineCount: number; currentPeriodCompletedCount: number;
  currentPeriodCompletionRate: number; summaries: RoutineCurrentPeriodSummary[];
}

/** The project's routines and the global ones that are active and whose dates enclose the day. */
export function projectRoutineSummary(projectId: string, routines: readonly PlanningRecord[], checkIns: readonly PlanningRecord[], date: unknown = new Date()): ProjectRoutineSummary {
  const day = periodDay(date);
  const relevant = routines.filter((routine) => {
    const owner = textField(routine.projectId);
    if (owner !== "" && owner !== projectId) return false;
    if (routine.isActive === false) return false;
    const start = textField(routine.startDate).slice(0, 10);
    const end = textField(routine.endDate).slice(0, 10);
    return (start === "" || start <= day) && (end === "" || end >= day);
  });
  const summaries = relevant.map((routine) => routineCurrentPeriodSummary(routine, checkIns, date));
  const completed = summaries.filter((summary) => summary.isCompleted).length;
  return {
    projectId, activeRoutineCount: summaries.length, currentPeriodRoutineCount: summaries.length, currentPeriodCompletedCount: completed,
    currentPeriodCompletionRate: summaries.length === 0 ? 0 : completed / summaries.length, summaries,
  };
}

// ---- project overview

export interface ProjectResearchContextSummary {
  projectId: string; routeCount: number; taskCount: number; reviewCount: number; experimentEvidenceCount: number; literatureEvidenceCount: number;
  outputEvidenceCount: number; outputGapCount: number; warningCount: number; missingReferenceCount: number; warnings: string[]; excluded: string[];
  partial: boolean; aiReady: boolean; generatedAt: string;
}

export interface ProjectOverviewContext {
  reviews: { title: string; updatedAt?: string; createdAt?: string }[];
  experimentEvidenceCount: number; literatureEvidenceCount: number; outputEvidenceCount: number; outputGapCount: number;
  warnings: string[]; missingReferenceCount: number; partial: boolean; generatedAt: string;
}

export interface ProjectProgress {
  routeTotal: number; routeActive: number; routeBlocked: number; routeCompleted: number; taskTotal: number; taskActive: number; taskPlanned: number;
  taskIdea: number; taskCompleted: number; reviewTotal: number; latestReviewTitle?: string; latestReviewUpdatedAt?: string;
}

export interface ProjectOverviewSummary {
  progress: ProjectProgress;
  researchContext: ProjectResearchContextSummary;
}

/** The context record when none could be read: every count 0, and the reason as its one warning. */
export function fallbackResearchContext(projectId: string, now: string, message?: string): ProjectResearchContextSummary {
  return {
    projectId, routeCount: 0, taskCount: 0, reviewCount: 0, experimentEvidenceCount: 0, literatureEvidenceCount: 0, outputEvidenceCount: 0, outputGapCount: 0,
    warningCount: message ? 1 : 0, missingReferenceCount: 0, warnings: message ? [message] : [], excluded: [], partial: message !== undefined,
    aiReady: false, generatedAt: now,
  };
}

/** Progress from the display records, context from the overview context or its fallback record. */
export function projectOverviewSummary(
  projectId: string,
  routes: readonly RouteDisplay[],
  tasks: readonly TaskDisplay[],
  context: ProjectOverviewContext | undefined | { error: unknown },
  now: string,
): ProjectOverviewSummary {
  const reviews = context && "reviews" in context ? context.reviews : [];
  const stamp = (review: { updatedAt?: string; createdAt?: string }) => review.updatedAt || review.createdAt || "";
  const latest = [...reviews].sort((a, b) => stamp(b).localeCompare(stamp(a)) || a.title.localeCompare(b.title))[0];
  const progress: ProjectProgress = {
    routeTotal: routes.length,
    routeActive: routes.filter((r) => r.status === "in_progress").length,
    routeBlocked: routes.filter((r) => r.status === "blocked").length,
    routeCompleted: routes.filter((r) => r.status === "completed").length,
    taskTotal: tasks.length,
    taskActive: tasks.filter((t) => t.status === "in_progress").length,
    taskPlanned: tasks.filter((t) => t.status === "planned").length,
    taskIdea: tasks.filter((t) => t.taskType === "idea" || t.captureState === "idea").length,
    taskCompleted: tasks.filter((t) => t.status === "completed").length,
    reviewTotal: reviews.length,
  };
  if (latest) {
    progress.latestReviewTitle = latest.title;
    const at = stamp(latest);
    if (at) progress.latestReviewUpdatedAt = at;
  }
  let researchContext: ProjectResearchContextSummary;
  if (!context) researchContext = fallbackResearchContext(projectId, now, "Project research context is unavailable.");
  else if ("error" in context) {
    const message = context.error instanceof Error ? context.error.message : typeof context.error === "string" ? context.error : "";
    researchContext = fallbackResearchContext(projectId, now, message || "Unknown context error.");
  } else {
    researchContext = {
      projectId, routeCount: routes.length, taskCount: tasks.length, reviewCount: reviews.length,
      experimentEvidenceCount: context.experimentEvidenceCount, literatureEvidenceCount: context.literatureEvidenceCount,
      outputEvidenceCount: context.outputEvidenceCount, outputGapCount: context.outputGapCount,
      warningCount: context.warnings.length, missingReferenceCount: context.missingReferenceCount, warnings: context.warnings.slice(0, 3), excluded: [],
      partial: context.partial, aiReady: !context.partial && context.missingReferenceCount === 0, generatedAt: context.generatedAt,
    };
  }
  return { progress, researchContext };
}
