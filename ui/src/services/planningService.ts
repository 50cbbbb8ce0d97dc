// The planning facade of the pages: validated, normalised writes through the planning repository,
// each ending in a write feedback that is published as a refresh event, and filtered queries.
import { nowIso } from "../data/clock";
import type { PlanningRecord, PlanningSnapshot } from "../data/planning/envelope";
import type { PlanningInput, PlanningPatch, PlanningRepository } from "../data/planning/repository";
import { isArchivedProject, isLive } from "../data/planning/snapshotCommit";
import { getRoutinePeriodKey } from "./planningSummaries";
import { dayNumber } from "./planningDates";
import { PlanningReviews, type ReviewPorts } from "./planningReviews";
import { matchesSearch, planningWriteResult, type PlanningWriteResult } from "./planningServiceKit";
import type { Row } from "../data/row";
import type { QueryFilter } from "./planningQuery";

export type { QueryFilter };

export type { PlanningWriteResult } from "./planningServiceKit";
export { selectReviews } from "./planningReviews";

// ---- input rules

const trimmedOrAbsent = (record: Row, field: string): void => {
  if (!(field in record)) return;
  const value = record[field];
  if (typeof value !== "string") return;
  const trimmed = value.trim();
  if (trimmed === "") record[field] = undefined;
  else record[field] = trimmed;
};

const CHECKPOINT_STATUSES = new Set(["completed", "active", "blocked", "abandoned", "planned"]);
const FREQUENCIES = new Set(["daily", "weekly", "monthly"]);
const TARGET_TYPES = new Set(["count", "description"]);
const REOPEN_STATUSES = new Set(["todo", "doing", "blocked"]);

export { isArchivedProject };
const isArchivedItem = (r: Row) => r.status === "archived" || r.captureState === "archived" || !!r.archivedAt;

const byOrderThen = (...fields: string[]) => (a: Row, b: Row): number => {
  const ao = typeof a.orderIndex === "number" ? a.orderIndex : 0;
  const bo = typeof b.orderIndex === "number" ? b.orderIndex : 0;
  if (ao !== bo) return ao - bo;
  for (const field of fields) {
    const c = String(a[field] ?? "").localeCompare(String(b[field] ?? ""));
    if (c !== 0) return c;
  }
  return 0;
};

const uniqueIds = (ids: readonly string[]): string[] => [...new Set(ids.filter((id) => typeof id === "string" && id !== ""))];

// Pure selections over one snapshot, so a page model can read the snapshot once.
export const selectProjects = (data: PlanningSnapshot, filter: QueryFilter = {}): PlanningRecord[] =>
  data.projects.filter((p) =>
    (filter.includeDeleted || isLive(p)) && (filter.includeArchived || !isArchivedProject(p)) &&
    (!filter.directionId || p.directionId === filter.directionId) && (!filter.status || p.status === filter.status) &&
    (!filter.priority || p.priority === filter.priority) && matchesSearch(p, filter.search));

export const selectRouteNodes = (data: PlanningSnapshot, filter: QueryFilter = {}): PlanningRecord[] =>
  data.routeNodes.filter((r) =>
    (filter.includeDeleted || isLive(r)) && (filter.includeArchived || !isArchivedItem(r)) &&
    (!filter.projectId || r.projectId === filter.projectId) && (!filter.parentNodeId || r.parentNodeId === filter.parentNodeId) &&
    (!filter.status || r.status === filter.status) && matchesSearch(r, filter.search));

export const selectTasks = (data: PlanningSnapshot, filter: QueryFilter = {}): PlanningRecord[] =>
  data.tasks.filter((t) =>
    (filter.includeDeleted || isLive(t)) && (filter.includeArchived || !isArchivedItem(t)) &&
    (!filter.projectId || t.projectId === filter.projectId) && (!filter.routeNodeId || t.routeNodeId === filter.routeNodeId) &&
    (!filter.status || t.status === filter.status) && (!filter.priority || t.priority === filter.priority) &&
    (!filter.timeBucket || t.timeBucket === filter.timeBucket) && matchesSearch(t, filter.search));

export class PlanningService {
  private readonly reviews: PlanningReviews;

  constructor(private readonly repository: PlanningRepository, private readonly now: () => string = nowIso, reviewPorts: Partial<ReviewPorts> = {}) {
    this.reviews = new PlanningReviews(repository, now, reviewPorts);
  }

