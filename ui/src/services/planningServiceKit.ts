// What the planning service and its review part share: the published write result of a planning
// write and the search rule of the queries.
import type { PlanningRecord } from "../data/planning/envelope";
import { publishServiceWrite } from "../data/refreshEvents";
import { entityWriteFeedback, type AffectedScope, type FeedbackMessage, type WriteFeedback } from "../data/writeFeedback";
import type { Row } from "../data/row";

export interface PlanningWriteResult<T = PlanningRecord> {
  status: WriteFeedback["status"];
  data?: T;
  feedback: WriteFeedback;
}

export type PlanningFamily =
  | "project" | "routeNode" | "routeCheckpoint" | "taskCheckpoint" | "researchRoutine" | "routineCheckIn" | "task" | "review";

const FAMILY_KEYS: Record<PlanningFamily, string[]> = {
  project: ["project.changed", "global.changed"],
  routeNode: ["route.changed", "reviewContext.changed", "aiContext.changed"],
  routeCheckpoint: ["route.changed", "reviewContext.changed", "aiContext.changed"],
  taskCheckpoint: ["task.changed", "reviewContext.changed", "aiContext.changed"],
  researchRoutine: ["routine.changed", "task.changed", "reviewContext.changed", "aiContext.changed"],
  routineCheckIn: ["routine.checkin.changed", "routine.changed", "task.changed", "reviewContext.changed", "aiContext.changed"],
  task: ["task.changed", "route.changed", "reviewContext.changed", "aiContext.changed"],
  review: ["review.changed", "reviewContext.changed", "aiContext.changed"],
};

const NOT_FOUND: Record<PlanningFamily, [string, string]> = {
  project: ["project_not_found", "Project write did not return a project."],
  routeNode: ["route_node_not_found", "RouteNode write did not return a route node."],
  routeCheckpoint: ["route_checkpoint_not_found", "RouteCheckpoint write did not return data."],
  taskCheckpoint: ["task_checkpoint_not_found", "TaskCheckpoint write did not return data."],
  researchRoutine: ["research_routine_not_found", "ResearchRoutine write did not return data."],
  routineCheckIn: ["routine_check_in_not_found", "RoutineCheckIn write did not return data."],
  task: ["task_not_found", "Task write did not return data."],
  review: ["review_not_found", "Review write did not return data."],
};

const SCOPE_REASONS: Record<string, string[]> = {
  project: ["Planning project options may need to reload.", "Pages with project selectors may need to reload."],
  route: ["Route lists and progress may need to reload."],
  task: ["Task lists and summaries may need to reload."],
  review: ["Review lists and targets may need to reload."],
};

const MODULE_OF: Record<PlanningFamily, string> = {
  project: "project", routeNode: "route", routeCheckpoint: "route", taskCheckpoint: "task", researchRoutine: "task", routineCheckIn: "task", task: "task",
  review: "review",
};

const ENTITY_TYPE_OF: Record<PlanningFamily, string> = {
  project: "project", routeNode: "routeNode", routeCheckpoint: "routeCheckpoint", taskCheckpoint: "taskCheckpoint",
  researchRoutine: "researchRoutine", routineCheckIn: "routineCheckIn", task: "task", review: "review",
};

export interface PlanningWriteOptions {
  id?: string;
  projectId?: string;
  skippedReason?: string;
  /** Replaces the family's not-found warning on a write that returned nothing. */
  missingWarning?: string;
  warnings?: string[];
  messages?: FeedbackMessage[];
  /** The stored record before a write that returns none (a delete), for the keys it implies. */
  before?: Row;
}

const namesOutputGap = (record: Row | undefined): boolean => {
  const gapId = (record?.customFields as Row | undefined)?.sourceOutputGapId;
  return typeof gapId === "string" && gapId.trim() !== "";
};

/** Builds, publishes and returns the write result of one planning write. */
export function planningWriteResult<T extends Row | boolean | readonly Row[]>(
  family: PlanningFamily,
  operation: string,
  relation: "created" | "updated" | "deleted",
  data: T | undefined,
  options: PlanningWriteOptions = {},
): PlanningWriteResult<T> {
  const record = data && typeof data === "object" && !Array.isArray(data) ? (data as Row) : undefined;
  const id = typeof record?.id === "string" ? record.id : options.id;
  const missing = data === undefined || data === false;
  const [skipCode, skipWarning] = NOT_FOUND[family];
  const projectId = options.projectId ?? (typeof record?.projectId === "string" ? record.projectId : undefined);
  const module = MODULE_OF[family];
  const scopes: AffectedScope[] = (SCOPE_REASONS[module] ?? []).map((reason) => (projectId ? { module, projectId, reason } : { module, reason }));
  scopes.push({ module: "planning", reason: `${operation} changed planning data.` });
  const keys = [...FAMILY_KEYS[family]];
  if (keys.includes("reviewContext.changed")) scopes.push({ module: "review", reason: "Review context may need to reload." });
  if (keys.includes("aiContext.changed")) scopes.push({ module: "ai", reason: "AI context may need to reload." });
  const gapRecord = record ?? options.before;
  if (family === "task" && namesOutputGap(gapRecord)) keys.push("output.gap.changed");
  const feedback = entityWriteFeedback({
    operation,
    primaryEntity: !missing && id ? { type: ENTITY_TYPE_OF[family], id, relation } : undefined,
    affectedScopes: scopes,
    refreshKeys: keys,
    skipped: missing ? [options.skippedReason ?? skipCode] : [],
    warnings: missing ? [options.missingWarning ?? skipWarning, ...(options.warnings ?? [])] : (options.warnings ?? []),
    messages: options.messages,
    status: missing ? "skipped" : undefined,
    data,
  });
  const published = publishServiceWrite(feedback) ?? feedback;
  return missing ? { status: published.status, feedback: published } : { status: published.status, data, feedback: published };
}

/** The search text matches case-insensitively in title, description or any tag. */
export const matchesSearch = (record: Row, search: unknown): boolean => {
  if (typeof search !== "string" || search.trim() === "") return true;
  const needle = search.trim().toLowerCase();
  const fields = [record.title, record.description, ...(Array.isArray(record.tags) ? record.tags : [])];
  return fields.some((value) => typeof value === "string" && value.toLowerCase().includes(needle));
};
