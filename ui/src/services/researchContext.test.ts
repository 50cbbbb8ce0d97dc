import { beforeEach, describe, expect, it, vi } from "vitest";
import type { GuardedWrite } from "../data/authority/planningAuthority";
import { PLANNING_LISTS, PLANNING_STORAGE_KEY, PlanningEnvelopeStore, type PlanningEnvelope, type PlanningSnapshot } from "../data/planning/envelope";
import { normalizePlanningPersistenceData } from "../data/planning/normalize";
import { PlanningRepository } from "../data/planning/repository";
import type { ContextCollection } from "./entityContextService";
import { PlanningPageModels } from "./planningPageModels";
import { PlanningService } from "./planningService";
import { RELATED_TASK_FALLBACK_WARNING, ResearchContextService } from "./researchContextService";
import { outputGapFeedbackSummary } from "./outputGapFeedbackSummary";

type Row = Record<string, unknown>;
type Lists = Partial<Record<(typeof PLANNING_LISTS)[number], Row[]>>;

const at = (day: number) => `2025-03-${String(day).padStart(2, "0")}T00:00:00.000Z`;
const base = { createdAt: at(1), updatedAt: at(2) };

/** A planning service over a stored snapshot, and a reader of the given collections that counts its reads. */
function setup(lists: Lists, collections: Partial<Record<ContextCollection, Row[]>> = {}) {
  const snapshot = { schemaVersion: 1, app: "Vorlix", exportedAt: at(1) } as PlanningSnapshot;
  for (const list of PLANNING_LISTS) (snapshot as Record<string, unknown>)[list] = (lists[list] ?? []).map((r) => ({ ...base, ...r }));
  localStorage.setItem(PLANNING_STORAGE_KEY, JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  const store = new PlanningEnvelopeStore((s) => normalizePlanningPersistenceData(s));
  const repository: PlanningRepository = new PlanningRepository({
    store,
    structuredStates: { migrateReviewStructuredStates: async () => [], provisionReviewStructuredState: async () => { throw new Error("unused"); }, readReviewStructuredStates: async () => [] },
    guard: async <T,>(write: GuardedWrite<T>): Promise<T> => write.write(undefined, (await repository.getPlanningFirstLayerRepositoryEnvelope()) as PlanningEnvelope),
    checkCommitPermit: () => ({ status: "Validated" }),
  });
  const service = new PlanningService(repository, () => at(9));
  const reads: string[] = [];
  const readCollection = async (name: ContextCollection) => {
    reads.push(name);
    return (collections[name] ?? []).map((r) => ({ ...base, ...r }));
  };
  const research = new ResearchContextService(service, { planning: () => service.snapshot(), list: readCollection }, () => "now");
  return { service, research, reads, models: new PlanningPageModels(service, readCollection, () => "now") };
}

const link = (id: string, sourceType: string, sourceId: string, targetType: string, targetId: string, relationType: string) =>
  ({ id, sourceType, sourceId, targetType, targetId, relationType, createdAt: at(5), updatedAt: at(5) });

beforeEach(() => localStorage.clear());

describe("project overview context", () => {
  const lists: Lists = {
    projects: [{ id: "p1", title: "Soil" }, { id: "p2", title: "Other" }],
    reviews: [{ id: "rv1", projectId: "p1", title: "Week 1", description: "Looked back" }, { id: "rv2", projectId: "p1", title: "Old", archivedAt: at(3) }],
    entityLinks: [
      link("el1", "project", "p1", "experiment", "e1", "produces"),
      link("el2", "project", "p1", "experiment", "e-linked", "produces"),
      link("el3", "outputGap", "g-elsewhere", "project", "p1", "blocks"),
      link("el4", "project", "p1", "finding", "f-gone", "supported_by"),
      link("el5", "project", "p1", "finding", "f-gone", "supported_by"),
    ],
  };
  const collections = {
    experiments: [{ id: "e1", projectId: "p1" }, { id: "e2", projectId: "p1", deletedAt: at(3) }, { id: "e-linked", projectId: "p2" }, { id: "e3", projectId: "p2" }],
    experimentRuns: [
      { id: "run1", experimentId: "e1", projectId: "p1" }, { id: "run2", experimentId: "e3", projectId: "p2" }, { id: "run3", experimentId: "e1", projectId: "p1", deletedAt: at(3) },
      { id: "run-moved", experimentId: "e1", projectId: "p2" },
    ],
    literatures: [{ id: "l-primary", primaryProjectId: "p1" }, { id: "l-target" }, { id: "l-carried" }, { id: "l-none" }],
    literatureLinks: [
      { id: "ll1", literatureId: "l-target", targetType: "project", targetId: "p1", relationType: "background_support" },
      { id: "ll2", literatureId: "l-carried", targetType: "task", targetId: "t9", projectId: "p1", relationType: "method_reference" },
      { id: "ll3", literatureId: "l-primary", targetType: "project", targetId: "p1", relationType: "baseline" },
      { id: "ll4", literatureId: "l-unknown", targetType: "task", targetId: "t9", projectId: "p1", relationType: "baseline" },
    ],
    resultItems: [{ id: "ri1", projectId: "p1" }], findings: [{ id: "f1", projectId: "p1" }], outputCandidates: [{ id: "oc1", projectId: "p2" }],
    outputGaps: [{ id: "g1", projectId: "p1" }, { id: "g-elsewhere", projectId: "p2" }], outputs: [{ id: "o1", projectId: "p1" }],
  };

  it("counts own and linked records once each, with the project's literature and its missing references", async () => {
    const { research } = setup(lists, collections);
    const context = await research.getProjectOverviewContext("p1");
    expect(context).toMatchObject({
      experimentEvidenceCount: 3, // e1, e-linked, run1 (run-moved is not writable: its project is not its experiment's)
      literatureEvidenceCount: 3, // l-primary, l-target (also a back reference), l-carried
      outputEvidenceCount: 4, // ri1, f1, o1 and the linked (missing) f-gone
      outputGapCount: 2, missingReferenceCount: 2, partial: true, generatedAt: "now",
    });
    expect(context.warnings).toEqual([
      "Missing reference: project:p1 -> finding:f-gone | reason=target_not_found | Target entity was not found.",
      "Missing literature link reference: literature:l-carried -> task:t9 | reason=target_not_found | Entity reference target not found: task/t9",
    ]);
    expect(context.reviews).toEqual([expect.objectContaining({ entityType: "review", entityId: "rv1", title: "Week 1", subtitle: "Looked back", sourceModule: "planning" })]);
  });

  it("gives every project of the page its context from one read of each collection, and a fallback when a read fails", async () => {
    const { models, reads, service } = setup(lists, collections);
    const base = await models.getPlanningProjectsPageBaseModel();
    const summaries = await models.getPlanningProjectOverviewSummaries(base.planItemsByProjectId);
    expect(summaries.p1!.researchContext).toMatchObject({ reviewCount: 1, missingReferenceCount: 2, warningCount: 2, aiReady: false, partial: true });
    expect(summaries.p2!.researchContext).toMatchObject({ experimentEvidenceCount: 3, aiReady: true });
    expect(reads.length).toBe(new Set(reads).size);
    const failing = new PlanningPageModels(service, async () => { throw new Error("records unavailable"); }, () => "now");
    const fallback = await failing.getPlanningProjectOverviewSummaries(base.planItemsByProjectId);
    expect(fallback.p1!.researchContext).toMatchObject({ warnings: ["records unavailable"], partial: true, aiReady: false });
  });
});

describe("project overview context: the project's literature context", () => {
  const collections = {
    literatures: [{ id: "l1", primaryProjectId: "p2" }, { id: "l2" }],
    literatureLinks: [
      { id: "ll1", literatureId: "l1", targetType: "task", targetId: "t-gone", relationType: "baseline" },
      { id: "ll2", literatureId: "l1", targetType: "task", targetId: "t1", relationType: "method_reference" },
      { id: "ll3", literatureId: "l2", targetType: "project", targetId: "p-gone", relationType: "background_support" },
    ],
  };
  const lists: Lists = { projects: [{ id: "p2", title: "Other" }], tasks: [{ id: "t1", projectId: "p2", title: "Read" }] };

  it.each([
    // Only the literature context misses a reference: it alone makes the context partial.
    ["p2", 1, ["Missing literature link reference: literature:l1 -> task:t-gone | reason=target_not_found | Entity reference target not found: task/t-gone"]],
    // Both contexts see the link from l2 to the vanished project: it counts once.
    ["p-gone", 2, [
      "Missing reference: project:p-gone | reason=target_not_found | Target entity was not found.",
      "Missing reference: literature:l2 -> project:p-gone | reason=target_not_found | Target entity was not found.",
      "Missing literature link reference: literature:l2 -> project:p-gone | reason=target_not_found | Entity reference target not found: project/p-gone",
    ]],
  ])("%s: takes warnings, distinct missing references and partial from both contexts", async (projectId, missing, warnings) => {
    const { research } = setup(lists, collections);
    const context = await research.getProjectOverviewContext(projectId);
    expect(context).toMatchObject({ missingReferenceCount: missing, partial: true, literatureEvidenceCount: 1 });
    expect(context.warnings).toEqual(warnings);
  });
});

describe("output gaps of tasks and route nodes", () => {
  const lists: Lists = {
    projects: [{ id: "p1", title: "Soil" }],
    routeNodes: [{ id: "r1", projectId: "p1", title: "Sampling", status: "active" }, { id: "r2", projectId: "p1", title: "Writing" }],
    tasks: [
      { id: "t1", projectId: "p1", routeNodeId: "r1", title: "Label", status: "done" },
      { id: "t2", projectId: "p1", routeNodeId: "r1", title: "Write", status: "doing" },
      { id: "t3", projectId: "p1", title: "Drop", status: "cancelled" },
    ],
    routeCheckpoints: [{ id: "c1", routeNodeId: "r1", title: "a", status: "completed" }, { id: "c2", routeNodeId: "r1", title: "b", status: "planned" }],
    entityLinks: [
      link("el1", "outputGap", "g1", "task", "t1", "needs_followup_task"),
      link("el2", "task", "t2", "outputGap", "g1", "supports"),
      link("el3", "routeNode", "r1", "outputGap", "g1", "adjusts"),
      link("el4", "outputGap", "g2", "routeNode", "r2", "related_to"),
      link("el5", "task", "t1", "outputGap", "g1", "supports"),
    ],
  };
  const collections = {
    outputGaps: [
      {
        id: "g1", title: "Missing baseline", status: "linked_to_task", priority: "high", gapType: "evidence", relatedTaskId: "t1", relatedRouteNodeId: "r1",
        customFields: [{ id: "cf1", name: "severity", value: "major" }, { id: "cf2", name: "findingId", value: "fi1" }],
      },
      { id: "g2", title: "Unlinked", status: "pending", relatedTaskId: "t3", relatedRouteNodeId: "r1", updatedAt: at(7), customFields: { outputGapSeverity: "minor", sourceFindingId: 7 } },
      { id: "g3", title: "Closed", status: "resolved", relatedTaskId: "t-gone" },
      { id: "g4", title: "Dropped", status: "ignored" },
    ],
    outputConversionRelations: [
      { id: "rel0", sourceType: "outputCandidate", sourceId: "oc9", targetType: "outputGap", targetId: "g1", relationType: "supports" },
      { id: "rel1", sourceType: "outputGap", sourceId: "g1", targetType: "outputCandidate", targetId: "oc1", relationType: "blocks" },
      { id: "rel2", sourceType: "outputGap", sourceId: "g2", targetType: "outputCandidate", targetId: "oc2", relationType: "blocks", deletedAt: at(3) },
    ],
  };

  it("summarises a gap's tasks from its links, else from relatedTaskId with the fallback texts", async () => {
    const { research } = setup(lists, collections);
    const linked = (await research.getOutputGapTaskSummary("g1"))!;
    expect(linked).toMatchObject({ relationSource: "entityLink", status: "task_created", priority: "high", outputGap: { title: "Missing baseline" } });
    expect(linked.tasks.map((t) => t.entityId)).toEqual(["t1", "t2"]);
    expect(linked.relationSummaries.map((r) => r.linkId)).toEqual(["el1", "el2", "el5"]);
    expect(linked).not.toHaveProperty("warning");
    const fallback = (await research.getOutputGapTaskSummary("g2"))!;
    expect(fallback).toMatchObject({ relationSource: "relatedTaskIdFallback", warning: RELATED_TASK_FALLBACK_WARNING, tasks: [{ entityId: "t3", title: "Drop" }] });
    expect(fallback.relationSummaries).toEqual([expect.objectContaining({
      relationType: "needs_followup_task", linkSource: "fallbackField", description: "OutputGap.relatedTaskId fallback relation.",
      source: expect.objectContaining({ entityId: "g2" }), target: expect.objectContaining({ entityId: "t3" }),
    })]);
    expect(await research.getOutputGapTaskSummary("g4")).toMatchObject({ relationSource: "none", tasks: [], relationSummaries: [] });
    expect(await research.getOutputGapTaskSummary("g-unknown")).toBeNull();
  });

  it.each([
    ["t1", ["g1"]], ["t2", ["g1"]], ["t3", ["g2"]], ["t-none", []],
  ])("task %s lists gaps %j, linked first and each once", async (taskId, gaps) => {
    const { research } = setup(lists, collections);
    const answer = await research.getTaskOutputGapSummaries(taskId);
    expect([answer.taskId, answer.outputGaps.map((g) => g.outputGap.entityId)]).toEqual([taskId, gaps]);
  });

  it("lists a route node's linked gaps with their record fields, then the unlinked gaps that name it", async () => {
    const { research } = setup(lists, collections);
    const { outputGaps } = await research.getRouteNodeOutputGapSummaries("r1");
    expect(outputGaps).toHaveLength(2);
    expect(outputGaps[0]).toMatchObject({
      outputGapId: "g1", title: "Missing baseline", status: "task_created", priority: "high", gapType: "evidence", severity: "major",
      sourceFindingId: "fi1", sourceCandidateId: "oc1", relationType: "adjusts", linkedAt: at(5), relationSummary: { linkId: "el3" },
    });
    expect(outputGaps[1]).toMatchObject({
      outputGapId: "g2", title: "Unlinked", status: "pending", severity: "minor", relationType: "relatedRouteNodeIdFallback", linkedAt: at(7),
      outputGap: { entityType: "outputGap", sourceModule: "outputConversion", sourceAvailable: true },
    });
    expect(outputGaps[1]).not.toHaveProperty("relationSummary");
    expect(outputGaps[1]).not.toHaveProperty("sourceFindingId");
    expect(outputGaps[1]).not.toHaveProperty("sourceCandidateId");
  });

  it("lists a gap's route nodes and adds relatedRouteNodeId only when no link names it", async () => {
    const { research } = setup(lists, collections);
    const linkedOnly = (await research.getOutputGapRouteNodeSummaries("g1"))!;
    expect(linkedOnly.routeNodes.map((r) => [r.routeNodeId, r.relationType, r.title])).toEqual([["r1", "adjusts", "Sampling"]]);
    const withFallback = (await research.getOutputGapRouteNodeSummaries("g2"))!;
    expect(withFallback.routeNodes.map((r) => [r.routeNodeId, r.relationType, r.linkedAt])).toEqual([["r2", "related_to", at(5)], ["r1", "relatedRouteNodeIdFallback", at(7)]]);
    expect(withFallback.routeNodes[1]).not.toHaveProperty("relationSummary");
    expect(await research.getOutputGapRouteNodeSummaries("g-unknown")).toBeNull();
  });

  it.each([
    ["g1", { isResolved: false, isPartiallyResolved: true, isUnresolved: false, warnings: [] }, ["t1"], ["t2"]],
    ["g2", { isResolved: false, isPartiallyResolved: false, isUnresolved: true, warnings: [RELATED_TASK_FALLBACK_WARNING] }, [], []],
    ["g3", { isResolved: true, isPartiallyResolved: false, isUnresolved: false, warnings: [RELATED_TASK_FALLBACK_WARNING] }, [], []],
    ["g4", { isResolved: false, isPartiallyResolved: false, isUnresolved: false, warnings: [] }, [], []],
  ])("closure context of %s", async (gapId, flags, completed, active) => {
    const { research } = setup(lists, collections);
    const closure = (await research.getOutputGapClosureContext(gapId))!;
    expect(closure).toMatchObject({ outputGapId: gapId, ...flags });
    expect([closure.completedTasks.map((t) => t.id), closure.activeTasks.map((t) => t.id)]).toEqual([completed, active]);
    expect(await research.getOutputGapClosureContext("g-unknown")).toBeNull();
  });

  it("fills the routes and tasks page models reading only the gap collections, each once", async () => {
    const { models, reads } = setup(lists, collections);
    const routes = await models.getPlanningRoutesPageModel();
    expect(Object.fromEntries(Object.entries(routes.outputGapSummariesByRouteNodeId).map(([id, gaps]) => [id, gaps.map((g) => g.outputGapId)])))
      .toEqual({ r1: ["g1", "g2"], r2: ["g2"] });
    expect([...reads].sort()).toEqual(["outputConversionRelations", "outputGaps"]);
    reads.length = 0;
    const tasks = await models.getPlanningTasksPageModel(new Date(2025, 2, 9));
    expect(Object.fromEntries(Object.entries(tasks.outputGapSummariesByTaskId).map(([id, gaps]) => [id, gaps.map((g) => g.outputGap.entityId)])))
      .toEqual({ t1: ["g1"], t2: ["g1"], t3: ["g2"] });
    expect(reads).toEqual(["outputGaps"]);
  });

  it("keeps the page models when the gap records cannot be read", async () => {
    const { service } = setup(lists, collections);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const models = new PlanningPageModels(service, async () => { throw new Error("Command db_list_records not found"); });
    const routes = await models.getPlanningRoutesPageModel();
    expect(routes.outputGapSummariesByRouteNodeId).toEqual({ r1: [], r2: [] });
    expect(routes.checkpointSummariesByRouteNodeId.r1?.completionRate).toBe(50);
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });
});

describe("progress summaries under the service's names", () => {
  it("answers one or many, dropping empty and repeated ids", async () => {
    const { research } = setup({
      routeNodes: [{ id: "r1", title: "R" }],
      tasks: [{ id: "t1", routeNodeId: "r1", title: "a", status: "done" }, { id: "t2", routeNodeId: "r1", title: "b", status: "archived" }],
      routeCheckpoints: [{ id: "c1", routeNodeId: "r1", title: "a", status: "completed" }, { id: "c2", routeNodeId: "r1", title: "b", status: "abandoned" }],
      taskCheckpoints: [{ id: "k1", taskId: "t1", title: "a", status: "completed" }, { id: "k2", taskId: "t1", title: "b", status: "planned" }],
      researchRoutines: [
        { id: "rt1", projectId: "p1", title: "Read", frequency: "daily", targetType: "count", targetCount: 2, isActive: true },
        { id: "rt2", title: "Global", frequency: "daily", targetType: "description", isActive: true },
        { id: "rt3", projectId: "p2", title: "Elsewhere", frequency: "daily", isActive: true },
      ],
      routineCheckIns: [{ id: "ci1", routineId: "rt1", periodKey: "2025-03-09", count: 2 }, { id: "ci2", routineId: "rt2", periodKey: "2025-03-08" }],
    });
    expect((await research.getRouteCheckpointProgressSummary("r1")).completionRate).toBe(100);
    expect(Object.keys(await research.getRouteCheckpointProgressSummaries(["r1", "", "r1", "r2"]))).toEqual(["r1", "r2"]);
    expect((await research.getTaskCheckpointProgressSummaries(["t1"])).t1?.completionRate).toBe(0.5);
    expect(await research.getRouteNodeTaskSummary("r1")).toMatchObject({ total: 2, completed: 1, archived: 1 });
    expect(Object.keys(await research.getRouteNodeTaskSummaries(["r1", "r1", ""]))).toEqual(["r1"]);
    const day = new Date(2025, 2, 9, 12);
    expect(await research.getProjectRoutineSummary("p1", day)).toMatchObject({ activeRoutineCount: 2, currentPeriodCompletedCount: 1, currentPeriodCompletionRate: 0.5 });
    expect(await research.getRoutineCurrentPeriodSummary("rt1", day)).toMatchObject({ totalCount: 2, isCompleted: true });
    expect(await research.getRoutineCurrentPeriodSummary("rt-none", day)).toBeNull();
    expect(Object.keys(await research.getRoutineCurrentPeriodSummaries(["rt2", "rt1", "rt2", "rt-none"], day)).sort()).toEqual(["rt1", "rt2"]);
  });
});

describe("output gap feedback summary", () => {
  const lists: Lists = {
    projects: [{ id: "p1", title: "Soil" }],
    routeNodes: [{ id: "r1", projectId: "p1", title: "Sampling" }, { id: "r2", projectId: "p1", title: "Writing" }],
    tasks: [{ id: "t1", projectId: "p1", title: "Label" }, { id: "t2", projectId: "p1", title: "Write" }],
    entityLinks: [
      link("el1", "outputGap", "gLink", "task", "t1", "needs_followup_task"),
      link("el2", "task", "t1", "outputGap", "gBoth", "supports"),
      link("el3", "outputGap", "gBoth", "task", "t1", "needs_followup_task"),
      link("el4", "routeNode", "r1", "outputGap", "gBoth", "adjusts"),
      link("el5", "outputGap", "gMissing", "routeNode", "r-gone", "adjusts"),
    ],
  };
  const collections = {
    outputGaps: [
      { id: "gLink", title: "Link only" },
      { id: "gField", title: "Fields only", relatedTaskId: "t2", relatedRouteNodeId: "r2" },
      { id: "gBoth", title: "Both", relatedTaskId: "t1", relatedRouteNodeId: "r2" },
      { id: "gMissing", title: "Gone targets", relatedTaskId: "t-gone" },
      { id: "gNone", title: "Nothing" },
    ],
  };
  const card = (status: string, archivedAt: string | null = null) => ({ id: `${status}-${archivedAt ?? "live"}`, outputGapId: "gNone", status, archivedAt });
  const routeFallback = "No EntityLink found; relatedRouteNodeId was used as a read-only fallback.";
  const zero = { total: 0, tasks: 0, routeNodes: 0, entityLinks: 0, fallbackFields: 0, missingTargets: 0, pendingFeedbackCards: 0 };

  it.each([
    ["an entity link only", "gLink", [], ["task:t1:entityLink:needs_followup_task"], { total: 1, tasks: 1, entityLinks: 1 }, []],
    ["the related fields only", "gField", [], ["task:t2:fallbackField:needs_followup_task", "routeNode:r2:fallbackField:relatedRouteNodeIdFallback"], { total: 2, tasks: 1, routeNodes: 1, fallbackFields: 2 },
      [RELATED_TASK_FALLBACK_WARNING, routeFallback]],
    ["a link and the field on one target, and a field on another", "gBoth", [], ["task:t1:mixed:needs_followup_task+supports", "routeNode:r1:entityLink:adjusts", "routeNode:r2:fallbackField:relatedRouteNodeIdFallback"],
      { total: 3, tasks: 1, routeNodes: 2, entityLinks: 2, fallbackFields: 2 }, [routeFallback]],
    ["missing targets", "gMissing", [], ["task:t-gone:fallbackField:needs_followup_task", "routeNode:r-gone:entityLink:adjusts"], { total: 2, tasks: 1, routeNodes: 1, entityLinks: 1, fallbackFields: 1, missingTargets: 2 }, [
      RELATED_TASK_FALLBACK_WARNING,
      "Missing reference: outputGap:gMissing -> task:t-gone | reason=target_not_found | Target entity was not found.",
      "Missing reference: outputGap:gMissing -> routeNode:r-gone | reason=target_not_found | Target entity was not found.",
    ]],
    ["pending cards only (resolved and archived ones do not count)", "gNone", [card("pending"), card("pending"), card("resolved"), card("pending", at(4))], [], { pendingFeedbackCards: 2 }, []],
    ["nothing", "gNone", [], [], {}, []],
  ])("%s", async (_name, gapId, cards, targets, counts, warnings) => {
    const { research } = setup(lists, collections);
    const summary = (await outputGapFeedbackSummary(research.view(), gapId, cards))!;
    expect([...summary.tasks, ...summary.routeNodes].map((t) => `${t.targetType}:${t.targetId}:${t.relationSource}:${t.relationTypes.join("+")}`)).toEqual(targets);
    expect(summary.counts).toEqual({ ...zero, ...counts });
    expect(summary.warnings).toEqual(warnings);
    expect(summary.hasFeedback).toBe(targets.length > 0 || cards.some((c) => c.status === "pending" && !c.archivedAt));
  });

  it("answers null for an unknown gap", async () => {
    const { research } = setup(lists, collections);
    expect(await outputGapFeedbackSummary(research.view(), "g-unknown")).toBeNull();
  });
});