  private data(): Promise<PlanningSnapshot> {
    return this.repository.getPlanningFirstLayerData();
  }

  // ---- projects

  async queryProjects(filter: QueryFilter = {}): Promise<PlanningRecord[]> {
    return selectProjects(await this.data(), filter);
  }

  async getProjectById(id: string): Promise<PlanningRecord | undefined> {
    return (await this.data()).projects.find((p) => p.id === id && isLive(p));
  }

  async createProject(input: PlanningInput): Promise<PlanningWriteResult> {
    const title = typeof input.title === "string" ? input.title.trim() : "";
    if (!title) throw new Error("Project title is required.");
    const created = await this.repository.createProject({ ...input, title });
    return planningWriteResult("project", "planning.createProject", "created", created);
  }

  async updateProject(id: string, patch: PlanningPatch): Promise<PlanningWriteResult> {
    const updated = await this.repository.updateProject(id, patch);
    return planningWriteResult("project", "planning.updateProject", "updated", updated, { id });
  }

  /** Returns an archived project to work, by default at the first stage, as archived routes and tasks return. */
  async restoreProject(id: string, options: { status?: string } = {}): Promise<PlanningWriteResult> {
    const restored = await this.repository.restoreProject(id, { status: options.status ?? "planning" });
    return planningWriteResult("project", "planning.restoreProject", "updated", restored, { id, projectId: id, skippedReason: "project_not_found_or_not_archived" });
  }

  async deleteProject(id: string, options: { note?: string } = {}): Promise<PlanningWriteResult<boolean>> {
    const deleted = await this.repository.deleteProject(id, options);
    return planningWriteResult("project", "planning.deleteProject", "deleted", deleted, { id, projectId: id, skippedReason: "project_not_found_or_already_deleted" });
  }

  // ---- route nodes

  async queryRouteNodes(filter: QueryFilter = {}): Promise<PlanningRecord[]> {
    return selectRouteNodes(await this.data(), filter);
  }

  async getRouteNodeById(id: string): Promise<PlanningRecord | undefined> {
    return (await this.data()).routeNodes.find((r) => r.id === id && isLive(r));
  }

  private checkRouteDates(start: unknown, end: unknown): void {
    const s = typeof start === "string" ? dayNumber(start.trim()) : undefined;
    const e = typeof end === "string" ? dayNumber(end.trim()) : undefined;
    if (s !== undefined && e !== undefined && s > e) throw new Error("RouteNode startDate cannot be later than endDate.");
  }

  private normalizeRouteInput(input: Row): Row {
    const record: Row = { ...input };
    if ("title" in record) {
      const title = typeof record.title === "string" ? record.title.trim() : "";
      if (!title) throw new Error("RouteNode title is required.");
      record.title = title;
    }
    for (const field of ["description", "objective", "expectedOutput", "timeLabel", "resultNote"]) trimmedOrAbsent(record, field);
    for (const field of ["startDate", "endDate"]) if (typeof record[field] === "string") record[field] = (record[field] as string).trim() || undefined;
    if ("showInGantt" in record) record.showInGantt = record.showInGantt !== false;
    return record;
  }

  async createRouteNode(input: PlanningInput): Promise<PlanningWriteResult> {
    if (!("title" in input)) throw new Error("RouteNode title is required.");
    const record = this.normalizeRouteInput(input);
    this.checkRouteDates(record.startDate, record.endDate);
    if (record.showInGantt === undefined) record.showInGantt = true;
    const created = await this.repository.createRouteNode(record);
    return planningWriteResult("routeNode", "planning.createRouteNode", "created", created);
  }

  async updateRouteNode(id: string, patch: PlanningPatch): Promise<PlanningWriteResult> {
    const record = this.normalizeRouteInput(patch);
    if ("startDate" in record || "endDate" in record) {
      const stored = await this.getRouteNodeById(id);
      this.checkRouteDates("startDate" in record ? record.startDate : stored?.startDate, "endDate" in record ? record.endDate : stored?.endDate);
    }
    const updated = await this.repository.updateRouteNode(id, record);
    return planningWriteResult("routeNode", "planning.updateRouteNode", "updated", updated, { id });
  }

