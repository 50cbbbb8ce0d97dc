// A review's primary manuscript ("review.md" in its managed folder), provisioned under the planning
// owner authority through the manuscript mainline. The mainline is a port: the answer here only
// interprets what it did, step by step, and whether metadata is still missing.
import type { PlanningAuthorityRequest } from "../../data/authority/leaseRequests";
import type { PermitHandle, PlanningOwnerAuthority, Refusal, Validated } from "../../data/authority/planningAuthority";
import { errorText } from "../../data/writeFeedback";
import type { ReviewManuscriptProvisioning } from "../planningReviews";

export type ReviewProvisioningStep = "reviewRecord" | "workspace" | "defaultFile" | "folderFileRef" | "manuscriptFileRef" | "binding" | "current";
export type StepState = "created" | "reused" | "missing" | "failed";
export type ReviewRecordState = "created" | "existing" | "reused";

export const REVIEW_MANUSCRIPT_FILE_NAME = "review.md";
export const REVIEW_MANUSCRIPT_DISPLAY_NAME = "复盘文稿";
const STEPS: readonly ReviewProvisioningStep[] = ["reviewRecord", "workspace", "defaultFile", "folderFileRef", "manuscriptFileRef", "binding", "current"];
const METADATA_STEPS: readonly ReviewProvisioningStep[] = ["folderFileRef", "manuscriptFileRef", "binding", "current"];

/** What the mainline is asked to provision for one review. */
export interface ManagedEntryRequest {
  ownerType: "review";
  ownerId: string;
  manuscriptChannel: "primary";
  projection: ReviewOwnerProjection;
  fileName: string;
  displayName: string;
  initialContent: string;
  source: "system";
  /** The permit the mainline takes itself for this scope. */
  authorityRequest: PlanningAuthorityRequest;
}

/** The mainline's managed entry answer; only these members are read. */
export interface ManagedEntryAnswer {
  status: string;
  steps?: Partial<Record<ReviewProvisioningStep, string>>;
  physicalFilePresent?: boolean;
  retryable?: boolean;
  stage?: string;
  errors?: { code: string; message: string }[];
  [member: string]: unknown;
}

export interface ReviewOwnerProjection {
  reviewId: string;
  reviewType: string;
  projectId: string;
  projectTitle: string;
  reviewTitle: string;
  reviewCreatedAt: string;
}

export interface ReviewProvisioningPorts {
  acquire(request: PlanningAuthorityRequest): Promise<Validated | Refusal>;
  release(handle: PermitHandle): Promise<unknown>;
  /** The review's type from its structured state; undefined when it has none. */
  readReviewType(reviewId: string): Promise<string | undefined>;
  provisionManagedEntry(request: ManagedEntryRequest): Promise<ManagedEntryAnswer>;
}

export interface ReviewProvisioningResult extends ReviewManuscriptProvisioning {
  status: string;
  completionState: "complete" | "partial" | "failed";
  steps: Record<ReviewProvisioningStep, StepState>;
  physicalFilePresent: boolean;
  metadataGap: boolean;
  retryable: boolean;
  stage?: string;
  errors: { code: string; message: string }[];
}

const stepState = (value: unknown): StepState =>
  value === "created" || value === "reused" || value === "failed" ? value : value === "updated" || value === "preserved" ? "reused" : "missing";

const completionOf = (status: string): ReviewProvisioningResult["completionState"] =>
  status === "success" || status === "skipped" ? "complete" : status === "partial" ? "partial" : "failed";

function resultOf(answer: ManagedEntryAnswer, reviewRecord: StepState): ReviewProvisioningResult {
  const steps = Object.fromEntries(STEPS.map((step) => [step, step === "reviewRecord" ? reviewRecord : stepState(answer.steps?.[step])])) as ReviewProvisioningResult["steps"];
  const completionState = completionOf(answer.status);
  return {
    ...answer,
    status: answer.status,
    completionState,
    steps,
    physicalFilePresent: answer.physicalFilePresent === true,
    metadataGap: METADATA_STEPS.some((step) => steps[step] === "missing" || steps[step] === "failed"),
    retryable: completionState === "complete" ? false : answer.retryable !== false,
    errors: Array.isArray(answer.errors) ? answer.errors : [],
  };
}

