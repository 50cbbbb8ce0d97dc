// The review soft delete and restore driver against a fake lifecycle backend, planning store and
// authority: resume from each stage, skips, classification conflicts and failure recording.
import { describe, expect, it } from "vitest";
import type { PlanningRecord } from "../data/planning/envelope";
import { CommandRejection } from "../bridge/bridge";
import { failureOutcome, terminalResultFor, type ReviewDeleteSafetyPorts } from "./reviewDeleteSafety";
import { ReviewLifecycleExecutionError } from "./reviewLifecycleClient";
import { lifecycleDriver, NOW, STAGES } from "./reviewLifecycle.testkit";

type Row = Record<string, unknown>;
const setup = lifecycleDriver;

describe("a fresh soft delete", () => {
  it("prepares with derived identities and drives every stage once", async () => {
    const { backend, service, commits, envelope } = setup();
    const result = await service.softDeleteReview("r1", { confirmedByUser: true });
    expect(result.status).toBe("success");
    // The feedback's scope is one the feedback area can label.
    expect(result.affectedScopes).toEqual([{ module: "review", reviewId: "r1" }]);
    expect(backend.names()).toEqual(["readPending", "prepare", "recordPlanningCommit", "recordOperationLog", "recordRecycleCreate", "complete"]);
    const base = "review-lifecycle:review-lifecycle-action-u1";
    expect(backend.input("prepare")).toMatchObject({
      operationType: "review_soft_delete", expectedReviewSourceState: "active", expectedReviewDeletedAt: null, targetReviewDeletedAt: NOW,
      expectedPlanningEpoch: "epoch-1", expectedPlanningRevision: "41", plannedCommittedPlanningRevision: "42",
      planningEffectId: `${base}:planning`, exactRecycleEntryId: `${base}:recycle-entry`, recycleEffectId: `${base}:recycle-create`,
    });
    expect(commits).toHaveLength(1);
    expect(backend.input("recordPlanningCommit")).toMatchObject({ committedPlanningEpoch: "epoch-1", committedPlanningRevision: "42" });
    expect(backend.input("recordOperationLog")).toMatchObject({ targetTitle: "复盘 One", summary: "复盘 One moved to Review recycle area.", createdAt: NOW });
    expect(backend.input("recordRecycleCreate")).toMatchObject({ summary: "Review metadata moved to recycle bin.", deletedAt: NOW });
    const review = envelope().snapshot.reviews[0] as PlanningRecord;
    expect(review.deletedAt).toBe(NOW);
    expect(envelope().snapshot.changeLogs[0]).toMatchObject({ id: `${base}:planning`, action: "deleted", note: "Review lifecycle deleted; lifecycleActionId=review-lifecycle-action-u1" });
  });
});

describe("resuming an interrupted action", () => {
  it.each([
    ["prepared", ["recordPlanningCommit", "recordOperationLog", "recordRecycleCreate", "complete"]],
    ["planning_committed", ["recordOperationLog", "recordRecycleCreate", "complete"]],
    ["operation_log_recorded", ["recordRecycleCreate", "complete"]],
    ["recycle_effect_recorded", ["complete"]],
    ["completed", []],
  ] as const)("from %s sends only the later stages", async (stage, expected) => {
    const first = setup();
    first.backend.failOn.recordPlanningCommit = new Error("lost");
    await first.service.softDeleteReview("r1", { confirmedByUser: true });
    const action = [...first.backend.actions.values()][0]!;
    // Put the stored action at the wanted stage, pending (completed counts as terminal).
    first.backend.actions.set(action.lifecycleActionId, {
      ...action, currentStage: stage, revision: STAGES.indexOf(stage), terminalResult: stage === "completed" ? "completed" : null,
    });
    first.backend.failOn = {};
    first.backend.calls = [];
    const result = await first.service.softDeleteReview("r1", { confirmedByUser: true, lifecycleActionId: action.lifecycleActionId });
    expect(result.status).toBe("success");
    expect(first.backend.names()).toEqual(["readback", ...expected]);
  });

  it("takes a planning change that is already in the snapshot as committed, without writing it again", async () => {
    const { backend, service, commits, envelope, setEnvelope } = setup();
    backend.failOn.recordPlanningCommit = new CommandRejection({ code: "review_lifecycle_storage_failure", message: "busy", retryable: true });
    await service.softDeleteReview("r1", { confirmedByUser: true });
    expect(commits).toHaveLength(1);
    const failed = [...backend.actions.values()][0];
    expect(failed).toMatchObject({ currentStage: "prepared", lastErrorCode: "review_lifecycle_retryable_failure", terminalResult: null, revision: 1 });
    setEnvelope({ ...envelope(), revision: "45" });  // later writes moved the planning revision on
    backend.failOn = {};
    backend.calls = [];
    expect((await service.softDeleteReview("r1", { confirmedByUser: true })).status).toBe("success");
    expect(commits).toHaveLength(1);
    expect(backend.input("recordPlanningCommit")).toMatchObject({ committedPlanningEpoch: "epoch-1", committedPlanningRevision: "42" });
  });
});