  async archiveRouteNode(id: string, options: { note?: string } = {}): Promise<PlanningWriteResult> {
    const stored = await this.getRouteNodeById(id);
    const patch: Row = { status: "archived", captureState: "archived", archivedAt: this.now() };
    if (options.note) patch.customFields = { ...((stored?.customFields as Row) ?? {}), archiveNote: options.note };
    return this.updateRouteNode(id, patch);
  }

  async restoreRouteNode(id: string, options: { status?: string } = {}): Promise<PlanningWriteResult> {
    return this.updateRouteNode(id, { status: options.status ?? "planned", captureState: "pending", archivedAt: undefined });
  }

  async deleteRouteNode(id: string): Promise<PlanningWriteResult<boolean>> {
    const deleted = await this.repository.deleteRouteNode(id);
    return planningWriteResult("routeNode", "planning.deleteRouteNode", "deleted", deleted, { id, skippedReason: "route_node_not_found_or_already_deleted" });
  }

  // ---- checkpoints

  /** Checks in the order the user reads the form: title, parent, status. */
  private async normalizeCheckpoint(kind: "Route" | "Task", input: Row, creating: boolean, checkParent: (id: unknown) => Promise<void>): Promise<Row> {
    const record: Row = { ...input };
    if (creating || "title" in record) {
      const title = typeof record.title === "string" ? record.title.trim() : "";
      if (!title) throw new Error(`${kind}Checkpoint title is required.`);
      record.title = title;
    }
    const parentField = kind === "Route" ? "routeNodeId" : "taskId";
    if (creating || parentField in record) await checkParent(record[parentField]);
    if (creating && record.status === undefined) record.status = "planned";
    if ("status" in record && !CHECKPOINT_STATUSES.has(String(record.status))) throw new Error(`${kind}Checkpoint status is not supported: ${String(record.status)}.`);
    for (const field of ["description", "acceptanceCriteria", "dueDate", "feedback"]) trimmedOrAbsent(record, field);
    if (creating && typeof record.orderIndex !== "number") record.orderIndex = 0;
    return record;
  }

  private async checkRouteParent(routeNodeId: unknown): Promise<void> {
    if (typeof routeNodeId !== "string" || routeNodeId.trim() === "") throw new Error("RouteCheckpoint routeNodeId is required.");
    if (!(await this.getRouteNodeById(routeNodeId))) throw new Error(`RouteNode not found: ${routeNodeId}.`);
  }

  private async checkTaskParent(taskId: unknown): Promise<void> {
    if (typeof taskId !== "string" || taskId.trim() === "") throw new Error("TaskCheckpoint taskId is required.");
    if (!(await this.getTaskById(taskId))) throw new Error(`Task not found: ${taskId}.`);
  }

  /** Checkpoints of one list, by one owner or a set of owners, in display order. */
  private async checkpointsOf(list: "routeCheckpoints" | "taskCheckpoints", ownerField: string, owner: string | undefined, owners: readonly string[] | undefined, filter: QueryFilter) {
    const ids = owners ? new Set(owners) : undefined;
    return (await this.data())[list]
      .filter((c) => (filter.includeDeleted || isLive(c)) && (!owner || c[ownerField] === owner) &&
        (!ids || ids.has(String(c[ownerField]))) && (!filter.status || c.status === filter.status) && matchesSearch(c, filter.search))
      .sort(byOrderThen("dueDate", "title"));
  }

  private async checkpointsByOwners(list: "routeCheckpoints" | "taskCheckpoints", ownerField: string, ids: readonly string[], filter: QueryFilter) {
    const unique = uniqueIds(ids);
    const all = await this.checkpointsOf(list, ownerField, undefined, unique, filter);
    return new Map(unique.map((id) => [id, all.filter((c) => c[ownerField] === id)]));
  }

  queryRouteCheckpoints = (filter: QueryFilter = {}) => this.checkpointsOf("routeCheckpoints", "routeNodeId", filter.routeNodeId, filter.routeNodeIds, filter);
  queryRouteCheckpointsByRouteNode = (id: string, filter: QueryFilter = {}) => this.queryRouteCheckpoints({ ...filter, routeNodeId: id });
  queryRouteCheckpointsByRouteNodes = (ids: readonly string[], filter: QueryFilter = {}) => this.checkpointsByOwners("routeCheckpoints", "routeNodeId", ids, filter);

