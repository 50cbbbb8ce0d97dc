// Confirmed suggestions settled by a real marlune-headless process: a task update and a route
// creation run through the planning service and the store accepts their receipts; a suggestion
// whose record is gone fails without a claim left open. Skipped when the binary has not been built.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { GuardedWrite } from "../../../data/authority/planningAuthority";
import { PlanningEnvelopeStore, type PlanningEnvelope } from "../../../data/planning/envelope";
import { normalizePlanningPersistenceData } from "../../../data/planning/normalize";
import { PlanningRepository } from "../../../data/planning/repository";
import { call } from "../../../bridge/bridge";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../../../bridge/headlessBridge.testkit";
import { PlanningService } from "../../planningService";
import { readThreadSnapshot } from "../conversationSnapshot";
import { bridgeStandardResultPorts, confirmStandardResult, type StandardResultExecutor } from "../standardResults";
import { experimentCreateExecutor, experimentRunCreateExecutor, experimentUpdateExecutor } from "./experiments";
import { literatureExecutor } from "./literature";
import { outputExecutor } from "./outputs";
import { reviewCreateExecutor, reviewUpdateExecutor, routeCreateExecutor, taskUpdateExecutor } from "./planning";
import { AT, parsed, proposal, source } from "./suggestions.testkit";

type Row = Record<string, unknown>;

function planning(): PlanningService {
  const store = new PlanningEnvelopeStore((snapshot) => normalizePlanningPersistenceData(snapshot));
  store.activateWriter({ processGeneration: "g", producerSessionGeneration: 1, transportGeneration: 1 });
  const repository: PlanningRepository = new PlanningRepository({
    store,
    structuredStates: { migrateReviewStructuredStates: async () => [], provisionReviewStructuredState: async () => { throw new Error("unused"); }, readReviewStructuredStates: async () => [] },
    guard: async <T,>(write: GuardedWrite<T>): Promise<T> => write.write(undefined, (await repository.getPlanningFirstLayerRepositoryEnvelope()) as PlanningEnvelope),
    checkCommitPermit: () => ({ status: "Validated" }),
  });
  return new PlanningService(repository, () => "2026-01-02T00:00:00.000Z");
}

let backend: HeadlessBridge | undefined;

