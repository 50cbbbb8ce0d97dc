// The review lifecycle and structured-state clients against a real marlune-headless process.
// Skipped when the binary has not been built.
import { existsSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { collectionRepository } from "../data/collections/repository";
import { PlanningEnvelopeStore } from "../data/planning/envelope";
import { normalizePlanningPersistenceData } from "../data/planning/normalize";
import { PlanningRepository } from "../data/planning/repository";
import { migrateReviewStructuredStates, provisionReviewStructuredState, readReviewStructuredStates } from "../data/review/structuredState";
import { CommandRejection } from "../bridge/bridge";
import { headlessBinary, startHeadlessBridge, type HeadlessBridge } from "../bridge/headlessBridge.testkit";
import { ReviewDeleteSafetyService } from "./reviewDeleteSafety";
import { createReviewLifecycleClient, type ReviewLifecycleActionRecord } from "./reviewLifecycleClient";

let backend: HeadlessBridge | undefined;

const client = createReviewLifecycleClient(() => true);

function softDeleteInput(id: string, reviewId: string) {
  const base = `review-lifecycle:${id}`;
  return {
    lifecycleActionId: id, operationType: "review_soft_delete" as const, reviewId, projectId: "p1", expectedReviewSourceState: "active" as const,
    expectedReviewUpdatedAt: "2026-01-01T00:00:00.000Z", expectedReviewDeletedAt: null, targetReviewUpdatedAt: "2026-02-01T00:00:00.000Z",
    targetReviewDeletedAt: "2026-02-01T00:00:00.000Z", expectedPlanningEpoch: "epoch", expectedPlanningRevision: "3",
    plannedCommittedPlanningRevision: "4", planningEffectId: `${base}:planning`, sourceDeleteActionId: null,
    exactRecycleEntryId: `${base}:recycle-entry`, operationLogEffectId: `${base}:operation-log`, recycleEffectId: `${base}:recycle-create`,
  };
}

const expect_ = (a: ReviewLifecycleActionRecord) => ({ lifecycleActionId: a.lifecycleActionId, expectedRevision: a.revision, expectedStage: a.currentStage });

describe.skipIf(!existsSync(headlessBinary))("against marlune-headless", () => {
  beforeAll(() => {
    backend = startHeadlessBridge("marlune-review-headless-");
  });
  afterAll(() => backend?.stop());

  it("drives a soft delete to completion and the state reads as deleted", async () => {
    await migrateReviewStructuredStates([{ reviewId: "r1", reviewType: "stage", outlineSections: [] }]);
    let a = await client.prepare(softDeleteInput("a1", "r1"));
    expect(a).toMatchObject({ currentStage: "prepared", revision: 0, terminalResult: null });
    a = await client.recordPlanningCommit({ ...expect_(a), committedPlanningEpoch: "epoch", committedPlanningRevision: "4" });
    a = await client.recordOperationLog({
      ...expect_(a), targetTitle: "复盘", summary: "复盘 moved to Review recycle area.", impactSummaryJson: null,
      confirmationJson: '{"required":true,"confirmedByUser":true}', feedbackJson: null, createdAt: a.targetReviewUpdatedAt,
    });
    a = await client.recordRecycleCreate({ ...expect_(a), title: "复盘", summary: "Review metadata moved to recycle bin.", knownImpactSummaryJson: null, deletedAt: "2026-02-01T00:00:00.000Z" });
    a = await client.complete(expect_(a));
    expect(a).toMatchObject({ currentStage: "completed", terminalResult: "completed", revision: 4 });
    expect(await client.readPending("r1")).toBeNull();
    const [state] = await readReviewStructuredStates(["r1"]);
    expect(state).toMatchObject({ lifecycleStatus: "deleted", lifecycleEvidence: "review-lifecycle/v1:committed:a1:4:review_soft_delete:4" });
  });

  it("keeps the rejection object whole", async () => {
    expect(await client.readback("missing")).toBeNull();
    const rejected = await client.complete({ lifecycleActionId: "missing", expectedRevision: 0, expectedStage: "prepared" }).catch((e: unknown) => e);
    expect(rejected).toBeInstanceOf(CommandRejection);
    expect((rejected as CommandRejection).rejection).toEqual({ code: "review_lifecycle_action_not_found", message: "action not found", retryable: false });
    const invalid = await client.readback(5 as unknown as string).catch((e: unknown) => e);
    expect((invalid as CommandRejection).rejection).toMatch(/^invalid args `lifecycleActionId` for command `readback_review_lifecycle_action`: /);
  });

  it("migrates a deleted review that provisioning refuses", async () => {
    const id = "gone";
    let a = await client.prepare(softDeleteInput("a2", id));
    a = await client.recordPlanningCommit({ ...expect_(a), committedPlanningEpoch: "epoch", committedPlanningRevision: "4" });
    await client.recordFailure({ ...expect_(a), errorCode: "user_left", retryable: false, terminalResult: "source_state_conflict" });
    const [state] = await migrateReviewStructuredStates([{ reviewId: id, reviewType: "custom", outlineSections: [] }]);
    expect(state).toMatchObject({ reviewId: id, reviewType: "custom", lifecycleStatus: "deleted" });
  });

  it("soft-deletes and restores a review through the driver, the planning snapshot and the backend", async () => {
    localStorage.clear();
    const store = new PlanningEnvelopeStore((snapshot) => normalizePlanningPersistenceData(snapshot));
    store.activateWriter({ processGeneration: "g1", producerSessionGeneration: 1, transportGeneration: 1 });
    const repository: PlanningRepository = new PlanningRepository({
      store,
      guard: async (write) => write.write(undefined, await repository.getPlanningFirstLayerRepositoryEnvelope()),
      checkCommitPermit: () => ({ status: "Validated" }),
    });
    await repository.createProject({ id: "p-d", title: "课题" });
    await repository.createReview({ id: "r-d", projectId: "p-d", title: "阶段复盘" });
    await provisionReviewStructuredState({ reviewId: "r-d", reviewType: "stage", outlineSections: [] });
    const recycle = () => collectionRepository("recycleEntries");
    let n = 0;
    const service = new ReviewDeleteSafetyService({
      client, repository,
      authority: {
        acquire: async () => ({ status: "Validated", handle: { leaseRequests: [] }, authority: {} as never, context: await repository.getPlanningRepositoryEnvelope() }),
        release: async () => undefined,
      },
      readRecycleEntry: (id) => recycle().getById(id) as Promise<Record<string, unknown> | undefined>,
      listRecycleEntries: () => recycle().list() as Promise<Record<string, unknown>[]>,
      durableStore: () => true,
      now: () => new Date().toISOString(),
      newActionId: () => `review-lifecycle-action-${++n}`,
    });

    expect((await service.softDeleteReview("r-d", { confirmedByUser: true })).status).toBe("success");
    expect((await repository.getPlanningFirstLayerData()).reviews[0]?.deletedAt).toBeTruthy();
    expect((await readReviewStructuredStates(["r-d"]))[0]?.lifecycleStatus).toBe("deleted");
    const entry = await recycle().getById("review-lifecycle:review-lifecycle-action-1:recycle-entry");
    expect(entry).toMatchObject({ entityId: "r-d", restoreStatus: "not_started", createdByLifecycleActionId: "review-lifecycle-action-1" });

    expect((await service.restoreDeletedReview("r-d", { confirmedByUser: true })).status).toBe("success");
    expect((await repository.getPlanningFirstLayerData()).reviews[0]?.deletedAt).toBeUndefined();
    expect((await readReviewStructuredStates(["r-d"]))[0]?.lifecycleStatus).toBe("active");
    expect(await recycle().getById("review-lifecycle:review-lifecycle-action-1:recycle-entry")).toMatchObject({
      restoreStatus: "restored", terminalLifecycleActionId: "review-lifecycle-action-2", revision: 1,
    });
    expect((await service.softDeleteReview("r-d", { confirmedByUser: false })).skipped).toEqual(["review_delete_requires_user_confirmation"]);
  });
});
