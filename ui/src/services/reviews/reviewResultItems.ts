// The result-item generation of a review: a port onto the result-item service shared with the
// Literature page. Until that service is connected, drafting answers that it is unavailable.
type Row = Record<string, unknown>;

export interface ReviewResultItemDraft {
  sourceTitle: string;
  proposedTitle: string;
  summary: string;
  sourceNote: string;
  resultType: string;
  duplicateHint?: string;
}

export interface ReviewResultItemInput {
  confirmedByUser: true;
  title: string;
  summary: string;
  sourceNote: string;
  resultType: string;
}

export interface ReviewResultItemPort {
  buildReviewResultItemDraft(reviewId: string): Promise<ReviewResultItemDraft>;
  createResultItemFromReview(reviewId: string, input: ReviewResultItemInput): Promise<{ resultItem: Row }>;
}

export const RESULT_ITEM_SERVICE_UNAVAILABLE = "REVIEW_RESULT_ITEM_SERVICE_UNAVAILABLE";

let port: ReviewResultItemPort = {
  buildReviewResultItemDraft: async () => { throw new Error(`${RESULT_ITEM_SERVICE_UNAVAILABLE}: the result-item service is not connected in this build.`); },
  createResultItemFromReview: async () => { throw new Error(`${RESULT_ITEM_SERVICE_UNAVAILABLE}: the result-item service is not connected in this build.`); },
};

export const reviewResultItems: ReviewResultItemPort = {
  buildReviewResultItemDraft: (reviewId) => port.buildReviewResultItemDraft(reviewId),
  createResultItemFromReview: (reviewId, input) => port.createResultItemFromReview(reviewId, input),
};

/** Plugs the shared result-item service in. */
export function connectReviewResultItems(next: ReviewResultItemPort): void {
  port = next;
}
