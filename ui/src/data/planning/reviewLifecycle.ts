// The planning step of a review soft delete or restore: the candidate snapshot may differ from the
// validated context only by that one review's deletion mark and one change log entry.
import type { PermitHandle } from "../authority/planningAuthority";
import type { PlanningEnvelope, PlanningRecord, PlanningSnapshot } from "./envelope";
import { isLive, PlanningSnapshotCommitError } from "./snapshotCommit";

export interface ReviewLifecycleCommitInput {
  authorityPermit: PermitHandle;
  context: PlanningEnvelope;
  reviewId: string;
  projectId: string;
  action: "soft_delete" | "restore";
  nextSnapshot: PlanningSnapshot;
  planningEffectId: string;
  lifecycleActionId: string;
}

export interface ReviewLifecycleCommitResult {
  committedPlanningEpoch: string;
  committedPlanningRevision: string;
  snapshot: PlanningSnapshot;
  planningEffectId: string;
}

const UNCHANGED_LISTS = [
  "researchDirections", "projects", "routeNodes", "routeCheckpoints", "taskCheckpoints", "researchRoutines", "routineCheckIns", "tasks",
  "experimentSummaries", "entityLinks",
] as const;

const same = (a: unknown, b: unknown): boolean => JSON.stringify(a) === JSON.stringify(b);
const withoutMarks = (review: PlanningRecord): Record<string, unknown> => {
  const { deletedAt: _deleted, updatedAt: _updated, ...rest } = review;
  return rest;
};

function candidateIsExact(input: ReviewLifecycleCommitInput): boolean {
  const before = input.context.snapshot;
  const after = input.nextSnapshot;
  if (!after || typeof after !== "object" || !Array.isArray(after.reviews) || !Array.isArray(after.changeLogs)) return false;
  if (after.app !== before.app || after.schemaVersion !== before.schemaVersion || after.reviews.length !== before.reviews.length) return false;
  if (!UNCHANGED_LISTS.every((list) => same(before[list], after[list]))) return false;
  for (let i = 0; i < before.reviews.length; i++) {
    const old = before.reviews[i] as PlanningRecord;
    const next = after.reviews[i] as PlanningRecord;
    if (old.id !== input.reviewId) {
      if (!same(old, next)) return false;
      continue;
    }
    if (next?.id !== input.reviewId || old.projectId !== input.projectId || next.projectId !== input.projectId) return false;
    if (!same(withoutMarks(old), withoutMarks(next)) || old.updatedAt === next.updatedAt) return false;
    const soft = input.action === "soft_delete";
    if (soft ? !(isLive(old) && !isLive(next)) : !(!isLive(old) && isLive(next))) return false;
  }
  if (!before.reviews.some((review) => review.id === input.reviewId)) return false;
  const prefix = before.changeLogs.length;
  if (after.changeLogs.length !== prefix + 1 || !same(before.changeLogs, after.changeLogs.slice(0, prefix))) return false;
  const verb = input.action === "soft_delete" ? "deleted" : "restored";
  const entry = after.changeLogs[prefix] as PlanningRecord;
  return (
    entry.id === input.planningEffectId && entry.entityType === "review" && entry.entityId === input.reviewId && entry.action === verb &&
    entry.note === `Review lifecycle ${verb}; lifecycleActionId=${input.lifecycleActionId}`
  );
}

export function checkReviewLifecycleCandidate(input: ReviewLifecycleCommitInput): void {
  if (!candidateIsExact(input)) throw new PlanningSnapshotCommitError("candidate_invalid", "PLANNING_REVIEW_LIFECYCLE_CANDIDATE_INVALID");
}