  async createRouteCheckpoint(input: PlanningInput): Promise<PlanningWriteResult> {
    const created = await this.repository.createRouteCheckpoint(await this.normalizeCheckpoint("Route", input, true, (id) => this.checkRouteParent(id)));
    return planningWriteResult("routeCheckpoint", "planning.createRouteCheckpoint", "created", created);
  }

  async updateRouteCheckpoint(id: string, patch: PlanningPatch): Promise<PlanningWriteResult> {
    const updated = await this.repository.updateRouteCheckpoint(id, await this.normalizeCheckpoint("Route", patch, false, (parent) => this.checkRouteParent(parent)));
    return planningWriteResult("routeCheckpoint", "planning.updateRouteCheckpoint", "updated", updated, { id });
  }

  async deleteRouteCheckpoint(id: string): Promise<PlanningWriteResult<boolean>> {
    const deleted = await this.repository.deleteRouteCheckpoint(id);
    return planningWriteResult("routeCheckpoint", "planning.deleteRouteCheckpoint", "deleted", deleted, { id, skippedReason: "route_checkpoint_not_found_or_already_deleted" });
  }

  queryTaskCheckpoints = (filter: QueryFilter = {}) => this.checkpointsOf("taskCheckpoints", "taskId", filter.taskId, filter.taskIds, filter);
  queryTaskCheckpointsByTask = (id: string, filter: QueryFilter = {}) => this.queryTaskCheckpoints({ ...filter, taskId: id });
  queryTaskCheckpointsByTasks = (ids: readonly string[], filter: QueryFilter = {}) => this.checkpointsByOwners("taskCheckpoints", "taskId", ids, filter);

  async createTaskCheckpoint(input: PlanningInput): Promise<PlanningWriteResult> {
    const created = await this.repository.createTaskCheckpoint(await this.normalizeCheckpoint("Task", input, true, (id) => this.checkTaskParent(id)));
    return planningWriteResult("taskCheckpoint", "planning.createTaskCheckpoint", "created", created);
  }

  async updateTaskCheckpoint(id: string, patch: PlanningPatch): Promise<PlanningWriteResult> {
    const updated = await this.repository.updateTaskCheckpoint(id, await this.normalizeCheckpoint("Task", patch, false, (parent) => this.checkTaskParent(parent)));
    return planningWriteResult("taskCheckpoint", "planning.updateTaskCheckpoint", "updated", updated, { id });
  }

  async deleteTaskCheckpoint(id: string): Promise<PlanningWriteResult<boolean>> {
    const deleted = await this.repository.deleteTaskCheckpoint(id);
    return planningWriteResult("taskCheckpoint", "planning.deleteTaskCheckpoint", "deleted", deleted, { id, skippedReason: "task_checkpoint_not_found_or_already_deleted" });
  }

  // ---- research routines and check-ins

  async queryResearchRoutines(filter: QueryFilter = {}): Promise<PlanningRecord[]> {
    const projects = filter.projectIds ? new Set(filter.projectIds) : undefined;
    return (await this.data()).researchRoutines
      .filter((r) => {
        if (!filter.includeDeleted && !isLive(r)) return false;
        const owner = typeof r.projectId === "string" && r.projectId ? r.projectId : undefined;
        const projectFiltered = filter.projectId !== undefined || projects !== undefined;
        if (projectFiltered) {
          const inScope = owner !== undefined && (owner === filter.projectId || (projects?.has(owner) ?? false));
          if (!inScope && !(filter.includeGlobal && owner === undefined)) return false;
        }
        return (!filter.frequency || r.frequency === filter.frequency) && (!filter.targetType || r.targetType === filter.targetType) &&
          (filter.isActive === undefined || (r.isActive !== false) === filter.isActive) && matchesSearch(r, filter.search);
      })
      .sort(byOrderThen("startDate", "title"));
  }

  async getResearchRoutineById(id: string): Promise<PlanningRecord | undefined> {
    return (await this.data()).researchRoutines.find((r) => r.id === id && isLive(r));
  }

