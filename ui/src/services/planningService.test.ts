import { beforeEach, describe, expect, it } from "vitest";
import { validateAuthority, type GuardedWrite } from "../data/authority/planningAuthority";
import { PlanningEnvelopeStore, type PlanningEnvelope } from "../data/planning/envelope";
import { normalizePlanningPersistenceData } from "../data/planning/normalize";
import { PlanningRepository } from "../data/planning/repository";
import { subscribeRefreshEvents, type RefreshEvent } from "../data/refreshEvents";
import { PlanningPageModels } from "./planningPageModels";
import { PlanningService } from "./planningService";

/** `withAuthority`: the guard asks the owner authority first, as the real guard does before the write. */
function setup(withAuthority = false) {
  const store = new PlanningEnvelopeStore((snapshot) => normalizePlanningPersistenceData(snapshot));
  store.activateWriter({ processGeneration: "g", producerSessionGeneration: 1, transportGeneration: 1 });
  const repository: PlanningRepository = new PlanningRepository({
    store,
    structuredStates: { migrateReviewStructuredStates: async () => [], provisionReviewStructuredState: async () => { throw new Error("unused"); }, readReviewStructuredStates: async () => [] },
    guard: async <T,>(write: GuardedWrite<T>): Promise<T> => {
      const context: PlanningEnvelope = await repository.getPlanningFirstLayerRepositoryEnvelope();
      const verdict = withAuthority ? validateAuthority(write.request, context, 0) : undefined;
      if (verdict && !("authorityDomain" in verdict)) throw new Error(verdict.code);
      return write.write(undefined, context);
    },
    checkCommitPermit: () => ({ status: "Validated" }),
  });
  const service = new PlanningService(repository, () => "2025-05-05T10:00:00.000Z");
  return { service, repository, models: new PlanningPageModels(service) };
}

beforeEach(() => localStorage.clear());

