// Research context read by the Projects page and the Outputs side: a project's overview context,
// the output gaps of tasks and route nodes with their fallback fields, a gap's closure state, and
// the progress summaries of the planning pages under their service names. Read-only.
import { nowIso } from "../data/clock";
import { listWritableRuns } from "../data/lifecycle/mountedManuscript";
import { isLive } from "../data/planning/snapshotCommit";
import type { PlanningRecord, PlanningSnapshot } from "../data/planning/envelope";
import {
  compact, ContextView, crossModuleContext, incomingRelations, missingReferenceKey, rawEntityLink, outgoingRelations, summarizeRecord, summarizeRelation,
  type ContextCollection, type ContextRecordReader, type EntitySummary, type RawRelation, type RelationSummary,
} from "./entityContextService";
import { resolveEntityReferenceWithRecord, type ReferenceReadPorts } from "./entityLinkService";
import { createLiteratureContextService } from "./literatureContextService";
import type { MissingReference as LiteratureMissingReference } from "./literatureReadContext";
import { selectReviews, type PlanningService } from "./planningService";
import {
  projectRoutineSummary, routeCheckpointProgressSummary, routeTaskSummary, routineCurrentPeriodSummary, taskCheckpointProgressSummary,
  type ProjectOverviewContext as OverviewContextFields, type ProjectRoutineSummary, type RouteCheckpointProgressSummary,
  type RouteTaskSummary, type RoutineCurrentPeriodSummary, type TaskCheckpointProgressSummary,
} from "./planningSummaries";
import type { Row } from "../data/row";

const text = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);

// ---- answers

export interface ProjectOverviewContext extends Omit<OverviewContextFields, "reviews"> {
  reviews: EntitySummary[];
}

export interface OutputGapTaskSummary {
  outputGap: EntitySummary; tasks: EntitySummary[]; relationSummaries: RelationSummary[];
  relationSource: "entityLink" | "relatedTaskIdFallback" | "none"; status?: string; priority?: string; warning?: string;
}

export interface RouteNodeOutputGapEntry {
  outputGapId: string; title: string; status?: string; priority?: string; gapType?: string; severity?: string; sourceCandidateId?: string;
  sourceFindingId?: string; relationType: string; linkedAt?: string; outputGap: EntitySummary; relationSummary?: RelationSummary;
}

export interface OutputGapRouteNodeEntry {
  routeNodeId: string; title: string; status?: string; relationType: string; linkedAt?: string; routeNode: EntitySummary; relationSummary?: RelationSummary;
}

export interface OutputGapClosureContext {
  outputGapId: string; taskSummary: OutputGapTaskSummary; completedTasks: PlanningRecord[]; activeTasks: PlanningRecord[];
  isResolved: boolean; isPartiallyResolved: boolean; isUnresolved: boolean; warnings: string[];
}

export const RELATED_TASK_FALLBACK_DESCRIPTION = "OutputGap.relatedTaskId fallback relation.";
export const RELATED_TASK_FALLBACK_WARNING = "No EntityLink found; relatedTaskId was used as a read-only fallback.";
export const ROUTE_NODE_FALLBACK_RELATION = "relatedRouteNodeIdFallback";

/** A custom field's text value; records keep custom fields as an object or as a list of {id, name, value}. */
function customText(record: Row, ...names: string[]): string | undefined {
  const fields = record.customFields;
  for (const name of names) {
    let value: unknown;
    if (Array.isArray(fields)) {
      const field = fields.find((f): f is Row => !!f && typeof f === "object" && ((f as Row).name === name || (f as Row).id === name));
      value = field?.value;
    } else if (fields && typeof fields === "object") {
      value = (fields as Row)[name];
    }
    if (typeof value === "string") return value;
  }
  return undefined;
}

// ---- project overview

/**
 * A project's literature context read through the view, so the projects of one page share its reads.
 * Only the project scope is asked for: the entries, their links and what the links point at.
 */
function projectLiteratureContext(view: ContextView, projectId: string): Promise<Row> {
  const unread = async (): Promise<never> => {
    throw new Error("Not part of a project's literature context.");
  };
  const reads: ReferenceReadPorts = {
    readPlanning: async () => (await view.planning()) as unknown as Row,
    // Every collection a reference can name is one the view reads.
    readCollection: (name, id) => view.collectionRecord(name as ContextCollection, id),
  };
  return createLiteratureContextService({
    listLiteratures: () => view.list("literatures"), listLinks: () => view.list("literatureLinks"),
    resolveTarget: (targetType, targetId) => resolveEntityReferenceWithRecord({ targetType, targetId }, reads),
    getLiterature: unread, linksOf: unread, fileRefsOf: unread, bindingIdentity: unread, manuscriptStatus: unread, readiness: unread,
    experimentScope: unread, outputCandidateScope: unread,
  }).getProjectLiteratureContext(projectId);
}

