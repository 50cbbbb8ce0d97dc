// Client of the backend's review lifecycle commands. A rejection travels as the backend's object
// {code, message, retryable}, kept whole inside the thrown CommandRejection.
import { call, CommandRejection } from "../bridge/bridge";
import { sharedRead } from "../data/collections/readCache";

export type ReviewLifecycleOperationType = "review_soft_delete" | "review_restore" | "review_permanent_delete";
export type ReviewLifecycleStage = "prepared" | "planning_committed" | "operation_log_recorded" | "recycle_effect_recorded" | "completed";

export interface ReviewLifecycleActionRecord {
  lifecycleActionId: string;
  revision: number;
  operationType: ReviewLifecycleOperationType;
  reviewId: string;
  projectId: string;
  expectedReviewSourceState: "active" | "deleted";
  expectedReviewUpdatedAt: string;
  expectedReviewDeletedAt: string | null;
  targetReviewUpdatedAt: string;
  targetReviewDeletedAt: string | null;
  expectedPlanningEpoch: string;
  expectedPlanningRevision: string;
  plannedCommittedPlanningRevision: string;
  committedPlanningEpoch: string | null;
  committedPlanningRevision: string | null;
  planningEffectId: string;
  sourceDeleteActionId: string | null;
  exactRecycleEntryId: string;
  operationLogEffectId: string;
  recycleEffectId: string;
  currentStage: ReviewLifecycleStage;
  terminalResult: string | null;
  lastErrorCode: string | null;
  lastErrorRetryable: boolean;
  createdAt: string;
  updatedAt: string;
  terminalAt: string | null;
}

/** What a new action is prepared with: the record's own fields before any stage ran. */
export type PrepareActionInput = Pick<ReviewLifecycleActionRecord,
  "lifecycleActionId" | "reviewId" | "projectId" | "expectedReviewSourceState" | "expectedReviewUpdatedAt" | "expectedReviewDeletedAt" |
  "targetReviewUpdatedAt" | "targetReviewDeletedAt" | "expectedPlanningEpoch" | "expectedPlanningRevision" | "plannedCommittedPlanningRevision" |
  "planningEffectId" | "sourceDeleteActionId" | "exactRecycleEntryId" | "operationLogEffectId" | "recycleEffectId"
> & { operationType: "review_soft_delete" | "review_restore" };

interface Expectation {
  lifecycleActionId: string;
  expectedRevision: number;
  expectedStage: string;
}

export type RecordPlanningCommitInput = Expectation & { committedPlanningEpoch: string; committedPlanningRevision: string };
export type OperationLogEffectInput = Expectation & {
  targetTitle: string;
  summary: string;
  impactSummaryJson: string | null;
  confirmationJson: string | null;
  feedbackJson: string | null;
  createdAt: string;
};
export type RecycleCreateEffectInput = Expectation & { title: string; summary: string | null; knownImpactSummaryJson: string | null; deletedAt: string };
export interface RecycleRestoreEffectInput {
  lifecycleActionId: string;
  expectedActionRevision: number;
  expectedActionStage: string;
  exactRecycleEntryId: string;
  expectedEntryRevision: number;
  sourceDeleteActionId: string;
  restoredAt: string;
}
export type RecordActionFailureInput = Expectation & { errorCode: string; retryable: boolean; terminalResult: string | null };

/** The interface's own lifecycle error: a code, whether a retry may succeed, and a message. */
export class ReviewLifecycleExecutionError extends Error {
  readonly code: string;
  readonly retryable: boolean;
  /** The planning authority's refusal status, when the authority refused. */
  readonly status?: string;
  constructor(code: string, retryable: boolean, message?: string, status?: string) {
    super(message ?? code);
    this.name = "ReviewLifecycleExecutionError";
    this.code = code;
    this.retryable = retryable;
    if (status) this.status = status;
  }
}

/** The backend's rejection object of a lifecycle command, when the error carries one. */
export function lifecycleRejectionOf(error: unknown): { code: string; message: string; retryable: boolean } | undefined {
  if (!(error instanceof CommandRejection)) return undefined;
  const r = error.rejection as { code?: unknown; message?: unknown; retryable?: unknown } | null;
  if (!r || typeof r !== "object" || typeof r.code !== "string") return undefined;
  return { code: r.code, message: typeof r.message === "string" ? r.message : r.code, retryable: r.retryable === true };
}

/** The durable path needs the desktop shell with the database data source. */
export type DurableStoreCheck = () => boolean;

export function createReviewLifecycleClient(durableStore: DurableStoreCheck) {
  return {
    prepare: (input: PrepareActionInput) => call<ReviewLifecycleActionRecord>("prepare_review_lifecycle_action", { input }),
    readback: (lifecycleActionId: string) =>
      call<ReviewLifecycleActionRecord | null>("readback_review_lifecycle_action", { lifecycleActionId }),
    readPending: (reviewId: string) => call<ReviewLifecycleActionRecord | null>("read_pending_review_lifecycle_action", { reviewId }),
    listPending: async (): Promise<ReviewLifecycleActionRecord[]> => {
      if (!durableStore()) throw new ReviewLifecycleExecutionError("review_lifecycle_durable_store_required", false);
      try {
        // The Settings page's sections ask for the list at once when it opens.
        return await sharedRead<ReviewLifecycleActionRecord[]>("list_pending_review_lifecycle_actions", {});
      } catch (error) {
        const rejection = error instanceof CommandRejection ? (error.rejection as { code?: unknown; message?: unknown; retryable?: unknown } | null) : null;
        const code = typeof rejection?.code === "string" && rejection.code ? rejection.code : "review_lifecycle_pending_list_unavailable";
        const message = typeof rejection?.message === "string" && rejection.message ? rejection.message : code;
        throw new ReviewLifecycleExecutionError(code, rejection?.retryable === true, message);
      }
    },
    recordPlanningCommit: (input: RecordPlanningCommitInput) =>
      call<ReviewLifecycleActionRecord>("record_review_lifecycle_planning_commit", { input }),
    recordOperationLog: (input: OperationLogEffectInput) => call<ReviewLifecycleActionRecord>("record_review_lifecycle_operation_log", { input }),
    recordRecycleCreate: (input: RecycleCreateEffectInput) =>
      call<ReviewLifecycleActionRecord>("record_review_lifecycle_recycle_create", { input }),
    recordRecycleRestore: (input: RecycleRestoreEffectInput) =>
      call<ReviewLifecycleActionRecord>("record_review_lifecycle_recycle_restore", { input }),
    recordFailure: (input: RecordActionFailureInput) => call<ReviewLifecycleActionRecord>("record_review_lifecycle_action_failure", { input }),
    complete: (input: Expectation) => call<ReviewLifecycleActionRecord>("complete_review_lifecycle_action", { input }),
  };
}

export type ReviewLifecycleClient = ReturnType<typeof createReviewLifecycleClient>;
