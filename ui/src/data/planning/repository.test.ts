import { beforeEach, describe, expect, it } from "vitest";
import type { GuardedWrite } from "../authority/planningAuthority";
import { acquireOwnerLock } from "../ownerLocks";
import { normalizeReviewOutline, reviewDescriptorIdentity, type PlanningReviewType } from "../review/reviewTypes";
import type { ReviewStructuredInput, ReviewStructuredState } from "../review/structuredState";
import { PLANNING_STORAGE_KEY, PlanningEnvelopeStore, type PlanningEnvelope } from "./envelope";
import { normalizePlanningData, normalizePlanningPersistenceData, normalizeRouteDate } from "./normalize";
import { PlanningRepository } from "./repository";

const writer = { processGeneration: "g1", producerSessionGeneration: 1, transportGeneration: 1 };

/** An in-memory backend of review structured states. */
function fakeStates() {
  const states = new Map<string, ReviewStructuredState>();
  const calls: string[] = [];
  const put = (input: ReviewStructuredInput) => {
    const reviewType = (input.reviewType ?? "stage") as PlanningReviewType;
    const state: ReviewStructuredState = {
      reviewId: input.reviewId, reviewType, descriptorIdentity: reviewDescriptorIdentity(reviewType), structuredRevision: 0,
      outlineSections: normalizeReviewOutline(reviewType, input.outlineSections), lifecycleEvidence: "ev", lifecycleStatus: "active", createdAt: "t", updatedAt: "t",
    };
    states.set(input.reviewId, state);
    return state;
  };
  return {
    states, calls, put,
    client: {
      migrateReviewStructuredStates: async (inputs: ReviewStructuredInput[]) => (calls.push("migrate"), inputs.map(put)),
      provisionReviewStructuredState: async (input: ReviewStructuredInput) => (calls.push("provision"), put(input)),
      readReviewStructuredStates: async (ids: string[]) => (calls.push("read"), ids.flatMap((id) => (states.has(id) ? [states.get(id)!] : []))),
    },
  };
}

function setup(options: { beforeWrite?: () => Promise<void>; beforeGuard?: () => Promise<void> } = {}) {
  const store = new PlanningEnvelopeStore((snapshot) => normalizePlanningPersistenceData(snapshot));
  store.activateWriter(writer);
  const backend = fakeStates();
  const guarded: GuardedWrite<unknown>[] = [];
  let tick = 0;
  const repository: PlanningRepository = new PlanningRepository({
    store,
    structuredStates: backend.client,
    now: () => new Date(Date.UTC(2026, 0, 1, 0, 0, 0, tick++)).toISOString(),
    // The guard's context is the first layer read before the write, as the real port reads it.
    guard: async <T,>(write: GuardedWrite<T>): Promise<T> => {
      guarded.push(write as GuardedWrite<unknown>);
      await options.beforeGuard?.();
      const context: PlanningEnvelope = await repository.getPlanningFirstLayerRepositoryEnvelope();
      await options.beforeWrite?.();
      return write.write(undefined, context);
    },
    checkCommitPermit: () => ({ status: "Validated" }),
  });
  return { store, backend, repository, guarded };
}

beforeEach(() => localStorage.clear());

describe("planning normalisation", () => {
  it.each([
    [" 2024-02-29 ", "2024-02-29"], ["2023-02-29", undefined], ["2024-2-01", undefined], [20240101, undefined], ["2024-13-01", undefined],
  ])("route date %j reads as %j", (input, expected) => expect(normalizeRouteDate(input)).toBe(expected));

  it("fills defaults, keeps extra fields and drops blank tags", () => {
    const snapshot = normalizePlanningData({
      projects: [{ id: "p", title: "P", tags: ["a", "", 3, " "], custom: 1 }],
      routeNodes: [{ id: "r", startDate: "2024-02-30", showInGantt: 0 }],
      reviews: [{ id: "v", reviewType: "periodic", extra: "x", structuredRevision: 4 }],
    }, "2026-01-01T00:00:00.000Z");
    expect(snapshot.researchDirections.map((d) => d.id)).toEqual(["direction-default-research-planning"]);
    expect(snapshot.projects[0]).toMatchObject({ tags: ["a"], custom: 1, status: "planning", priority: "medium", orderIndex: 0, source: "user", schemaVersion: 1 });
    expect(snapshot.routeNodes[0]).not.toHaveProperty("startDate");
    expect(snapshot.routeNodes[0]?.showInGantt).toBe(true);
    expect(snapshot.reviews[0]).not.toHaveProperty("extra");
    expect(snapshot.reviews[0]).toMatchObject({ schemaVersion: 3, reviewType: "periodic" });
    expect(normalizePlanningPersistenceData(snapshot).reviews[0]).not.toHaveProperty("reviewType");
  });

  it("refuses an unknown review type", () => {
    expect(() => normalizePlanningData({ reviews: [{ id: "v", reviewType: "weekly" }] })).toThrow("reviewType is unsupported");
  });
});