export async function projectOverviewContext(view: ContextView, projectId: string, now: () => string = nowIso): Promise<ProjectOverviewContext> {
  const [snapshot, experiments, runs, literature, resultItems, findings, candidates, gaps, outputs, context] = await Promise.all([
    view.planning(), view.list("experiments"), view.list("experimentRuns"), projectLiteratureContext(view, projectId), view.list("resultItems"),
    view.list("findings"), view.list("outputCandidates"), view.list("outputGaps"), view.list("outputs"), crossModuleContext(view, "project", projectId),
  ]);
  const linked = new Map<string, Set<string>>();
  const addLinked = (end: EntitySummary) => {
    const ids = linked.get(end.entityType) ?? new Set<string>();
    ids.add(end.entityId);
    linked.set(end.entityType, ids);
  };
  context.outgoingLinks.forEach((relation) => addLinked(relation.target));
  context.incomingLinks.forEach((relation) => addLinked(relation.source));
  const count = (type: string, ids: readonly string[]) => new Set([...ids, ...(linked.get(type) ?? [])]).size;
  const own = (rows: Row[]) => rows.filter((row) => row.projectId === projectId).map((row) => String(row.id));
  const experimentIds = own(experiments);
  const experimentSet = new Set(experimentIds);
  // Only runs that may still be written count: a run whose project differs from its experiment's does not.
  const ownRuns = runs.filter((run) => experimentSet.has(String(run.experimentId)));
  const runIds = (await listWritableRuns((type, id) => view.record(type, id), ownRuns)).map((run) => String(run.id));
  const literatureMissing = (literature.missingReferences ?? []) as LiteratureMissingReference[];
  const warnings = [...new Set([...context.warnings, ...((literature.warnings ?? []) as string[])].filter((warning) => warning !== ""))];
  const missingReferenceCount = new Set([...context.missingReferences, ...literatureMissing].map(missingReferenceKey)).size;
  return {
    reviews: selectReviews(snapshot, { projectId }).map((review) => summarizeRecord("review", review)),
    experimentEvidenceCount: count("experiment", experimentIds) + count("experimentRun", runIds),
    literatureEvidenceCount: count("literature", (literature.literatures as Row[]).map((entry) => String(entry.id))),
    outputEvidenceCount: count("resultItem", own(resultItems)) + count("finding", own(findings)) + count("outputCandidate", own(candidates)) + count("output", own(outputs)),
    outputGapCount: count("outputGap", own(gaps)),
    warnings, missingReferenceCount, partial: context.partial || literature.partial === true, generatedAt: now(),
  };
}

// ---- output gaps

/** The source candidate of a gap: the candidate its "blocks" conversion relation points to. */
export async function outputCandidateIdByGapId(view: ContextView, gapId: string): Promise<string | undefined> {
  const relations = (await view.groupBy("outputConversionRelations", "sourceId")).get(gapId) ?? [];
  const blocking = relations
    .filter((r) => r.relationType === "blocks" && r.sourceType === "outputGap" && r.targetType === "outputCandidate" && text(r.targetId))
    .sort((a, b) => String(a.createdAt ?? "").localeCompare(String(b.createdAt ?? "")) || String(a.id ?? "").localeCompare(String(b.id ?? "")));
  return blocking[0] ? String(blocking[0].targetId) : undefined;
}

interface RelationEnd { relation: RawRelation; otherEnd: "source" | "target"; otherType: string; otherId: string }

const otherSummary = (entry: RelationEnd, summary: RelationSummary): EntitySummary => (entry.otherEnd === "source" ? summary.source : summary.target);

/** Both directions of an entity's links whose other end is of one of the types. */
async function relationsTo(view: ContextView, type: string, id: string, otherTypes: ReadonlySet<string>): Promise<RelationEnd[]> {
  // Literature links only ever put a literature entry at the other end, except from a literature entry itself.
  const withLiterature = otherTypes.has("literature");
  const [outgoing, incoming] = await Promise.all([
    type === "literature" || withLiterature ? outgoingRelations(view, type, id) : view.entityLinksFrom(type, id).then((links) => links.map(rawEntityLink)),
    incomingRelations(view, type, id, withLiterature),
  ]);
  return [
    ...outgoing.map((relation): RelationEnd => ({ relation, otherEnd: "target", otherType: relation.targetType, otherId: relation.targetId })),
    ...incoming.map((relation): RelationEnd => ({ relation, otherEnd: "source", otherType: relation.sourceType, otherId: relation.sourceId })),
  ].filter((entry) => otherTypes.has(entry.otherType));
}