  private async normalizeRoutine(input: Row, creating: boolean, stored?: Row): Promise<Row> {
    const record: Row = { ...input };
    if (creating || "title" in record) {
      const title = typeof record.title === "string" ? record.title.trim() : "";
      if (!title) throw new Error("ResearchRoutine title is required.");
      record.title = title;
    }
    if ("projectId" in record && record.projectId !== undefined) {
      if (typeof record.projectId !== "string" || record.projectId.trim() === "") throw new Error("ResearchRoutine projectId cannot be empty.");
      if (!(await this.getProjectById(record.projectId))) throw new Error(`ResearchRoutine project was not found: ${record.projectId}.`);
    }
    if (creating && record.frequency === undefined) record.frequency = "daily";
    if ("frequency" in record && !FREQUENCIES.has(String(record.frequency))) throw new Error(`ResearchRoutine frequency is not supported: ${String(record.frequency)}.`);
    if (creating && record.targetType === undefined) record.targetType = "count";
    if ("targetType" in record && !TARGET_TYPES.has(String(record.targetType))) throw new Error(`ResearchRoutine targetType is not supported: ${String(record.targetType)}.`);
    const targetType = "targetType" in record ? record.targetType : stored?.targetType;
    if (targetType === "count" && (creating || "targetCount" in record || "targetType" in record)) {
      const count = Number("targetCount" in record ? record.targetCount : stored?.targetCount);
      record.targetCount = Number.isFinite(count) ? Math.max(1, Math.floor(count)) : 1;
    }
    if (creating && record.isActive === undefined) record.isActive = true;
    for (const field of ["startDate", "endDate"]) trimmedOrAbsent(record, field);
    if (creating && typeof record.orderIndex !== "number") record.orderIndex = 0;
    return record;
  }

  async createResearchRoutine(input: PlanningInput): Promise<PlanningWriteResult> {
    const created = await this.repository.createResearchRoutine(await this.normalizeRoutine(input, true));
    return planningWriteResult("researchRoutine", "planning.createResearchRoutine", "created", created);
  }

  async updateResearchRoutine(id: string, patch: PlanningPatch): Promise<PlanningWriteResult> {
    const updated = await this.repository.updateResearchRoutine(id, await this.normalizeRoutine(patch, false, await this.getResearchRoutineById(id)));
    return planningWriteResult("researchRoutine", "planning.updateResearchRoutine", "updated", updated, { id });
  }

  async deleteResearchRoutine(id: string): Promise<PlanningWriteResult<boolean>> {
    const deleted = await this.repository.deleteResearchRoutine(id);
    return planningWriteResult("researchRoutine", "planning.deleteResearchRoutine", "deleted", deleted, { id, skippedReason: "research_routine_not_found" });
  }

  async queryRoutineCheckIns(filter: QueryFilter = {}): Promise<PlanningRecord[]> {
    const ids = filter.routineIds ? new Set(filter.routineIds) : undefined;
    return (await this.data()).routineCheckIns
      .filter((c) => (filter.includeDeleted || isLive(c)) && (!filter.routineId || c.routineId === filter.routineId) && (!ids || ids.has(String(c.routineId))) &&
        (!filter.projectId || c.projectId === filter.projectId) && (!filter.periodKey || c.periodKey === filter.periodKey) && matchesSearch(c, filter.search))
      .sort((a, b) => String(b.checkedAt ?? "").localeCompare(String(a.checkedAt ?? "")) || String(b.updatedAt ?? "").localeCompare(String(a.updatedAt ?? "")) || String(a.title ?? "").localeCompare(String(b.title ?? "")));
  }

  async queryRoutineCheckInsByRoutines(ids: readonly string[], filter: QueryFilter = {}): Promise<Map<string, PlanningRecord[]>> {
    const unique = uniqueIds(ids);
    const all = await this.queryRoutineCheckIns({ ...filter, routineId: undefined, routineIds: unique });
    return new Map(unique.map((id) => [id, all.filter((c) => c.routineId === id)]));
  }

  queryRoutineCheckInsByRoutine = (id: string, filter: QueryFilter = {}) => this.queryRoutineCheckIns({ ...filter, routineId: id });

  async getRoutineCheckInById(id: string): Promise<PlanningRecord | undefined> {
    return (await this.data()).routineCheckIns.find((c) => c.id === id && isLive(c));
  }

  getRoutinePeriodKey = getRoutinePeriodKey;