describe("planning repository writes", () => {
  it("creates, updates and deletes with change log entries and guard requests", async () => {
    const { repository, guarded, store } = setup();
    const project = await repository.createProject({ id: "p1", title: "Vinegar fish" });
    expect(project).toMatchObject({ id: "p1", status: "planning", directionId: "direction-default-research-planning", orderIndex: 0 });
    const task = await repository.createTask({ title: "Taste", projectId: "p1", source: "ai" });
    expect(task.id).toMatch(/^task-[0-9a-f-]{36}$/);
    expect(task.aiMetadata).toEqual({ needsReview: true });
    expect(await repository.updateTask(task.id, { title: "Taste again", id: "hijack", createdAt: "x" })).toMatchObject({ id: task.id, title: "Taste again", createdAt: task.createdAt });
    expect(await repository.deleteTask(task.id)).toBe(true);
    expect(await repository.updateTask(task.id, { title: "late" })).toBeUndefined();
    expect(await repository.deleteTask(task.id)).toBe(false);

    const { snapshot } = await store.readEnvelope();
    expect(snapshot.changeLogs.slice(1).map((c) => [c.entityType, c.action])).toEqual([
      ["project", "created"], ["task", "created"], ["task", "updated"], ["task", "deleted"],
    ]);
    expect(guarded.map((g) => [g.request.intent, g.request.requestId, g.request.projectId])).toEqual([
      ["projectCreate", "planning-project-create-p1", "p1"],
      ["ownerCreate", `planning-task-create-${task.id}`, "p1"],
      ["ownerWrite", `planning-task-update-${task.id}`, undefined],
      ["ownerWrite", `planning-task-delete-${task.id}`, undefined],
      ["ownerWrite", `planning-task-update-${task.id}`, undefined],
      ["ownerWrite", `planning-task-delete-${task.id}`, undefined],
    ]);
  });

  it("clears a route date that a patch empties", async () => {
    const { repository } = setup();
    await repository.createProject({ id: "p1", title: "P" });
    await repository.createRouteNode({ id: "r1", projectId: "p1", title: "R", startDate: "2026-03-01", endDate: "2026-03-09" });
    const node = await repository.updateRouteNode("r1", { startDate: "", endDate: " 2026-04-01 " });
    expect(node).not.toHaveProperty("startDate");
    expect(node?.endDate).toBe("2026-04-01");
  });

  it("keeps revision and exportedAt when an update changes nothing", async () => {
    const { repository, store } = setup();
    await repository.createProject({ id: "p1", title: "P" });
    const before = await store.readEnvelope();
    await repository.updateProject("p1", { title: "P" });
    const after = await store.readEnvelope();
    expect([after.revision, after.snapshot.exportedAt]).toEqual([before.revision, before.snapshot.exportedAt]);
  });

  it("refuses a commit whose base moved after the guard validated it", async () => {
    let interfere = false;
    const { repository, store } = setup({
      beforeWrite: async () => {
        if (!interfere) return;
        interfere = false;
        const current = await store.readEnvelope();
        await store.commitSnapshot(current.repositoryEpoch, current.revision, { ...current.snapshot, exportedAt: "moved" });
      },
    });
    await repository.createProject({ id: "p1", title: "P" });
    interfere = true;
    await expect(repository.updateProject("p1", { title: "Q" })).rejects.toMatchObject({ name: "PlanningSnapshotCommitError", status: "revision_stale", code: "PLANNING_SNAPSHOT_REVISION_STALE" });
  });

  it("checks a checkpoint's parent before and inside the commit", async () => {
    let removeParent = false;
    const { repository } = setup({ beforeGuard: async () => void (removeParent && ((removeParent = false), await repository.deleteRouteNode("r1"))) });
    await repository.createProject({ id: "p1", title: "P" });
    await expect(repository.createRouteCheckpoint({ routeNodeId: "nope" })).rejects.toThrow("RouteNode not found: nope.");
    await repository.createRouteNode({ id: "r1", projectId: "p1", title: "R" });
    removeParent = true;
    await expect(repository.createRouteCheckpoint({ routeNodeId: "r1", title: "C" })).rejects.toMatchObject({ code: "PLANNING_ROUTE_CHECKPOINT_PARENT_INVALID" });
  });

  it("replaces a review's summarizes links and takes the experiment locks", async () => {
    const { repository, store } = setup();
    await repository.createProject({ id: "p1", title: "P" });
    await repository.createReview({ id: "my review", projectId: "p1", title: "R" });
    await repository.createEntityLink({ id: "keep", sourceType: "task", sourceId: "t", targetType: "experiment", targetId: "e" });
    const links = await repository.replaceReviewSummarizesTargetLinks("my review", [{ targetType: "experiment", targetId: "a/b" }, { targetType: "task", targetId: "t1" }]);
    expect(links.map((l) => l.id)).toEqual(["review-target-my_review-experiment-a_b", "review-target-my_review-task-t1"]);
    await repository.replaceReviewSummarizesTargetLinks("my review", [{ targetType: "task", targetId: "t1" }]);
    expect((await store.readEnvelope()).snapshot.entityLinks.map((l) => l.id)).toEqual(["keep", "review-target-my_review-task-t1"]);

    const release = acquireOwnerLock("experiment", "x", "hardMetadataDelete");
    await expect(repository.replaceReviewSummarizesTargetLinks("my review", [{ targetType: "experiment", targetId: "x" }])).rejects.toThrow(
      "LIFECYCLE_SESSION_SAVING: Planning EntityLink owner hard delete is active.",
    );
    release?.();
    expect(await repository.replaceReviewSummarizesTargetLinks("gone", [])).toEqual([]);
  });
});

