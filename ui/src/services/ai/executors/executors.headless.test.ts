// Confirmed suggestions settled by a real marlune-headless process: a task update and a route
// creation run through the planning service and the store accepts their receipts; a suggestion
// whose record is gone fails without a claim left open. Skipped when the binary has not been built.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { GuardedWrite } from "../../../data/authority/planningAuthority";
import { PlanningEnvelopeStore, type PlanningEnvelope } from "../../../data/planning/envelope";
import { normalizePlanningPersistenceData } from "../../../data/planning/normalize";
import { PlanningRepository } from "../../../data/planning/repository";
import { call } from "../../../shell/bridge";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../../../shell/headlessBridge.testkit";
import { PlanningService } from "../../planningService";
import { readThreadSnapshot, type ThreadSnapshot } from "../conversationSnapshot";
import { bridgeStandardResultPorts, confirmStandardResult, payloadFingerprint } from "../standardResults";
import { routeCreateExecutor, taskUpdateExecutor } from "./planning";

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

const AT = "2026-01-01T00:01:00.000Z";
const descriptor = (category: string, ref: string, policies: string[]) => ({
  field: "constraintDescriptor", constraintCategory: category, constraintLifecycle: "ACTIVE", constraintRef: ref, constraintVersion: 1,
  sharedInvariantRef: "vorlix.ai.constraint.shared_invariant", sharedInvariantVersion: 1, boundedPolicyRefs: policies,
});
const callFacts = (attemptId: string, refs: unknown[]) => ({
  conversationId: "c1", provider: "deepseek", model: "deepseek-chat", contextPackageId: "pkg-1", contextPackageVersion: "v1", contextSourceRefs: refs, warnings: [],
  promptPackageId: `prompt-${attemptId}`, promptCreatedAt: AT, startedAt: AT, attemptId, requestId: `req-${attemptId}`,
});

function source(projectId: string): Row {
  const lists = ["discussionMessages", "selectedTaskIds", "selectedReviewIds", "selectedExperimentIds", "selectedExperimentRunIds", "experimentRunParentRelations",
    "selectedLiteratureIds", "literatureAssociationTuples", "authorizedMaterialFileRefIds", "approvedContextRequestContributions"];
  return {
    conversationId: "c1", projectId, contextReviewFingerprint: "review-fp", discussionFingerprint: "fp", triggerMessageId: "m-a1",
    literatureSelectionAggregateEligibility: "ALLOWED", contextBudget: {}, ...Object.fromEntries(lists.map((key) => [key, []])),
  };
}

function proposal(id: string, ordinal: number, action: string, target: Row, payload: Row): Row {
  return {
    id, ordinal, category: "DATA_OPERATION", action, target, source: source(target.projectId as string), originalPayload: payload, visiblePayload: payload,
    visiblePayloadFingerprint: payloadFingerprint(payload), validationIssues: [],
  };
}

/** A conversation whose parse answer proposed `results`, as the store holds it. */
async function parsed(results: Row[]): Promise<ThreadSnapshot> {
  await call("db_create_ai_conversation", { input: { id: "c1", stableKey: "global-ai-chat/c1", createdAt: "2026-01-01T00:00:00.000Z" } });
  await call("db_prepare_ai_call_attempt", {
    input: { ...callFacts("a1", [descriptor("NORMAL_QA", "vorlix.ai.constraint.normal_qa", ["vorlix.ai.policy.context_request"])]), purpose: "chat_response", userMessage: { id: "m-a1", content: "What next?", createdAt: AT } },
  });
  const settled = { provider: "deepseek", model: "deepseek-chat", settledAt: "2026-01-01T00:02:00.000Z" };
  await call("db_settle_ai_call_attempt_success", { input: { attemptId: "a1", ...settled, assistantMessage: { id: "answer-a1", content: "An answer", createdAt: settled.settledAt } } });
  const discussion = { field: "relevantEffectiveDiscussion", parseDiscussionFingerprint: "fp", parseDiscussionMessageIds: ["m-a1"] };
  await call("db_prepare_ai_call_attempt", {
    input: { ...callFacts("p1", [descriptor("PARSE_DRAFT", "vorlix.ai.constraint.parse_draft", []), discussion]), purpose: "parse_draft", triggerMessageId: "m-a1" },
  });
  return readThreadSnapshot(await call("db_settle_ai_call_attempt_success", {
    input: { attemptId: "p1", ...settled, standardResultBatch: { id: "b1", results, createdAt: settled.settledAt } },
  }));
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
    const snapshot = await parsed([
      proposal("sr1", 1, "UPDATE", { module: "task", entityType: "task", projectId: project.id, entityId: task.id }, { title: "Sample the north plot", status: "doing" }),
      proposal("sr2", 2, "CREATE", { module: "route", entityType: "routeNode", projectId: project.id }, { title: "采样阶段", description: "Two plots" }),
      proposal("sr3", 3, "UPDATE", { module: "task", entityType: "task", projectId: project.id, entityId: "task-gone" }, { title: "Nothing" }),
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
});
