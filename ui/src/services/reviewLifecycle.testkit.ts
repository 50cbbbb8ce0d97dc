// A review lifecycle backend in memory, for tests that drive the review delete and restore
// without the desktop shell.
import type { PlanningEnvelope, PlanningSnapshot } from "../data/planning/envelope";
import { CommandRejection } from "../bridge/bridge";
import { ReviewDeleteSafetyService, type ReviewDeleteSafetyPorts } from "./reviewDeleteSafety";
import type { ReviewLifecycleActionRecord, ReviewLifecycleClient } from "./reviewLifecycleClient";

type Row = Record<string, unknown>;
export const STAGES = ["prepared", "planning_committed", "operation_log_recorded", "recycle_effect_recorded", "completed"] as const;
export const NOW = "2026-05-01T10:00:00.000Z";

/** A lifecycle backend in memory: stage moves with expectation checks, calls logged by name. */
export class FakeBackend {
  actions = new Map<string, ReviewLifecycleActionRecord>();
  calls: { name: string; input: Row }[] = [];
  failOn: Partial<Record<string, unknown>> = {};

  private move(given: object, stage: (typeof STAGES)[number], extra: Partial<ReviewLifecycleActionRecord> = {}) {
    const input = given as Row;
    const a = this.actions.get(input.lifecycleActionId as string)!;
    const revision = (input.expectedRevision ?? input.expectedActionRevision) as number;
    if (a.revision !== revision) throw new CommandRejection({ code: "review_lifecycle_stage_conflict", message: "x", retryable: false });
    const next = { ...a, ...extra, revision: a.revision + 1, currentStage: stage };
    this.actions.set(a.lifecycleActionId, next);
    return next;
  }

  private step<T>(name: string, input: object, body: () => T): Promise<T> {
    this.calls.push({ name, input: input as Row });
    if (name in this.failOn) return Promise.reject(this.failOn[name]);
    try {
      return Promise.resolve(body());
    } catch (error) {
      return Promise.reject(error);
    }
  }

  client: ReviewLifecycleClient = {
    prepare: (input) => this.step("prepare", input, () => {
      const record = {
        ...input, revision: 0, currentStage: "prepared", committedPlanningEpoch: null, committedPlanningRevision: null, terminalResult: null,
        lastErrorCode: null, lastErrorRetryable: false, createdAt: NOW, updatedAt: NOW, terminalAt: null,
      } as ReviewLifecycleActionRecord;
      this.actions.set(input.lifecycleActionId, record);
      return record;
    }),
    readback: (id) => this.step("readback", { id }, () => this.actions.get(id) ?? null),
    readPending: (reviewId) => this.step("readPending", { reviewId }, () =>
      [...this.actions.values()].find((a) => a.reviewId === reviewId && !a.terminalResult) ?? null),
    listPending: async () => [...this.actions.values()].filter((a) => !a.terminalResult),
    recordPlanningCommit: (input) => this.step("recordPlanningCommit", input, () =>
      this.move(input, "planning_committed", { committedPlanningEpoch: input.committedPlanningEpoch, committedPlanningRevision: input.committedPlanningRevision })),
    recordOperationLog: (input) => this.step("recordOperationLog", input, () => this.move(input, "operation_log_recorded")),
    recordRecycleCreate: (input) => this.step("recordRecycleCreate", input, () => this.move(input, "recycle_effect_recorded")),
    recordRecycleRestore: (input) => this.step("recordRecycleRestore", input, () => this.move(input, "recycle_effect_recorded")),
    complete: (input) => this.step("complete", input, () => this.move(input, "completed", { terminalResult: "completed" })),
    recordFailure: (input) => this.step("recordFailure", input, () =>
      this.move(input, this.actions.get(input.lifecycleActionId)!.currentStage, {
        terminalResult: input.terminalResult, lastErrorCode: input.errorCode, lastErrorRetryable: input.retryable,
      })),
  };

  names = () => this.calls.map((c) => c.name);
  input = (name: string) => this.calls.find((c) => c.name === name)?.input;
}

function snapshot(review: Row): PlanningSnapshot {
  return {
    app: "t", schemaVersion: 1, researchDirections: [], projects: [{ id: "p1", title: "Project" }], routeNodes: [], routeCheckpoints: [],
    taskCheckpoints: [], researchRoutines: [], routineCheckIns: [], tasks: [], experimentSummaries: [], entityLinks: [], reviews: [review],
    changeLogs: [],
  } as unknown as PlanningSnapshot;
}

/**
 * The review delete and restore driver over the lifecycle backend in memory, a planning store of one
 * review in memory (its commits kept) and recycle entries by id; the authority always validates.
 */
export function lifecycleDriver(review: Row = { id: "r1", projectId: "p1", title: "复盘 One", updatedAt: "2026-01-01T00:00:00.000Z" }, ports: Partial<ReviewDeleteSafetyPorts> = {}) {
  const backend = new FakeBackend();
  let envelope: PlanningEnvelope = { envelopeVersion: 1, repositoryEpoch: "epoch-1", revision: "41", snapshot: snapshot(review) };
  const commits: Row[] = [];
  const entries = new Map<string, Row>();
  const service = new ReviewDeleteSafetyService({
    client: backend.client,
    repository: {
      getPlanningFirstLayerRepositoryEnvelope: async () => structuredClone(envelope),
      commitReviewLifecyclePlanningSnapshot: async (input) => {
        commits.push(input as unknown as Row);
        envelope = { ...envelope, revision: String(BigInt(envelope.revision) + 1n), snapshot: structuredClone(input.nextSnapshot) };
        return { committedPlanningEpoch: envelope.repositoryEpoch, committedPlanningRevision: envelope.revision, snapshot: envelope.snapshot, planningEffectId: input.planningEffectId };
      },
    },
    authority: {
      acquire: async () => ({ status: "Validated", handle: { leaseRequests: [] }, authority: {} as never, context: structuredClone(envelope) }),
      release: async () => undefined,
    },
    readRecycleEntry: async (id) => entries.get(id),
    listRecycleEntries: async () => [...entries.values()],
    durableStore: () => true,
    now: () => NOW,
    newActionId: () => "review-lifecycle-action-u1",
    ...ports,
  });
  return { backend, service, commits, entries, envelope: () => envelope, setEnvelope: (e: PlanningEnvelope) => (envelope = e) };
}