describe("planning repository second layer", () => {
  const legacyReviewEnvelope = (): PlanningEnvelope => {
    const snapshot = normalizePlanningPersistenceData({ projects: [{ id: "p1", title: "P" }], reviews: [{ id: "r1", projectId: "p1", title: "R" }] });
    (snapshot.reviews[0] as Record<string, unknown>).reviewType = "periodic";
    (snapshot.reviews[0] as Record<string, unknown>).outlineSections = [{ key: "period_summary", content: "S" }];
    return { envelopeVersion: 1, repositoryEpoch: "0f8fad5b-d9cb-469f-a165-70867728950e", revision: "4", snapshot };
  };

  it("moves a stored outline to the backend, then merges it back on the full read", async () => {
    localStorage.setItem(PLANNING_STORAGE_KEY, JSON.stringify(legacyReviewEnvelope()));
    const { repository, backend } = setup();
    const first = await repository.getPlanningFirstLayerRepositoryEnvelope();
    expect(first.revision).toBe("5");
    expect(first.snapshot.reviews[0]).not.toHaveProperty("reviewType");
    expect(backend.states.get("r1")?.reviewType).toBe("periodic");
    const full = await repository.getPlanningData();
    expect(full.reviews[0]).toMatchObject({ reviewType: "periodic", structuredRevision: 0, descriptorIdentity: "review/primary/periodic/v1", structuredLifecycleStatus: "active" });
  });

  it("repairs a review that has no state, and fails only when one is still missing", async () => {
    const { repository, backend } = setup();
    await repository.createProject({ id: "p1", title: "P" });
    await repository.createReview({ id: "r1", projectId: "p1", title: "R" });
    await repository.createReview({ id: "r2", projectId: "p1", title: "R2" });
    backend.put({ reviewId: "r1", reviewType: "custom" });
    backend.calls.length = 0;
    const data = await repository.getPlanningData();
    expect(data.reviews.map((r) => r.reviewType)).toEqual(["custom", "stage"]);
    expect(backend.calls.filter((c) => c === "migrate")).toHaveLength(1);

    backend.client.migrateReviewStructuredStates = async () => Promise.reject(new Error("REVIEW_STRUCTURED_STATE_UNAVAILABLE"));
    backend.states.delete("r2");
    await expect(repository.getPlanningData()).rejects.toThrow("SECOND_LAYER_NOT_PROVISIONED");
    expect((await repository.getPlanningFirstLayerData()).reviews).toHaveLength(2);
  });
});

describe("one review with its second layer", () => {
  it("reads only that review's state, repairs it as the full read does, and skips a deleted review", async () => {
    const { repository, backend, store } = setup();
    await repository.createProject({ id: "p1", title: "P" });
    for (const id of ["r1", "r2", "r3"]) await repository.createReview({ id, projectId: "p1", title: id });
    backend.states.clear();
    backend.put({ reviewId: "r1", reviewType: "custom" });
    const asked: string[][] = [];
    const read = backend.client.readReviewStructuredStates;
    backend.client.readReviewStructuredStates = async (ids: string[]) => (asked.push(ids), read(ids));
    expect(await repository.getLiveReviewWithSecondLayer("r1")).toMatchObject({ id: "r1", reviewType: "custom", structuredRevision: 0 });
    expect(await repository.getLiveReviewWithSecondLayer("r2")).toMatchObject({ id: "r2", reviewType: "stage" });
    expect(asked).toEqual([["r1"], ["r2"], ["r2"]]);
    expect(backend.states.has("r3")).toBe(false);

    const envelope = await store.readEnvelope();
    const deleted = structuredClone(envelope.snapshot);
    deleted.reviews[2]!.deletedAt = "2026-02-01T00:00:00.000Z";
    await store.commitSnapshot(envelope.repositoryEpoch, envelope.revision, deleted);
    asked.length = 0;
    expect(await repository.getLiveReviewWithSecondLayer("r3")).toBeUndefined();
    expect(await repository.getLiveReviewWithSecondLayer("missing")).toBeUndefined();
    expect(asked).toEqual([]);
  });
});