describe("an action overtaken before its planning change landed", () => {
  // The planning commit refused (a full disk), then a save moves the store on before the person asks
  // again: the prepared action could no longer commit as prepared. It is closed as changing nothing,
  // and the same press prepares the delete or restore anew and finishes it once.
  it.each([
    ["a delete, another record saved", "soft", false],
    ["a delete, the review itself saved", "soft", true],
    ["a restore, another record saved", "restore", false],
  ] as const)("%s: asked again, it is finished once", async (_label, kind, reviewSaved) => {
    let serial = 0;
    const deleted = kind === "restore" ? { deletedAt: "2026-01-02T00:00:00.000Z" } : {};
    const s = setup({ id: "r1", projectId: "p1", title: "复盘 One", updatedAt: "2026-01-01T00:00:00.000Z", ...deleted }, { newActionId: () => `action-${++serial}` });
    s.entries.set("e1", { id: "e1", entityType: "review", entityId: "r1", restoreStatus: "not_started", canRestore: true, createdByLifecycleActionId: "d1", revision: 0 });
    const run = () => (kind === "soft" ? s.service.softDeleteReview("r1", { confirmedByUser: true }) : s.service.restoreDeletedReview("r1", { confirmedByUser: true }));
    const service = s.service as unknown as { ports: ReviewDeleteSafetyPorts };
    const commit = service.ports.repository.commitReviewLifecyclePlanningSnapshot;
    service.ports.repository.commitReviewLifecyclePlanningSnapshot = async () => {
      throw new Error("PLANNING_REPOSITORY_DISK_FULL");
    };
    const refused = await run();
    expect(refused).toMatchObject({ status: "error", partial: false });
    service.ports.repository.commitReviewLifecyclePlanningSnapshot = commit;
    const moved = structuredClone(s.envelope());
    if (reviewSaved) (moved.snapshot.reviews[0] as Row).title = "复盘 renamed";
    if (reviewSaved) (moved.snapshot.reviews[0] as Row).updatedAt = "2026-01-03T00:00:00.000Z";
    s.setEnvelope({ ...moved, revision: "42" });
    const done = await run();
    expect(done.status).toBe("success");
    expect(s.commits).toHaveLength(1);
    expect([...s.backend.actions.values()].map((action) => [action.lifecycleActionId, action.terminalResult])).toEqual([
      ["action-1", "cancelled_before_mutation"], ["action-2", "completed"],
    ]);
    expect(s.backend.input("prepare")).toMatchObject({ expectedPlanningRevision: "41" });
    expect(s.backend.calls.filter((call) => call.name === "prepare").at(-1)?.input).toMatchObject({ expectedPlanningRevision: "42" });
    expect(isLiveReview(s.envelope().snapshot.reviews[0]!)).toBe(kind === "restore");
  });
});

const isLiveReview = (review: Row): boolean => !review.deletedAt;

describe("skips", () => {
  it("asks for confirmation first and shows the impact preview", async () => {
    const { service, backend } = setup();
    const result = await service.softDeleteReview("r1", { confirmedByUser: false });
    expect(result).toMatchObject({ status: "skipped", skipped: ["review_delete_requires_user_confirmation"] });
    expect((result.data as { headline: string }).headline).toContain('"复盘 One"');
    expect(backend.calls).toEqual([]);
    expect((await service.restoreDeletedReview("r1", { confirmedByUser: false })).skipped).toEqual(["review_restore_requires_user_confirmation"]);
  });

  it.each([
    ["no durable store", { id: "r1", projectId: "p1", updatedAt: "t" }, "soft", { durableStore: () => false }, "review_lifecycle_durable_store_required"],
    ["missing review", { id: "other", projectId: "p1", updatedAt: "t" }, "soft", {}, "review_not_found"],
    ["already deleted", { id: "r1", projectId: "p1", updatedAt: "t", deletedAt: "t" }, "soft", {}, "review_already_deleted_without_recoverable_action"],
    ["already restored", { id: "r1", projectId: "p1", updatedAt: "t" }, "restore", {}, "review_already_restored_without_recoverable_action"],
    ["no exact entry", { id: "r1", projectId: "p1", updatedAt: "t", deletedAt: "t" }, "restore", {}, "review_restore_exact_recycle_entry_required"],
  ] as const)("%s", async (_label, review, kind, ports, code) => {
    const { service } = setup(review as Row, ports as Partial<ReviewDeleteSafetyPorts>);
    const run = kind === "soft" ? service.softDeleteReview : service.restoreDeletedReview;
    expect((await run("r1", { confirmedByUser: true })).skipped).toEqual([code]);
  });

  it("refuses to resume an action of the other kind", async () => {
    const { service, backend } = setup();
    backend.failOn.recordOperationLog = new Error("lost");
    await service.softDeleteReview("r1", { confirmedByUser: true });
    expect((await service.restoreDeletedReview("r1", { confirmedByUser: true })).skipped).toEqual(["review_lifecycle_pending_conflict"]);
  });

  it("restores only through the entry that the soft delete created", async () => {
    const { service, entries, backend } = setup({ id: "r1", projectId: "p1", title: "复盘 One", updatedAt: "t", deletedAt: "t" });
    entries.set("legacy", { id: "legacy", entityType: "review", entityId: "r1", restoreStatus: "not_started", canRestore: true });
    expect((await service.restoreDeletedReview("r1", { confirmedByUser: true })).skipped).toEqual(["recycle_entry_legacy_unbound"]);
    entries.set("legacy", { ...entries.get("legacy"), createdByLifecycleActionId: "d1", revision: 0 });
    const result = await service.restoreDeletedReview("r1", { confirmedByUser: true });
    expect(result).toMatchObject({ status: "success", operation: "review.restoreDeleted", messages: [{ severity: "success", message: "复盘 One restored." }] });
    expect(result.refreshKeys).toEqual(["review.changed", "reviewContext.changed", "entityLink.changed", "fileRef.changed", "operationLog.changed", "recycleBin.changed", "aiContext.changed"]);
    expect(backend.input("prepare")).toMatchObject({
      operationType: "review_restore", sourceDeleteActionId: "d1", exactRecycleEntryId: "legacy",
      recycleEffectId: "review-lifecycle:review-lifecycle-action-u1:recycle-terminal:legacy", targetReviewDeletedAt: null,
    });
    expect(backend.input("recordRecycleRestore")).toMatchObject({ expectedEntryRevision: 0, sourceDeleteActionId: "d1", restoredAt: NOW });
  });
});

