// A review lifecycle backend in memory, for tests that drive the review delete and restore
// without the desktop shell.
import { CommandRejection } from "../shell/bridge";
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