describe("a review soft-deleted before its state existed", () => {
  it("is repaired through migration, which accepts deleted reviews, so full reads work again", async () => {
    const { repository, backend, store } = setup();
    await repository.createProject({ id: "p1", title: "P" });
    await repository.createReview({ id: "r1", projectId: "p1", title: "R" });
    const envelope = await store.readEnvelope();
    const deleted = structuredClone(envelope.snapshot);
    deleted.reviews[0]!.deletedAt = "2026-02-01T00:00:00.000Z";
    await store.commitSnapshot(envelope.repositoryEpoch, envelope.revision, deleted);
    backend.states.clear();
    // As the backend does: provisioning refuses a deleted review.
    backend.client.provisionReviewStructuredState = async () => Promise.reject(new Error("REVIEW_STRUCTURED_LIFECYCLE_CONFLICT"));
    const data = await repository.getPlanningData();
    expect(data.reviews[0]).toMatchObject({ id: "r1", deletedAt: "2026-02-01T00:00:00.000Z", reviewType: "stage" });
    expect(backend.states.has("r1")).toBe(true);
  });
});

describe("review lifecycle planning commit", () => {
  async function prepared() {
    const setupResult = setup();
    const { repository, store } = setupResult;
    await repository.createProject({ id: "p1", title: "P" });
    await repository.createReview({ id: "r1", projectId: "p1", title: "R" });
    const context = await store.readEnvelope();
    const next = structuredClone(context.snapshot);
    next.reviews[0] = { ...next.reviews[0]!, deletedAt: "2026-02-01T00:00:00.000Z", updatedAt: "2026-02-01T00:00:00.000Z" };
    next.changeLogs.push({ id: "effect-1", entityType: "review", entityId: "r1", action: "deleted", note: "Review lifecycle deleted; lifecycleActionId=act-1", createdBy: "system", createdAt: "2026-02-01T00:00:00.000Z", schemaVersion: 1 });
    const input = { authorityPermit: {} as never, context, reviewId: "r1", projectId: "p1", action: "soft_delete" as const, nextSnapshot: next, planningEffectId: "effect-1", lifecycleActionId: "act-1" };
    return { ...setupResult, input };
  }

  it("commits the exact candidate and reports the new identity", async () => {
    const { repository, input } = await prepared();
    const result = await repository.commitReviewLifecyclePlanningSnapshot(input);
    expect(result.committedPlanningRevision).toBe((BigInt(input.context.revision) + 1n).toString());
    expect(result.snapshot.reviews[0]?.deletedAt).toBe("2026-02-01T00:00:00.000Z");
  });

  it.each<[string, (input: Awaited<ReturnType<typeof prepared>>["input"]) => void]>([
    ["a changed title", (input) => void (input.nextSnapshot.reviews[0]!.title = "other")],
    ["an extra project change", (input) => void (input.nextSnapshot.projects[0]!.title = "other")],
    ["a wrong note", (input) => void (input.nextSnapshot.changeLogs.at(-1)!.note = "x")],
    ["a restore of a live review", (input) => void (input.action = "restore" as never)],
  ])("refuses a candidate with %s", async (_label, spoil) => {
    const { repository, input } = await prepared();
    spoil(input);
    await expect(repository.commitReviewLifecyclePlanningSnapshot(input)).rejects.toMatchObject({ code: "PLANNING_REVIEW_LIFECYCLE_CANDIDATE_INVALID" });
  });

  it.each([
    ["PLANNING_AUTHORITY_COMMIT_CONTEXT_MISMATCH", "identity_mismatch"],
    ["PLANNING_AUTHORITY_PERMIT_SCOPE_MISMATCH", "lease_mismatch"],
    ["PLANNING_AUTHORITY_COMMIT_PERMIT_INVALID", "permit_invalid"],
  ])("maps the permit refusal %s to %s", async (code, status) => {
    const store = new PlanningEnvelopeStore();
    const repository: PlanningRepository = new PlanningRepository({ store, guard: async () => undefined as never, checkCommitPermit: () => ({ status: "LeaseStale", code }) });
    await expect(repository.commitReviewLifecyclePlanningSnapshot({ reviewId: "r", action: "restore" } as never)).rejects.toMatchObject({ status, code });
  });
});