describe("planning service writes", () => {
  it("creates a project, route and tasks, and publishes refresh keys", async () => {
    const { service } = setup();
    const events: RefreshEvent[] = [];
    const sub = subscribeRefreshEvents((event) => events.push(event));
    const project = (await service.createProject({ title: " Soil " })).data!;
    const route = await service.createRouteNode({ projectId: project.id, title: "  Sampling ", description: "  ", startDate: "2025-01-01", endDate: "2025-02-01" });
    sub.unsubscribe();
    expect(route.status).toBe("success");
    expect(route.data).toMatchObject({ title: "Sampling", showInGantt: true });
    expect(route.data!.description).toBeUndefined();
    expect(events.map((e) => e.operation)).toEqual(["planning.createProject", "planning.createRouteNode"]);
    expect(events[1]?.keys).toEqual(expect.arrayContaining(["route.changed", "reviewContext.changed", "aiContext.changed"]));
    await expect(service.updateRouteNode(route.data!.id, { endDate: "2024-12-01" })).rejects.toThrow("RouteNode startDate cannot be later than endDate.");
    const cleared = await service.updateRouteNode(route.data!.id, { startDate: undefined, endDate: undefined });
    expect([cleared.data!.startDate, cleared.data!.endDate]).toEqual([undefined, undefined]);
  });

  it("completes, reopens and postpones tasks with their stamps", async () => {
    const { service } = setup();
    const project = (await service.createProject({ title: "P" })).data!;
    const other = (await service.createProject({ title: "Q" })).data!;
    const foreignRoute = (await service.createRouteNode({ projectId: other.id, title: "R" })).data!;
    await expect(service.createTask({ projectId: project.id, title: "x", routeNodeId: foreignRoute.id })).rejects.toThrow(`does not belong to project ${project.id}`);
    const task = (await service.createTask({ projectId: project.id, title: "T", dueDate: "2025-05-10" })).data!;
    const done = await service.completeTask(task.id, { completionNote: "ok" });
    expect(done.data).toMatchObject({ status: "done", resultNote: "ok", completedAt: "2025-05-05T10:00:00.000Z" });
    const reopened = await service.reopenTask(task.id, { status: "doing", note: "again" });
    expect(reopened.data!.completedAt).toBeUndefined();
    expect(reopened.data!.customFields).toMatchObject({ reopenNote: "again" });
    await expect(service.reopenTask(task.id, { status: "done" })).rejects.toThrow("Task reopen status is not supported: done.");
    const postponed = await service.postponeTask(task.id, { reason: "rain" });
    expect(postponed.data).toMatchObject({ status: "delayed", dueDate: "2025-05-10", postponedReason: "rain" });
    const finished = (await service.createTask({ projectId: project.id, title: "Done", status: "done" })).data!;
    expect(finished.completedAt).toBe("2025-05-05T10:00:00.000Z");
    const archived = await service.archiveTask(finished.id, { note: "old" });
    expect(archived.data).toMatchObject({ status: "archived", completedAt: finished.completedAt, customFields: { archiveNote: "old" } });
    const missing = await service.completeTask("task-missing");
    expect([missing.status, missing.feedback.skipped]).toEqual(["skipped", ["task_complete_failed"]]);
    expect((await service.deleteTask(task.id)).status).toBe("success");
    expect((await service.deleteTask(task.id)).status).toBe("skipped");
  });

  it("tells the gap's watchers and the review and AI scopes about task writes", async () => {
    const { service } = setup();
    const project = (await service.createProject({ title: "P" })).data!;
    const task = (await service.createTask({ projectId: project.id, title: "Follow up", customFields: { sourceOutputGapId: "output-gap-1" } })).data!;
    const deleted = await service.deleteTask(task.id);
    expect(deleted.feedback.refreshKeys).toContain("output.gap.changed");
    expect(deleted.feedback.affectedScopes.map((scope) => scope.module)).toEqual(expect.arrayContaining(["task", "planning", "review", "ai"]));
    expect((await service.deleteTask(task.id)).feedback.refreshKeys).not.toContain("output.gap.changed");
  });

  it("validates checkpoints and routines and counts check-ins", async () => {
    const { service, models } = setup();
    const project = (await service.createProject({ title: "P" })).data!;
    const route = (await service.createRouteNode({ projectId: project.id, title: "R" })).data!;
    await expect(service.createRouteCheckpoint({ routeNodeId: route.id, title: "   " })).rejects.toThrow("RouteCheckpoint title is required.");
    await expect(service.createRouteCheckpoint({ routeNodeId: "nope", title: "c" })).rejects.toThrow("RouteNode not found: nope.");
    await expect(service.createTaskCheckpoint({ title: " " })).rejects.toThrow("TaskCheckpoint title is required.");
    await expect(service.createTaskCheckpoint({ title: "c", status: "done" })).rejects.toThrow("TaskCheckpoint taskId is required.");
    await expect(service.createRouteCheckpoint({ routeNodeId: route.id, title: "c", status: "done" })).rejects.toThrow("RouteCheckpoint status is not supported: done.");
    await service.createRouteCheckpoint({ routeNodeId: route.id, title: "c1", status: "completed" });
    await service.createRouteCheckpoint({ routeNodeId: route.id, title: "c2" });
    await expect(service.createResearchRoutine({ title: "r", frequency: "hourly" })).rejects.toThrow("ResearchRoutine frequency is not supported: hourly.");
    await expect(service.createResearchRoutine({ title: "r", projectId: "" })).rejects.toThrow("ResearchRoutine projectId cannot be empty.");
    const routine = (await service.createResearchRoutine({ title: "Read", projectId: project.id, targetCount: 2.9 })).data!;
    expect(routine.targetCount).toBe(2);
    expect((await service.updateResearchRoutine(routine.id, { targetCount: 4.6 })).data!.targetCount).toBe(4);
    const checkIn = (await service.createRoutineCheckIn({ routineId: routine.id, count: 2.7, checkedAt: "2025-05-05T08:00:00.000Z" })).data!;
    expect(checkIn).toMatchObject({ count: 2, title: "Check-in: Read", projectId: project.id });
    const byRoutine = await service.queryRoutineCheckInsByRoutines([routine.id, "", routine.id], { periodKey: "2025-05-04" });
    expect([...byRoutine.entries()]).toEqual([[routine.id, []]]);
    const routes = await models.getPlanningRoutesPageModel();
    expect(routes.checkpointSummariesByRouteNodeId[route.id]?.completionRate).toBe(50);
    const tasks = await models.getPlanningTasksPageModel(new Date(2025, 4, 5, 12));
    expect(tasks.projectRoutineSummariesByProjectId[project.id]?.summaries[0]).toMatchObject({ totalCount: 2, isCompleted: false, completionRate: 0.5 });
  });
});

