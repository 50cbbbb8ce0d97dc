// The window's review services for the page tests, without the desktop: a module of its own, so that
// a test's mock of those services imports nothing that imports them.
import type { Row } from "../../data/row";

/**
 * The window's review services for page tests: `write` answers each path record or result item
 * write, with the review it names; result items read the live review (`readReview`, the test's
 * planning service) before they write.
 */
export async function reviewServicesOver(write: (reviewId: string) => Promise<void>, readReview: (reviewId: string) => Promise<Row | undefined>) {
  const { createReviewResultItems } = await import("../../services/reviews/reviewResultItems");
  const generation = {
    buildReviewResultItemDraft: async (review?: { id: string }) => {
      if (!review) throw new Error("Review was not found.");
      return { sourceId: review.id, sourceTitle: review.id, resultItemTitle: `From ${review.id}`, summary: "", sourceNote: "", resultType: "text" };
    },
    createResultItemFromReview: async (draft: { sourceId: string; resultItemTitle: string }) => (await write(draft.sourceId), { resultItem: { id: "item-1", title: draft.resultItemTitle } }),
  };
  return {
    reviewFileRefService: { queryAllReviewFileRefs: async () => [], createReviewFileRef: (reviewId: string) => write(reviewId) },
    reviewManuscriptProvisioningService: { ensureReviewManuscriptProvisioning: async () => ({ completionState: "complete" }) },
    reviewRestoreQueries: {},
    reviewResultItems: createReviewResultItems({ readReview, generation: generation as never }),
  };
}
