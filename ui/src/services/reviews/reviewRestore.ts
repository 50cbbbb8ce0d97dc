// What the recycle side knows of deleted reviews: the deleted reviews, their recycle entries and
// whether one can be restored now. Reads only; the restore itself is the lifecycle driver's.
import type { PlanningRecord, PlanningSnapshot } from "../../data/planning/envelope";
import type { Row } from "../../data/row";

export type ReviewRestoreReason =
  | "review_not_found" | "already_restored" | "recycle_entry_unavailable" | "recycle_entry_terminal" | "parent_project_unavailable" | "ready" | "planning_unavailable";

export interface ReviewRestoreCapability {
  canRestore: boolean;
  reasonCode: ReviewRestoreReason;
  userMessage: string;
}

const MESSAGES: Record<ReviewRestoreReason, string> = {
  review_not_found: "Review metadata no longer exists.",
  already_restored: "Review has already been restored.",
  recycle_entry_unavailable: "The Review recycle entry cannot be verified.",
  recycle_entry_terminal: "This Review recycle entry is not restorable.",
  parent_project_unavailable: "The parent Project is unavailable, so this Review cannot be restored.",
  ready: "Review can be restored.",
  planning_unavailable: "Planning data is temporarily unavailable. Try again later.",
};

const answer = (reasonCode: ReviewRestoreReason): ReviewRestoreCapability => ({ canRestore: reasonCode === "ready", reasonCode, userMessage: MESSAGES[reasonCode] });

export interface ReviewRestorePorts {
  readPlanning(): Promise<PlanningSnapshot>;
  /** Live rows of the generic recycle-entry collection. */
  listRecycleEntries(): Promise<Row[]>;
}

const filled = (value: unknown): boolean => value !== undefined && value !== null && value !== "";
const isReviewEntry = (entry: Row, reviewId?: string): boolean => entry.entityType === "review" && (reviewId === undefined || entry.entityId === reviewId);
const isOpenEntry = (entry: Row): boolean => entry.restoreStatus === "not_started" && entry.canRestore !== false;
const deletedAtOf = (row: Row): string => String(row.entityDeletedAt ?? row.deletedAt ?? "");

export function createReviewRestoreQueries(ports: ReviewRestorePorts) {
  async function resolveReviewRestoreCapability(reviewId: string): Promise<ReviewRestoreCapability> {
    let snapshot: PlanningSnapshot;
    try {
      snapshot = await ports.readPlanning();
    } catch {
      return answer("planning_unavailable");
    }
    const review = snapshot.reviews.find((r) => r.id === reviewId);
    if (!review) return answer("review_not_found");
    if (!filled(review.deletedAt)) return answer("already_restored");
    let entries: Row[];
    try {
      entries = (await ports.listRecycleEntries()).filter((entry) => isReviewEntry(entry, reviewId));
    } catch {
      return answer("recycle_entry_unavailable");
    }
    // Only the entry a lifecycle delete created can be restored exactly.
    const bound = entries.filter((entry) => filled(entry.createdByLifecycleActionId));
    if (bound.length === 0) return answer("recycle_entry_unavailable");
    if (!bound.some(isOpenEntry)) return answer("recycle_entry_terminal");
    const project = snapshot.projects.find((p) => p.id === review.projectId);
    if (!project || filled(project.deletedAt) || filled(project.archivedAt) || project.status === "archived") return answer("parent_project_unavailable");
    return answer("ready");
  }

  /** Deleted reviews, newest deletion first. */
  async function queryDeletedReviews(): Promise<PlanningRecord[]> {
    const { reviews } = await ports.readPlanning();
    return reviews.filter((review) => filled(review.deletedAt)).sort((a, b) => deletedAtOf(b).localeCompare(deletedAtOf(a)));
  }

  /** Review recycle entries that were not deleted for good, newest deletion first. */
  async function queryReviewRecycleEntries(): Promise<Row[]> {
    const entries = (await ports.listRecycleEntries()).filter((entry) => isReviewEntry(entry) && entry.restoreStatus !== "permanently_deleted");
    return entries.sort((a, b) => deletedAtOf(b).localeCompare(deletedAtOf(a)));
  }

  return { resolveReviewRestoreCapability, queryDeletedReviews, queryReviewRecycleEntries };
}