describe("archived projects", () => {
  it("are listed only on request and come back to work through the restore, which alone may write them", async () => {
    const { service, repository, models } = setup(true);
    const project = (await service.createProject({ title: "Dunes", status: "active" })).data!;
    const stamped = (await service.createProject({ title: "Reefs", archivedAt: "2025-01-01T00:00:00.000Z" })).data!;
    await service.updateProject(project.id, { status: "archived" });
    const titles = async (includeArchived?: boolean) =>
      (await models.getPlanningProjectsPageBaseModel({ includeArchived })).projects.map((p) => [p.title, p.status]);
    expect(await titles()).toEqual([]);
    expect(await titles(true)).toEqual([["Dunes", "archived"], ["Reefs", "archived"]]);

    await expect(service.updateProject(project.id, { status: "active" })).rejects.toThrow("PLANNING_AUTHORITY_PROJECT_UNAVAILABLE");
    const events: RefreshEvent[] = [];
    const sub = subscribeRefreshEvents((event) => events.push(event));
    const restored = await service.restoreProject(project.id);
    const restamped = await service.restoreProject(stamped.id);
    const again = await service.restoreProject(project.id);
    sub.unsubscribe();
    expect([restored.status, restored.data?.status, restamped.data?.status, restamped.data && "archivedAt" in restamped.data]).toEqual(["success", "planning", "planning", false]);
    expect([again.status, again.feedback.skipped]).toEqual(["skipped", ["project_not_found_or_not_archived"]]);
    expect(events.map((e) => [e.operation, e.keys.includes("project.changed")])).toEqual(Array(3).fill(["planning.restoreProject", true]));
    expect(await titles()).toEqual([["Dunes", "planned"], ["Reefs", "planned"]]);
    const { snapshot } = await repository.getPlanningFirstLayerRepositoryEnvelope();
    expect(snapshot.changeLogs.filter((c) => c.action === "restored").map((c) => c.entityId)).toEqual([project.id, stamped.id]);
  });
});

describe("project overview context", () => {
  it("counts own and linked evidence once each and falls back when the evidence read fails", async () => {
    const { service, repository } = setup();
    const project = (await service.createProject({ title: "P" })).data!;
    await repository.createEntityLink({ sourceType: "project", sourceId: project.id, targetType: "literature", targetId: "lit-linked", relationType: "references" });
    await repository.createEntityLink({ sourceType: "literature", sourceId: "lit-own", targetType: "project", targetId: project.id, relationType: "references" });
    const evidence: Record<string, Record<string, unknown>[]> = {
      experiments: [{ id: "e1", projectId: project.id }, { id: "e2", projectId: project.id, deletedAt: "x" }, { id: "e3", projectId: "other" }],
      experimentRuns: [{ id: "r1", experimentId: "e1", projectId: project.id }, { id: "r3", experimentId: "e3", projectId: "other" }],
      literatures: [{ id: "lit-own", primaryProjectId: project.id }, { id: "lit-linked" }],
      resultItems: [{ id: "ri", projectId: project.id }], findings: [], outputCandidates: [], outputGaps: [{ id: "g", projectId: project.id }], outputs: [{ id: "o", projectId: project.id }],
    };
    const models = new PlanningPageModels(service, async (name) => evidence[name] ?? [], () => "now");
    const base = await models.getPlanningProjectsPageBaseModel();
    const summary = (await models.getPlanningProjectOverviewSummaries(base.planItemsByProjectId))[project.id]!;
    expect(summary.researchContext).toMatchObject({ experimentEvidenceCount: 2, literatureEvidenceCount: 2, outputEvidenceCount: 2, outputGapCount: 1, aiReady: true });
    const failing = new PlanningPageModels(service, async () => { throw new Error("records unavailable"); }, () => "now");
    const fallback = (await failing.getPlanningProjectOverviewSummaries(base.planItemsByProjectId))[project.id]!;
    expect(fallback.researchContext).toMatchObject({ warnings: ["records unavailable"], partial: true, aiReady: false });
  });
});