describe.skipIf(!existsSync(headlessBinary))("confirmed suggestions against marlune-headless", () => {
  beforeAll(() => {
    backend = startHeadlessBridge("marlune-ai-executors-");
  });
  afterAll(() => backend?.stop());

  it("updates a task and creates a route through the planning service, and the store settles both", async () => {
    const service = planning();
    const project = (await service.createProject({ title: "土壤课题" })).data!;
    const task = (await service.createTask({ projectId: project.id, title: "Sample", status: "todo" })).data!;
    const snapshot = await parsed("c1", [
      proposal("c1", "sr1", 1, "UPDATE", { module: "task", entityType: "task", projectId: project.id, entityId: task.id }, { title: "Sample the north plot", status: "doing" }),
      proposal("c1", "sr2", 2, "CREATE", { module: "route", entityType: "routeNode", projectId: project.id }, { title: "采样阶段", description: "Two plots" }),
      proposal("c1", "sr3", 3, "UPDATE", { module: "task", entityType: "task", projectId: project.id, entityId: "task-gone" }, { title: "Nothing" }),
    ]);
    const ports = bridgeStandardResultPorts({ "task/UPDATE": taskUpdateExecutor(service), "route/CREATE": routeCreateExecutor(service) });
    const [update, create, gone] = snapshot.standardResults;

    const updated = await confirmStandardResult("c1", update!, ports);
    expect(updated).toMatchObject({ kind: "ok" });
    expect(await service.getTaskById(task.id)).toMatchObject({ title: "Sample the north plot", status: "doing" });

    const created = await confirmStandardResult("c1", create!, ports);
    expect(created).toMatchObject({ kind: "ok" });
    const routes = (await service.snapshot()).routeNodes.filter((route) => route.projectId === project.id);
    expect(routes.map((route) => route.title)).toEqual(["采样阶段"]);

    const failed = await confirmStandardResult("c1", gone!, ports);
    expect(failed).toMatchObject({ kind: "error", error: { code: "TASK_UPDATE_FAILED" } });

    const read = (await call("db_read_ai_conversation", { conversationId: "c1" })) as { standardResults: Row[] };
    expect(read.standardResults.map((row) => [row.id, row.disposition])).toEqual([["sr1", "CONFIRMED"], ["sr2", "CONFIRMED"], ["sr3", "FAILED"]]);
    expect(read.standardResults[1]!.effectReceipt).toMatchObject({ entityId: routes[0]!.id, service: "planningService.createRouteNode", canonicalReadback: { projectId: project.id } });
    expect(readThreadSnapshot(read).standardResults.map((result) => result.state)).toEqual(["CONFIRMED", "CONFIRMED", "FAILED"]);
  });

  it("settles the receipts of output, experiment, run, review and literature suggestions", async () => {
    const p = "p-rec";
    const later = "2026-06-01T00:00:00.000Z";
    const stored = (id: string, input: Row): Row => ({ id, projectId: p, ...input, updatedAt: later });
    const unused = async () => undefined;
    const layer = (id: string) => ({ create: async (input: Row) => stored(id, input), update: async (entityId: string, patch: Row) => stored(entityId, patch), read: async (entityId: string) => stored(entityId, {}) });
    const outputs = { finding: layer("finding-1"), outputGap: layer("gap-1"), resultItem: layer("item-1"), outputCandidate: layer("candidate-1"), researchOutput: layer("output-1") };
    const experiments = {
      getExperimentById: async (id: string) => stored(id, {}),
      createExperiment: async (input: Row) => ({ record: stored("experiment-1", input) }),
      updateExperiment: async (id: string, patch: Row) => ({ record: stored(id, patch) }),
    };
    const runs = { getById: unused, updateExperimentRun: async () => ({}), createExperimentRun: async (input: Row) => ({ record: stored("run-1", input) }) };
    const literature = {
      getLiteratureById: async (id: string) => ({ id, primaryProjectId: p, updatedAt: "2026-01-01T00:00:00.000Z" }),
      createLiteratureWithOperation: async (input: Row, binding: unknown) =>
        ({ status: "success", literature: { id: "literature-x", primaryProjectId: null, ...input, updatedAt: later, aiMetadata: { standardResultOperation: binding } } }),
      updateLiteratureWithExpectedUpdatedAtAndOperation: async (id: string, patch: Row, _expected: string, binding: unknown) =>
        ({ id, primaryProjectId: p, ...patch, updatedAt: later, aiMetadata: { standardResultOperation: { ...(binding as Row), appliedUpdatedAt: later } } }),
    };
    const reviews = {
      createReviewWithTargets: async (input: Row) => ({ data: stored("review-1", input) }),
      getReviewById: async (id: string) => stored(id, {}), updateReview: async (id: string, patch: Row) => ({ data: stored(id, patch) }),
    };
    const t = (module: string, extra: Row = {}) => ({ module, entityType: module, projectId: p, ...extra });
    const tuple = { literatureId: "lit-1", projectAssociationKind: "assigned", canonicalProjectId: p, conversationProjectEligibilityDisposition: "allowed_same_project", lifecycleEligibility: "eligible", selectionOrder: 0, normalizedProjectionFingerprint: "np" };
    const none = {};
    // action, target, payload, source selections, executor
    const cases: [string, Row, Row, Row, StandardResultExecutor][] = [
      ["CREATE", t("finding"), { title: "F", summary: "s" }, none, outputExecutor("finding", "CREATE", outputs.finding)],
      ["CREATE", t("outputGap"), { title: "G" }, none, outputExecutor("outputGap", "CREATE", outputs.outputGap)],
      ["CREATE", t("resultItem"), { title: "I" }, none, outputExecutor("resultItem", "CREATE", outputs.resultItem)],
      ["CREATE", t("outputCandidate"), { title: "C" }, none, outputExecutor("outputCandidate", "CREATE", outputs.outputCandidate)],
      ["CREATE", t("researchOutput"), { outputName: "O" }, none, outputExecutor("researchOutput", "CREATE", outputs.researchOutput)],
      ["UPDATE", t("finding", { entityId: "f1" }), { title: "F2" }, none, outputExecutor("finding", "UPDATE", outputs.finding)],
      ["CREATE", t("experiment"), { title: "E" }, none, experimentCreateExecutor(experiments)],
      ["UPDATE", t("experiment", { entityId: "e1" }), { title: "E2" }, { selectedExperimentIds: ["e1"] }, experimentUpdateExecutor(experiments)],
      ["CREATE", t("experimentRun", { parentExperimentId: "e1", parentExperimentLabel: "E", projectLabel: "P" }), { title: "Run" }, { selectedExperimentIds: ["e1"] },
        experimentRunCreateExecutor(runs)],
      ["CREATE", t("review"), { title: "W" }, none, reviewCreateExecutor(reviews)],
      ["UPDATE", t("review", { entityId: "w1" }), { title: "W2" }, none, reviewUpdateExecutor(reviews)],
      ["CREATE", t("literature", { primaryProjectId: null }), { title: "L", keywords: ["soil"] }, none, literatureExecutor("CREATE", literature)],
      ["UPDATE", t("literature", { entityId: "lit-1", primaryProjectId: p, expectedUpdatedAt: "2026-01-01T00:00:00.000Z" }), { title: "L2" },
        { selectedLiteratureIds: ["lit-1"], literatureAssociationTuples: [tuple] }, literatureExecutor("UPDATE", literature)],
    ];
    const findingRef = { contextDisposition: "included", contextRole: "primary", module: "outputConversion", entityType: "finding", isVerified: true, entityId: "f1" };
    // A parse answer holds at most eight suggestions: two conversations share the cases.
    const settled: Row[] = [];
    for (const [c, chunk] of [["c2", cases.slice(0, 7)], ["c3", cases.slice(7)]] as const) {
      const rows = chunk.map(([action, target, payload, selections], index) => proposal(c, `${c}-r${index + 1}`, index + 1, action, target, payload, selections));
      const snapshot = await parsed(c, rows, [findingRef]);
      for (const [index, result] of snapshot.standardResults.entries()) {
        const ports = bridgeStandardResultPorts({ [`${(result.target as Row).module as string}/${result.action}`]: chunk[index]![4] });
        expect(await confirmStandardResult(c, result, ports), result.id).toMatchObject({ kind: "ok" });
      }
      settled.push(...((await call("db_read_ai_conversation", { conversationId: c })) as { standardResults: Row[] }).standardResults);
    }
    expect(settled.map((row) => row.disposition)).toEqual(cases.map(() => "CONFIRMED"));
  });

  it("creates a run under the experiment an earlier proposal of the same answer created", async () => {
    const p = "p-batch";
    const created: Row[] = [];
    const experiments = { createExperiment: async (input: Row) => ({ record: { id: "experiment-b", projectId: p, ...input, updatedAt: AT } }) };
    const runs = { createExperimentRun: async (input: Row) => (created.push(input), { record: { id: "run-b", projectId: p, ...input, updatedAt: AT } }) };
    const envelope = (ordinal: number, extra: Row) => ({ protocol: "vorlix-standard-result-proposal-v1", originalOrdinal: ordinal, ...extra });
    const parent = proposal("c4", "c4-r1", 1, "CREATE", { module: "experiment", entityType: "experiment", projectId: p }, { title: "E" });
    parent.originalPayload = { title: "E", _vorlix: envelope(1, { proposalRef: "proposal-1" }) };
    const child = proposal("c4", "c4-r2", 2, "CREATE", { module: "experimentRun", entityType: "experimentRun", projectId: p }, { title: "Run 1" });
    child.originalPayload = { title: "Run 1", _vorlix: envelope(2, { proposalRef: "proposal-2", parentProposalRef: "proposal-1" }) };
    // Its parent is named only through the envelope, which the full target form cannot carry yet.
    child.validationIssues = [{ field: "target.parentExperimentId", message: "The experiment is proposed in the same answer." }];
    const snapshot = await parsed("c4", [parent, child]);
    const conversationResults = async (conversationId: string) => ((await call("db_read_ai_conversation", { conversationId })) as { standardResults: Row[] }).standardResults;
    const ports = bridgeStandardResultPorts({
      "experiment/CREATE": experimentCreateExecutor(experiments), "experimentRun/CREATE": experimentRunCreateExecutor(runs, conversationResults),
    });
    // Before its parent is applied the run has no experiment: nothing is written and the result fails.
    const early = await confirmStandardResult("c4", snapshot.standardResults[1]!, bridgeStandardResultPorts({ "experimentRun/CREATE": experimentRunCreateExecutor(runs, async () => []) }));
    expect(early).toMatchObject({ kind: "error", error: { code: "EXPERIMENT_RUN_CREATE_FAILED" } });
    const again = await parsed("c5", [{ ...parent, id: "c5-r1", source: source("c5", p, {}) }, { ...child, id: "c5-r2", source: source("c5", p, {}) }]);
    expect(await confirmStandardResult("c5", again.standardResults[0]!, ports)).toMatchObject({ kind: "ok" });
    expect(await confirmStandardResult("c5", again.standardResults[1]!, ports)).toMatchObject({ kind: "ok" });
    expect(created).toEqual([{ title: "Run 1", experimentId: "experiment-b" }]);
  });
});
