// Result items generated from a review, through the result-item service shared with the Literature
// page: the draft from the review with its outline, and the create with the user's edits.
import type { GeneratedResultItemDraft, ResultItemGenerationService } from "../resultItems/resultItemGeneration";
import type { Row } from "../../data/row";
import { CodedError } from "../../data/dataSourceMode";

/** The review a result item is asked from is no longer there (deleted meanwhile); nothing was written. */
export const REVIEW_NOT_FOUND = "REVIEW_NOT_FOUND";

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

export function createReviewResultItems(ports: {
  /** The live review with its outline; a deleted or missing review gives undefined. */
  readReview(reviewId: string): Promise<Row | undefined>;
  generation: Pick<ResultItemGenerationService, "buildReviewResultItemDraft" | "createResultItemFromReview">;
}): ReviewResultItemPort {
  const draftOf = async (reviewId: string): Promise<GeneratedResultItemDraft> => {
    const review = await ports.readReview(reviewId);
    if (!review) throw new CodedError(REVIEW_NOT_FOUND, "CodedError", `Review was not found: ${reviewId}.`);
    return ports.generation.buildReviewResultItemDraft(review);
  };
  return {
    buildReviewResultItemDraft: async (reviewId) => {
      const draft = await draftOf(reviewId);
      return {
        sourceTitle: draft.sourceTitle, proposedTitle: draft.resultItemTitle, summary: draft.summary, sourceNote: draft.sourceNote, resultType: draft.resultType,
        ...(draft.duplicateHint ? { duplicateHint: draft.duplicateHint } : {}),
      };
    },
    createResultItemFromReview: async (reviewId, input) => {
      const draft = await draftOf(reviewId);
      return ports.generation.createResultItemFromReview(
        { ...draft, resultItemTitle: input.title, summary: input.summary, sourceNote: input.sourceNote, resultType: input.resultType === "document" ? "document" : "text" },
        { confirmedByUser: input.confirmedByUser },
      );
    },
  };
}
