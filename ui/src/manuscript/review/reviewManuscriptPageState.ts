// The readiness of a review's manuscript as the page shows it: statuses of the workspace, the
// current manuscript and its provisioning, the issue with its classification, and what may be done.
import { REVIEW_MANUSCRIPT_CODES as C, resolveReviewCurrentManuscript, type CurrentManuscript, type CurrentManuscriptPorts } from "./reviewCurrentManuscript";
import type { Row } from "../../data/row";

export type IssueKind = "owner-deleted" | "identity-conflict" | "canonical-resource-missing" | "transient";
export type IssueClassification = "retryable" | "repair-required" | "lifecycle-decision-required";
export type CurrentStatus = "ready" | "failed" | "repair-required" | "missing" | "partial";

export interface ReviewManuscriptIssue {
  kind: IssueKind;
  classification: IssueClassification;
  code: string;
  originalCauseCode: string;
  causeCode: string;
  retryable: boolean;
  nextAction: "retry" | "repair" | "lifecycle-decision";
  ownerType: "review";
  ownerId: string;
  manuscriptChannel: "primary";
  action: "review.provisioning.retry";
}

export interface ReviewManuscriptPageState {
  reviewId: string;
  workspaceStatus: "ready" | "missing" | "failed";
  currentStatus: CurrentStatus;
  provisioningStatus: "ready" | "failed" | "repair-required" | "partial" | "missing";
  currentFilename?: string;
  currentFileRefId?: string;
  workspaceFolder?: Row;
  warning?: string;
  canOpenCurrent: boolean;
  canRetryProvisioning: boolean;
  issue?: ReviewManuscriptIssue;
}

const IDENTITY_CONFLICTS = new Set<string>([C.ownerMissing, C.ownerMismatch, C.channelMismatch, C.resourceKindMismatch, C.fileRoleMismatch, C.pathUnsafe]);
const RESOURCE_MISSING = new Set<string>([C.fileRefInactive, C.fileMissing]);
const REPAIR_STATUS = new Set<string>([
  C.fileRefMissing, C.fileRefInactive, C.fileMissing, C.pathUnsafe, C.ownerMismatch, C.channelMismatch, C.resourceKindMismatch, C.fileRoleMismatch,
]);

export function issueKindOf(causeCode: string): IssueKind {
  if (causeCode === C.ownerDeleted) return "owner-deleted";
  if (IDENTITY_CONFLICTS.has(causeCode)) return "identity-conflict";
  if (RESOURCE_MISSING.has(causeCode)) return "canonical-resource-missing";
  return "transient";
}

const CLASSIFICATION: Record<IssueKind, Pick<ReviewManuscriptIssue, "classification" | "retryable" | "nextAction">> = {
  transient: { classification: "retryable", retryable: true, nextAction: "retry" },
  "canonical-resource-missing": { classification: "repair-required", retryable: false, nextAction: "repair" },
  "owner-deleted": { classification: "lifecycle-decision-required", retryable: false, nextAction: "lifecycle-decision" },
  "identity-conflict": { classification: "lifecycle-decision-required", retryable: false, nextAction: "lifecycle-decision" },
};

export function reviewManuscriptIssue(reviewId: string, causeCode: string): ReviewManuscriptIssue {
  const kind = issueKindOf(causeCode);
  return {
    kind, ...CLASSIFICATION[kind], code: causeCode, originalCauseCode: causeCode, causeCode,
    ownerType: "review", ownerId: reviewId, manuscriptChannel: "primary", action: "review.provisioning.retry",
  };
}

/** The current manuscript's status from its error code. */
export function currentStatusOf(code: string): Exclude<CurrentStatus, "ready"> {
  if (code === C.ownerMissing || code === C.ownerDeleted) return "failed";
  if (REPAIR_STATUS.has(code)) return "repair-required";
  if (code === C.bindingMissing) return "missing";
  return "partial";
}

export interface PageStatePorts extends CurrentManuscriptPorts {
  /** The live review, or undefined when it is missing or deleted. */
  getReviewById(reviewId: string): Promise<Row | undefined>;
}

/** The page state from what was read: the live review, the binding identity and the current manuscript. */
export function reviewManuscriptPageState(reviewId: string, review: Row | undefined, current: CurrentManuscript, workspaceFolder: Row | undefined): ReviewManuscriptPageState {
  if (!review || (current.status === "error" && (current.error.code === C.ownerMissing || current.error.code === C.ownerDeleted))) {
    const issue = current.status === "error" ? reviewManuscriptIssue(reviewId, current.error.code) : reviewManuscriptIssue(reviewId, C.ownerMissing);
    return {
      reviewId, workspaceStatus: "failed", currentStatus: "failed", provisioningStatus: "failed", warning: "复盘不存在或已删除。",
      canOpenCurrent: false, canRetryProvisioning: false, issue,
    };
  }
  if (current.status === "ready" && workspaceFolder) {
    return {
      reviewId, workspaceStatus: "ready", currentStatus: "ready", provisioningStatus: "ready", currentFilename: current.filename,
      currentFileRefId: current.currentFileRefId, workspaceFolder, canOpenCurrent: true, canRetryProvisioning: false,
    };
  }
  const currentStatus: CurrentStatus = current.status === "ready" ? "ready" : currentStatusOf(current.error.code);
  const provisioningStatus = currentStatus === "failed" || currentStatus === "repair-required" ? currentStatus
    : workspaceFolder || current.status === "ready" ? "partial" : "missing";
  const issue = current.status === "ready" ? reviewManuscriptIssue(reviewId, C.defaultFolderMissing) : reviewManuscriptIssue(reviewId, current.error.code);
  return {
    reviewId, workspaceStatus: workspaceFolder ? "ready" : "missing", currentStatus, provisioningStatus,
    ...(current.status === "ready" ? { currentFilename: current.filename, currentFileRefId: current.currentFileRefId } : {}),
    ...(workspaceFolder ? { workspaceFolder } : {}),
    warning: current.status === "ready" ? "复盘工作目录尚未就绪。" : current.error.message,
    canOpenCurrent: false, canRetryProvisioning: issue.retryable, issue,
  };
}

/** Reads the review, its binding identity and current manuscript together, then the workspace folder. */
export async function getReviewManuscriptPageState(ports: PageStatePorts, reviewId: string): Promise<ReviewManuscriptPageState> {
  const [review, identity, current] = await Promise.all([
    ports.getReviewById(reviewId),
    ports.resolveIdentity({ ownerType: "review", ownerId: reviewId, manuscriptChannel: "primary" }),
    resolveReviewCurrentManuscript(ports, reviewId),
  ]);
  const folderId = identity.identityResolved ? identity.slots.find((slot) => slot.slot === "defaultFolderFileRefId")?.fileRefId : undefined;
  const workspaceFolder = folderId ? await ports.getFileRef(folderId) : undefined;
  return reviewManuscriptPageState(reviewId, review, current, workspaceFolder);
}