describe("failures", () => {
  it.each([
    ["a retryable rejection", new CommandRejection({ code: "review_lifecycle_storage_failure", message: "locked", retryable: true }),
      { errorCode: "review_lifecycle_retryable_failure", retryable: true, terminalResult: null }],
    ["a rejection that cannot be retried", new CommandRejection({ code: "review_lifecycle_identity_conflict", message: "operation log effect mismatch", retryable: false }),
      { errorCode: "review_lifecycle_identity_conflict", retryable: false, terminalResult: "identity_conflict" }],
    ["an error of the interface", new Error("PLANNING_REPOSITORY_STORAGE_UNAVAILABLE"),
      { errorCode: "PLANNING_REPOSITORY_STORAGE_UNAVAILABLE", retryable: true, terminalResult: null }],
  ])("%s is recorded on the action and reported", async (_label, error, outcome) => {
    const { service, backend } = setup();
    backend.failOn.recordOperationLog = error;
    const result = await service.softDeleteReview("r1", { confirmedByUser: true });
    expect(result.status).toBe("error");
    expect(backend.input("recordFailure")).toMatchObject({ ...outcome, expectedStage: "planning_committed", expectedRevision: 1 });
    const stored = [...backend.actions.values()][0]!;
    expect(stored.terminalResult).toBe(outcome.terminalResult);
  });

  it("keeps the authority's refusal status with its code", async () => {
    const { service } = setup(undefined, { authority: { acquire: async () => ({ status: "InternalFailure", code: "PLANNING_AUTHORITY_OWNER_UNREADABLE" }), release: async () => undefined } });
    const result = await service.softDeleteReview("r1", { confirmedByUser: true });
    expect(result).toMatchObject({ status: "error", errors: ["PLANNING_AUTHORITY_OWNER_UNREADABLE"], data: { status: "InternalFailure" } });
  });

  it("closes the action when the planning snapshot shows the target without this action's effect", async () => {
    const { service, backend, envelope, setEnvelope } = setup();
    backend.failOn.recordPlanningCommit = new Error("lost");
    await service.softDeleteReview("r1", { confirmedByUser: true });
    const action = [...backend.actions.values()][0]!;
    const tampered = structuredClone(envelope());
    tampered.snapshot.changeLogs = [];
    setEnvelope(tampered);
    backend.failOn = {};
    const result = await service.softDeleteReview("r1", { confirmedByUser: true });
    expect(result.errors).toEqual(["review_lifecycle_target_without_exact_effect"]);
    expect(backend.actions.get(action.lifecycleActionId)).toMatchObject({ terminalResult: "identity_conflict", lastErrorRetryable: false });
  });

  it("derives terminal results from codes", () => {
    expect(terminalResultFor("review_lifecycle_planning_conflict")).toBe("planning_conflict");
    expect(terminalResultFor("review_lifecycle_target_without_exact_effect")).toBe("identity_conflict");
    expect(terminalResultFor("recycle_entry_conflict")).toBe("recycle_entry_conflict");
    expect(terminalResultFor("already_terminal_by_other_action")).toBe("source_state_conflict");
    expect(failureOutcome(new ReviewLifecycleExecutionError("review_lifecycle_source_state_conflict", false))).toEqual({
      errorCode: "review_lifecycle_source_state_conflict", retryable: false, terminalResult: "source_state_conflict",
    });
  });
});
