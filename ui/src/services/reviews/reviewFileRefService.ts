// Path records of a review: file references owned by the review, other than its manuscript and its
// managed folder. Only paths and metadata are kept; the referenced files are never read.
import type { EntityRecord } from "../../data/collections/repository";
import { fileNameOf, shortPathDisplay } from "../../data/paths/display";
import type { FileRefInput, FileRefService, RegisterResult } from "../fileRefService";
import { type Row, textField } from "../../data/row";

export interface ReviewFileRefDraft {
  path: string;
  title?: string;
  fileType?: string;
  description?: string;
}

export interface ReviewFileRefPathMaterialSummary {
  fileRefId: string;
  title: string;
  fileType: string;
  notes: string;
  displayName: string;
  pathSummary: string;
  isExternalPath: true;
  hasFullPath: boolean;
  safetyBoundary: "path_metadata_only";
}

export const REVIEW_FILE_REF_DEFAULT_TYPE = "review_material";

const isLive = (ref: Row): boolean => ref.deletedAt === undefined || ref.deletedAt === null || ref.deletedAt === "";
const isAttachment = (ref: Row): boolean => (ref.fileRole ?? "attachment") === "attachment";

/** The resource kind a review path record of this file type is registered with. */
export const reviewResourceKindOf = (fileType: string): "folder" | "file" => (fileType === "data_folder" || fileType === "folder" ? "folder" : "file");

export function buildReviewFileRefCreateInput(reviewId: string, draft: ReviewFileRefDraft): FileRefInput {
  const fileType = draft.fileType?.trim() || REVIEW_FILE_REF_DEFAULT_TYPE;
  return {
    ownerType: "review", ownerId: reviewId, manuscriptChannel: "primary", fileRole: "attachment", locationMode: "external",
    resourceKind: reviewResourceKindOf(fileType),
    fileType, path: draft.path.trim(), title: draft.title?.trim() ?? "", description: draft.description?.trim() ?? "", source: "user",
  };
}

export function toReviewFileRefPathMaterialSummary(ref: Row): ReviewFileRefPathMaterialSummary {
  const path = textField(ref.path);
  return {
    fileRefId: textField(ref.id), title: textField(ref.title) || fileNameOf(path), fileType: textField(ref.fileType), notes: textField(ref.description),
    displayName: path ? fileNameOf(path) : "", pathSummary: shortPathDisplay(path), isExternalPath: true, hasFullPath: path.trim() !== "",
    safetyBoundary: "path_metadata_only",
  };
}

export function createReviewFileRefService(files: Pick<FileRefService, "getFileRefsByOwner" | "registerFileRef">) {
  const queryAllReviewFileRefs = (reviewId: string): Promise<EntityRecord[]> => files.getFileRefsByOwner("review", reviewId);
  const queryReviewFileRefs = async (reviewId: string): Promise<EntityRecord[]> => (await queryAllReviewFileRefs(reviewId)).filter(isAttachment);
  return {
    buildReviewFileRefCreateInput,
    toReviewFileRefPathMaterialSummary,
    queryAllReviewFileRefs,
    queryReviewFileRefs,
    queryReviewFileRefPathMaterialSummaries: async (reviewId: string): Promise<ReviewFileRefPathMaterialSummary[]> =>
      (await queryReviewFileRefs(reviewId)).filter(isLive).map(toReviewFileRefPathMaterialSummary),
    createReviewFileRef: (reviewId: string, draft: ReviewFileRefDraft): Promise<RegisterResult> =>
      files.registerFileRef(buildReviewFileRefCreateInput(reviewId, draft)),
  };
}

export type ReviewFileRefService = ReturnType<typeof createReviewFileRefService>;