  async createRoutineCheckIn(input: PlanningInput): Promise<PlanningWriteResult> {
    const routineId = input.routineId;
    if (typeof routineId !== "string" || routineId.trim() === "") throw new Error("RoutineCheckIn routineId is required.");
    const routine = await this.getResearchRoutineById(routineId);
    if (!routine) throw new Error(`ResearchRoutine not found: ${routineId}.`);
    const record: Row = { ...input };
    if (record.projectId === undefined && typeof routine.projectId === "string" && routine.projectId) record.projectId = routine.projectId;
    if (record.title === undefined) record.title = `Check-in: ${String(routine.title ?? "")}`;
    if (record.checkedAt === undefined) record.checkedAt = this.now();
    if (record.periodKey === undefined) record.periodKey = getRoutinePeriodKey(record.checkedAt, routine.frequency);
    const count = Number(record.count ?? 1);
    record.count = Number.isFinite(count) ? Math.max(1, Math.floor(count)) : 1;
    const created = await this.repository.createRoutineCheckIn(record);
    return planningWriteResult("routineCheckIn", "planning.createRoutineCheckIn", "created", created);
  }

  // ---- tasks

  async queryTasks(filter: QueryFilter = {}): Promise<PlanningRecord[]> {
    return selectTasks(await this.data(), filter);
  }

  async getTaskById(id: string): Promise<PlanningRecord | undefined> {
    return (await this.data()).tasks.find((t) => t.id === id && isLive(t));
  }

  private async checkTaskOwners(projectId: unknown, routeNodeId: unknown): Promise<void> {
    const data = await this.data();
    if (typeof projectId !== "string" || !data.projects.some((p) => p.id === projectId && isLive(p))) throw new Error(`Task project was not found: ${String(projectId)}.`);
    if (routeNodeId === undefined || routeNodeId === null || routeNodeId === "") return;
    const route = data.routeNodes.find((r) => r.id === routeNodeId && isLive(r));
    if (!route) throw new Error(`Task route was not found: ${String(routeNodeId)}.`);
    if (route.projectId !== projectId) throw new Error(`Task route ${String(routeNodeId)} does not belong to project ${projectId}.`);
  }

  async createTask(input: PlanningInput): Promise<PlanningWriteResult> {
    const record: Row = { ...input };
    await this.checkTaskOwners(record.projectId, record.routeNodeId);
    if (record.status === "done" && record.completedAt === undefined) record.completedAt = this.now();
    const created = await this.repository.createTask(record);
    return planningWriteResult("task", "planning.createTask", "created", created);
  }

  private async applyTaskUpdate(id: string, patch: Row, operation: string, skippedReason?: string): Promise<PlanningWriteResult> {
    const stored = await this.getTaskById(id);
    if (!stored) return planningWriteResult<PlanningRecord>("task", operation, "updated", undefined, { id, skippedReason });
    const record: Row = { ...patch };
    if ("projectId" in record || "routeNodeId" in record) {
      await this.checkTaskOwners("projectId" in record ? record.projectId : stored.projectId, "routeNodeId" in record ? record.routeNodeId : stored.routeNodeId);
    }
    if ("status" in record && !("completedAt" in patch)) {
      if (record.status === "done" && stored.status !== "done") record.completedAt = this.now();
      if (record.status !== "done" && stored.status === "done") record.completedAt = undefined;
    }
    const updated = await this.repository.updateTask(id, record);
    return planningWriteResult("task", operation, "updated", updated, { id, skippedReason });
  }

  updateTask = (id: string, patch: PlanningPatch) => this.applyTaskUpdate(id, patch, "planning.updateTask");

  completeTask = (id: string, options: { patch?: Row; completionNote?: string } = {}) => {
    const patch: Row = { ...(options.patch ?? {}), status: "done", completedAt: this.now() };
    if (options.completionNote !== undefined) patch.resultNote = options.completionNote;
    return this.applyTaskUpdate(id, patch, "planning.completeTask", "task_complete_failed");
  };

  reopenTask = async (id: string, options: { status?: string; patch?: Row; note?: string } = {}) => {
    const status = options.status ?? "todo";
    if (!REOPEN_STATUSES.has(status)) throw new Error(`Task reopen status is not supported: ${status}.`);
    const patch: Row = { ...(options.patch ?? {}), status, completedAt: undefined, archivedAt: undefined };
    if (options.note) {
      const stored = await this.getTaskById(id);
      patch.customFields = { ...((stored?.customFields as Row) ?? {}), ...((patch.customFields as Row) ?? {}), reopenNote: options.note, reopenedAt: this.now() };
    }
    return this.applyTaskUpdate(id, patch, "planning.reopenTask", "task_reopen_failed");
  };