/** A refusal before anything was provisioned, at the step that refused. */
function refused(code: string, message: string, stage: string, reviewRecord: StepState, retryable: boolean): ReviewProvisioningResult {
  return resultOf({ status: "failed", stage, retryable, errors: [{ code, message }] }, reviewRecord);
}

/** The authority refusal in the provisioning vocabulary. */
export function refusalOutcome(refusal: Refusal, reviewId: string, reviewRecord: StepState): ReviewProvisioningResult {
  switch (refusal.status) {
    case "NotFound":
      return refused("PROVISIONING_OWNER_NOT_FOUND", `Review not found: ${reviewId}.`, "review-record", "missing", false);
    case "Deleted":
      return refused("PROVISIONING_OWNER_DELETED", `Review is deleted: ${reviewId}.`, "review-record", reviewRecord, false);
    case "ProjectUnavailable":
    case "OwnerProjectMismatch":
      return refused("PROVISIONING_PROJECT_NOT_FOUND", `The Review project is unavailable: ${refusal.code}.`, "project-validation", reviewRecord, false);
    default:
      return refused(refusal.code, refusal.code, "authority-admission", reviewRecord, refusal.status === "LeaseUnavailable" || refusal.status === "LeaseStale" || refusal.status === "InternalFailure" || refusal.status === "AuthorityChanged");
  }
}

const filled = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";

/** The owner projection the mainline needs, or undefined when the authority left a part out. */
export function reviewProjection(authority: PlanningOwnerAuthority, reviewType: string | undefined): ReviewOwnerProjection | undefined {
  const { ownerId, projectId, projectTitle, ownerTitle, ownerCreatedAt } = authority;
  if (!filled(ownerId) || !filled(reviewType) || !filled(projectId) || typeof projectTitle !== "string" || typeof ownerTitle !== "string" || !filled(ownerCreatedAt)) {
    return undefined;
  }
  return { reviewId: ownerId, reviewType, projectId, projectTitle, reviewTitle: ownerTitle, reviewCreatedAt: ownerCreatedAt };
}

export function createReviewManuscriptProvisioningService(ports: ReviewProvisioningPorts): {
  ensureReviewManuscriptProvisioning(reviewId: string, options: { reviewRecordState: ReviewRecordState }): Promise<ReviewProvisioningResult>;
} {
  async function ensureReviewManuscriptProvisioning(reviewId: string, options: { reviewRecordState: ReviewRecordState }): Promise<ReviewProvisioningResult> {
    const reviewRecord: StepState = options.reviewRecordState === "created" ? "created" : "reused";
    const authorityRequest: PlanningAuthorityRequest = {
      intent: "provisioningWrite", requestId: `review-provisioning-${reviewId}`, ownerType: "review", ownerId: reviewId, scope: "primary",
    };
    const granted = await ports.acquire(authorityRequest);
    if (granted.status !== "Validated") return refusalOutcome(granted as Refusal, reviewId, reviewRecord);
    let projection: ReviewOwnerProjection | undefined;
    try {
      projection = reviewProjection(granted.authority, await ports.readReviewType(reviewId).catch(() => undefined));
    } finally {
      // One provisioning lease per window: this one goes back before the mainline takes its own.
      await ports.release(granted.handle).catch(() => undefined);
    }
    if (!projection) {
      return refused("PLANNING_AUTHORITY_REVIEW_PROJECTION_INCOMPLETE", "The Review owner projection is incomplete.", "authority-admission", reviewRecord, true);
    }
    let answer: ManagedEntryAnswer;
    try {
      answer = await ports.provisionManagedEntry({
        ownerType: "review", ownerId: reviewId, manuscriptChannel: "primary", projection, fileName: REVIEW_MANUSCRIPT_FILE_NAME,
        displayName: REVIEW_MANUSCRIPT_DISPLAY_NAME, initialContent: "", source: "system", authorityRequest,
      });
    } catch (error) {
      return refused("PROVISIONING_PARTIAL", errorText(error), "mainline", reviewRecord, true);
    }
    return resultOf(answer, reviewRecord);
  }
  return { ensureReviewManuscriptProvisioning };
}