/** Without duplicates: by link id, else by both ends and the relation type. */
function distinctRelations<T extends { relation: RawRelation }>(entries: T[]): T[] {
  const seen = new Set<string>();
  return entries.filter(({ relation }) => {
    const id = text(relation.link.id);
    const key = id !== undefined ? `id\u0000${id}` : [relation.sourceType, relation.sourceId, relation.targetType, relation.targetId, String(relation.link.relationType ?? "")].join("\u0000");
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

const TASK = new Set(["task"]);
const OUTPUT_GAP = new Set(["outputGap"]);
const ROUTE_NODE = new Set(["routeNode", "route"]);

export async function outputGapTaskSummary(view: ContextView, gapId: string): Promise<OutputGapTaskSummary | null> {
  const [gap, relations] = await Promise.all([view.record("outputGap", gapId), relationsTo(view, "outputGap", gapId, TASK)]);
  if (!gap) return null;
  const outputGap = await view.summary("outputGap", gapId);
  const relationSummaries = await Promise.all(relations.map(({ relation }) => summarizeRelation(view, relation)));
  const tasks: EntitySummary[] = [];
  const seen = new Set<string>();
  relations.forEach((entry, index) => {
    const task = otherSummary(entry, relationSummaries[index]!);
    if (seen.has(task.entityId)) return;
    seen.add(task.entityId);
    tasks.push(task);
  });
  const summary: OutputGapTaskSummary = { outputGap, tasks, relationSummaries, relationSource: relationSummaries.length > 0 ? "entityLink" : "none", status: text(gap.status), priority: text(gap.priority) };
  const relatedTaskId = text(gap.relatedTaskId);
  if (relationSummaries.length === 0 && relatedTaskId !== undefined) {
    const task = await view.summary("task", relatedTaskId);
    tasks.push(task);
    relationSummaries.push({ source: outputGap, target: task, relationType: "needs_followup_task", description: RELATED_TASK_FALLBACK_DESCRIPTION, linkSource: "fallbackField" });
    summary.relationSource = "relatedTaskIdFallback";
    summary.warning = RELATED_TASK_FALLBACK_WARNING;
  }
  return compact(summary);
}

/**
 * The tasks or route nodes that may have output gaps: an end of a link to a gap, or named by a live
 * gap's related field. Everything else has none, which lets a page skip thousands of records.
 */
export async function idsWithOutputGaps(view: ContextView, type: "task" | "routeNode"): Promise<Set<string>> {
  const [data, named] = await Promise.all([view.planning(), view.groupBy("outputGaps", type === "task" ? "relatedTaskId" : "relatedRouteNodeId")]);
  const ids = new Set(named.keys());
  for (const link of data.entityLinks) {
    if (!isLive(link)) continue;
    if (link.sourceType === type && link.targetType === "outputGap") ids.add(String(link.sourceId));
    if (link.targetType === type && link.sourceType === "outputGap") ids.add(String(link.targetId));
  }
  return ids;
}

export async function taskOutputGapSummaries(view: ContextView, taskId: string): Promise<{ taskId: string; outputGaps: OutputGapTaskSummary[] }> {
  const [relations, byTask] = await Promise.all([relationsTo(view, "task", taskId, OUTPUT_GAP), view.groupBy("outputGaps", "relatedTaskId")]);
  const gapIds = new Set(relations.map((entry) => entry.otherId));
  for (const gap of byTask.get(taskId) ?? []) gapIds.add(String(gap.id));
  const summaries = await Promise.all([...gapIds].map((gapId) => outputGapTaskSummary(view, gapId)));
  return { taskId, outputGaps: summaries.filter((s): s is OutputGapTaskSummary => s !== null) };
}

export async function routeNodeOutputGapSummaries(view: ContextView, routeNodeId: string): Promise<{ routeNodeId: string; outputGaps: RouteNodeOutputGapEntry[] }> {
  const [relations, byRouteNode] = await Promise.all([
    relationsTo(view, "routeNode", routeNodeId, OUTPUT_GAP).then(distinctRelations), view.groupBy("outputGaps", "relatedRouteNodeId"),
  ]);
  const linkedIds = new Set(relations.map((entry) => entry.otherId));
  const linked = relations.map(async (entry): Promise<RouteNodeOutputGapEntry> => {
    const otherId = entry.otherId;
    const [gap, relationSummary, sourceCandidateId] = await Promise.all([view.record("outputGap", otherId), summarizeRelation(view, entry.relation), outputCandidateIdByGapId(view, otherId)]);
    const outputGap = otherSummary(entry, relationSummary);
    return compact<RouteNodeOutputGapEntry>({
      outputGapId: otherId, title: text(gap?.title) ?? outputGap.title, status: text(gap?.status) ?? outputGap.status,
      priority: text(gap?.priority), gapType: text(gap?.gapType), severity: gap ? customText(gap, "severity", "outputGapSeverity") : undefined,
      sourceCandidateId, sourceFindingId: gap ? customText(gap, "sourceFindingId", "findingId") : undefined,
      relationType: relationSummary.relationType, linkedAt: relationSummary.createdAt, outputGap, relationSummary,
    });
  });
  const fallback = (byRouteNode.get(routeNodeId) ?? []).filter((gap) => !linkedIds.has(String(gap.id))).map(async (gap): Promise<RouteNodeOutputGapEntry> => {
    const outputGap = summarizeRecord("outputGap", gap);
    return compact<RouteNodeOutputGapEntry>({
      outputGapId: outputGap.entityId, title: outputGap.title, status: text(gap.status), priority: text(gap.priority), gapType: text(gap.gapType),
      severity: customText(gap, "severity", "outputGapSeverity"), sourceCandidateId: await outputCandidateIdByGapId(view, outputGap.entityId),
      sourceFindingId: customText(gap, "sourceFindingId", "findingId"), relationType: ROUTE_NODE_FALLBACK_RELATION, linkedAt: text(gap.updatedAt), outputGap,
    });
  });
  return { routeNodeId, outputGaps: await Promise.all([...linked, ...fallback]) };
}

export async function outputGapRouteNodeSummaries(view: ContextView, gapId: string): Promise<{ outputGapId: string; routeNodes: OutputGapRouteNodeEntry[] } | null> {
  const [gap, relations] = await Promise.all([view.record("outputGap", gapId), relationsTo(view, "outputGap", gapId, ROUTE_NODE).then(distinctRelations)]);
  if (!gap) return null;
  const routeNodes = await Promise.all(relations.map(async (entry): Promise<OutputGapRouteNodeEntry> => {
    const relationSummary = await summarizeRelation(view, entry.relation);
    const routeNode = otherSummary(entry, relationSummary);
    return compact<OutputGapRouteNodeEntry>({
      routeNodeId: entry.otherId, title: routeNode.title, status: routeNode.status, relationType: relationSummary.relationType,
      linkedAt: relationSummary.createdAt, routeNode, relationSummary,
    });
  }));
  const relatedRouteNodeId = text(gap.relatedRouteNodeId);
  if (relatedRouteNodeId !== undefined && !routeNodes.some((entry) => entry.routeNodeId === relatedRouteNodeId)) {
    const routeNode = await view.summary("routeNode", relatedRouteNodeId);
    routeNodes.push(compact<OutputGapRouteNodeEntry>({
      routeNodeId: relatedRouteNodeId, title: routeNode.title, status: routeNode.status, relationType: ROUTE_NODE_FALLBACK_RELATION, linkedAt: text(gap.updatedAt), routeNode,
    }));
  }
  return { outputGapId: gapId, routeNodes };
}

export async function outputGapClosureContext(view: ContextView, gapId: string): Promise<OutputGapClosureContext | null> {
  const taskSummary = await outputGapTaskSummary(view, gapId);
  if (!taskSummary) return null;
  const tasks = (await Promise.all(taskSummary.tasks.map((task) => view.record("task", task.entityId)))).filter((t): t is PlanningRecord => t !== undefined);
  const status = taskSummary.status;
  return {
    outputGapId: gapId, taskSummary,
    completedTasks: tasks.filter((task) => task.status === "done"),
    activeTasks: tasks.filter((task) => task.status !== "done" && task.status !== "cancelled" && task.status !== "archived"),
    isResolved: status === "resolved",
    isPartiallyResolved: status === "task_created" || status === "route_feedback_created",
    isUnresolved: status !== "resolved" && status !== "task_created" && status !== "route_feedback_created" && status !== "abandoned",
    warnings: taskSummary.warning ? [taskSummary.warning] : [],
  };
}

// ---- the service

const uniqueIds = (ids: readonly string[]): string[] => [...new Set(ids.filter((id) => typeof id === "string" && id !== ""))];

export class ResearchContextService {
  constructor(
    private readonly service: PlanningService,
    private readonly reader: ContextRecordReader,
    private readonly now: () => string = nowIso,
  ) {}

  /** A fresh read for one answer; page models pass one view to share it across many. */
  view(snapshot?: PlanningSnapshot): ContextView {
    return new ContextView(this.reader, snapshot);
  }

  getProjectOverviewContext = (projectId: string, view: ContextView = this.view()) => projectOverviewContext(view, projectId, this.now);
  getOutputGapTaskSummary = (outputGapId: string, view: ContextView = this.view()) => outputGapTaskSummary(view, outputGapId);
  getTaskOutputGapSummaries = (taskId: string, view: ContextView = this.view()) => taskOutputGapSummaries(view, taskId);
  getRouteNodeOutputGapSummaries = (routeNodeId: string, view: ContextView = this.view()) => routeNodeOutputGapSummaries(view, routeNodeId);
  getOutputGapRouteNodeSummaries = (outputGapId: string, view: ContextView = this.view()) => outputGapRouteNodeSummaries(view, outputGapId);
  getOutputGapClosureContext = (outputGapId: string, view: ContextView = this.view()) => outputGapClosureContext(view, outputGapId);
  getOutputCandidateIdByGapId = (outputGapId: string, view: ContextView = this.view()) => outputCandidateIdByGapId(view, outputGapId);

  // Progress summaries of the planning pages.

  getRouteCheckpointProgressSummary = async (routeNodeId: string): Promise<RouteCheckpointProgressSummary> =>
    routeCheckpointProgressSummary(routeNodeId, await this.service.queryRouteCheckpointsByRouteNode(routeNodeId));

  getRouteCheckpointProgressSummaries = async (ids: readonly string[]): Promise<Record<string, RouteCheckpointProgressSummary>> => {
    const byRoute = await this.service.queryRouteCheckpointsByRouteNodes(ids);
    return Object.fromEntries([...byRoute].map(([id, checkpoints]) => [id, routeCheckpointProgressSummary(id, checkpoints)]));
  };

  getTaskCheckpointProgressSummary = async (taskId: string): Promise<TaskCheckpointProgressSummary> =>
    taskCheckpointProgressSummary(taskId, await this.service.queryTaskCheckpointsByTask(taskId));

  getTaskCheckpointProgressSummaries = async (ids: readonly string[]): Promise<Record<string, TaskCheckpointProgressSummary>> => {
    const byTask = await this.service.queryTaskCheckpointsByTasks(ids);
    return Object.fromEntries([...byTask].map(([id, checkpoints]) => [id, taskCheckpointProgressSummary(id, checkpoints)]));
  };

  getRoutineCurrentPeriodSummary = async (routineId: string, date: unknown = new Date()): Promise<RoutineCurrentPeriodSummary | null> => {
    const routine = await this.service.getResearchRoutineById(routineId);
    return routine ? routineCurrentPeriodSummary(routine, await this.service.queryRoutineCheckInsByRoutine(routineId), date) : null;
  };

  getRoutineCurrentPeriodSummaries = async (ids: readonly string[], date: unknown = new Date()): Promise<Record<string, RoutineCurrentPeriodSummary>> => {
    const unique = uniqueIds(ids);
    const [routines, checkIns] = await Promise.all([this.service.queryResearchRoutines(), this.service.queryRoutineCheckInsByRoutines(unique)]);
    const wanted = new Set(unique);
    return Object.fromEntries(
      routines.filter((routine) => wanted.has(routine.id)).map((routine) => [routine.id, routineCurrentPeriodSummary(routine, checkIns.get(routine.id) ?? [], date)]),
    );
  };

  getProjectRoutineSummary = async (projectId: string, date: unknown = new Date()): Promise<ProjectRoutineSummary> => {
    const routines = await this.service.queryResearchRoutines({ projectId, includeGlobal: true });
    const checkIns = await this.service.queryRoutineCheckInsByRoutines(routines.map((routine) => routine.id));
    return projectRoutineSummary(projectId, routines, [...checkIns.values()].flat(), date);
  };

  getRouteNodeTaskSummary = async (routeNodeId: string): Promise<RouteTaskSummary> =>
    routeTaskSummary(routeNodeId, await this.service.queryTasks({ routeNodeId, includeArchived: true }));

  getRouteNodeTaskSummaries = async (ids: readonly string[]): Promise<Record<string, RouteTaskSummary>> => {
    const unique = uniqueIds(ids);
    const wanted = new Set(unique);
    const byRoute = new Map<string, PlanningRecord[]>(unique.map((id) => [id, []]));
    for (const task of await this.service.queryTasks({ includeArchived: true })) if (wanted.has(String(task.routeNodeId))) byRoute.get(String(task.routeNodeId))!.push(task);
    return Object.fromEntries([...byRoute].map(([id, tasks]) => [id, routeTaskSummary(id, tasks)]));
  };
}