  postponeTask = (id: string, options: { dueDate?: string; scheduledDate?: string; reason?: string; patch?: Row } = {}) => {
    const patch: Row = { ...(options.patch ?? {}), status: "delayed", completedAt: undefined, postponedAt: this.now() };
    if (options.dueDate !== undefined) patch.dueDate = options.dueDate;
    if (options.scheduledDate !== undefined) patch.scheduledDate = options.scheduledDate;
    if (options.reason !== undefined) patch.postponedReason = options.reason;
    return this.applyTaskUpdate(id, patch, "planning.postponeTask", "task_postpone_failed");
  };

  archiveTask = async (id: string, options: { note?: string } = {}) => {
    const stored = await this.getTaskById(id);
    // Archiving keeps a done task's completion stamp: it is not a status change away from "done".
    const patch: Row = { status: "archived", archivedAt: this.now(), completedAt: stored?.completedAt };
    if (options.note) patch.customFields = { ...((stored?.customFields as Row) ?? {}), archiveNote: options.note };
    return this.applyTaskUpdate(id, patch, "planning.updateTask");
  };

  restoreTask = (id: string, options: { status?: string } = {}) =>
    this.applyTaskUpdate(id, { status: options.status ?? "todo", captureState: "pending", archivedAt: undefined }, "planning.updateTask");

  async deleteTask(id: string): Promise<PlanningWriteResult<boolean>> {
    const stored = await this.getTaskById(id);
    const deleted = await this.repository.deleteTask(id);
    return planningWriteResult("task", "planning.deleteTask", "deleted", deleted, {
      id, projectId: stored?.projectId as string | undefined, skippedReason: "task_not_found_or_already_deleted", before: deleted ? stored : undefined,
    });
  }

  // ---- reviews (planningReviews.ts)

  validateReviewCreateInput: PlanningReviews["validateReviewCreateInput"] = (input) => this.reviews.validateReviewCreateInput(input);
  createReview: PlanningReviews["createReviewWithTargets"] = (input) => this.reviews.createReview(input);
  createReviewWithTargets: PlanningReviews["createReviewWithTargets"] = (input) => this.reviews.createReviewWithTargets(input);
  finishReviewCreate: PlanningReviews["finishReviewCreate"] = (id, input) => this.reviews.finishReviewCreate(id, input);
  updateReview: PlanningReviews["updateReview"] = (id, patch) => this.reviews.updateReview(id, patch);
  archiveReview: PlanningReviews["archiveReview"] = (id, options) => this.reviews.archiveReview(id, options);
  restoreReview: PlanningReviews["restoreReview"] = (id) => this.reviews.restoreReview(id);
  deleteReview: PlanningReviews["deleteReview"] = (id, options) => this.reviews.deleteReview(id, options);
  getReviewById: PlanningReviews["getReviewById"] = (id) => this.reviews.getReviewById(id);
  queryReviewFirstLayerIdentities: PlanningReviews["queryReviewFirstLayerIdentities"] = (filter) => this.reviews.queryReviewFirstLayerIdentities(filter);
  queryReviewCatalog: PlanningReviews["queryReviewCatalog"] = (filter) => this.reviews.queryReviewCatalog(filter);
  reviewCatalogOf: PlanningReviews["reviewCatalogOf"] = (reviews, readIds) => this.reviews.reviewCatalogOf(reviews, readIds);
  queryReviews: PlanningReviews["queryReviews"] = (filter) => this.reviews.queryReviews(filter);
  ensureReviewTargetLink: PlanningReviews["ensureReviewTargetLink"] = (reviewId, target) => this.reviews.ensureReviewTargetLink(reviewId, target);
  queryReviewTargets: PlanningReviews["queryReviewTargets"] = (reviewId) => this.reviews.queryReviewTargets(reviewId);
  replaceReviewTargets: PlanningReviews["replaceReviewTargets"] = (reviewId, targets) => this.reviews.replaceReviewTargets(reviewId, targets);

  /** Every list of the first layer at once, for page models that need several. */
  snapshot = (): Promise<PlanningSnapshot> => this.data();
}
