import { describe, expect, it } from "vitest";
import type { ReviewLifecycleActionRecord } from "../../services/reviewLifecycleClient";
import { pendingActionState } from "./ReviewRecycleEntries";

const action = (over: Partial<ReviewLifecycleActionRecord>) =>
  ({ lifecycleActionId: "a2", operationType: "review_restore", reviewId: "r1", exactRecycleEntryId: "e1", sourceDeleteActionId: "a1", ...over }) as ReviewLifecycleActionRecord;

describe("stopped review lifecycle actions", () => {
  it.each([
    ["a delete always continues", action({ operationType: "review_soft_delete" }), [], true, "operationCenterPendingReviewDeleteReady"],
    ["a restore with its exact entry continues", action({}), [{ id: "e1", entityId: "r1", createdByLifecycleActionId: "a1" }], true, "operationCenterPendingReviewRestoreReady"],
    ["a restore without its entry stops", action({}), [], false, "operationCenterPendingReviewRestoreEntryMissing"],
    ["a restore whose entries are unread or failed cannot be checked", action({}), undefined, false, "operationCenterPendingReviewRestoreUnchecked"],
    ["a restore whose entry came from another delete stops", action({}), [{ id: "e1", entityId: "r1", createdByLifecycleActionId: "other" }], false, "operationCenterPendingReviewEntryConflict"],
  ] as const)("%s", (_name, pending, entries, canContinue, state) => {
    expect(pendingActionState(pending, entries)).toMatchObject({ canContinue, state });
  });
});
