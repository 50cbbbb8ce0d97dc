// The codes a metadata lifecycle operation answers with, and how any failure text becomes one.
import { rejectionText } from "../../bridge/bridge";

export const LIFECYCLE_CODES = {
  ownerNotFound: "LIFECYCLE_OWNER_NOT_FOUND",
  ownerAlreadyDeleted: "LIFECYCLE_OWNER_ALREADY_DELETED",
  ownerNotDeleted: "LIFECYCLE_OWNER_NOT_DELETED",
  ownerChanged: "LIFECYCLE_OWNER_CHANGED",
  parentDeleted: "LIFECYCLE_PARENT_DELETED",
  runsExist: "LIFECYCLE_RUNS_EXIST",
  metricsExist: "LIFECYCLE_METRICS_EXIST",
  sourceDependenciesExist: "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST",
  businessDependenciesExist: "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST",
  bindingInvalid: "LIFECYCLE_BINDING_INVALID",
  fileRefInvalid: "LIFECYCLE_FILE_REF_INVALID",
  sessionDirty: "LIFECYCLE_SESSION_DIRTY",
  sessionSaving: "LIFECYCLE_SESSION_SAVING",
  sessionConflict: "LIFECYCLE_SESSION_CONFLICT",
  sessionRecoveryRequired: "LIFECYCLE_SESSION_RECOVERY_REQUIRED",
  sessionActive: "LIFECYCLE_SESSION_ACTIVE",
  preflightExpired: "LIFECYCLE_PREFLIGHT_EXPIRED",
  preflightConsumed: "LIFECYCLE_PREFLIGHT_CONSUMED",
  transactionFailed: "LIFECYCLE_TRANSACTION_FAILED",
  postCommitVerifyFailed: "LIFECYCLE_POST_COMMIT_VERIFY_FAILED",
  physicalFileOperationForbidden: "LIFECYCLE_PHYSICAL_FILE_OPERATION_FORBIDDEN",
} as const;

export type LifecycleCode = (typeof LIFECYCLE_CODES)[keyof typeof LIFECYCLE_CODES];

/** A failure carrying one lifecycle code; its message is the code. */
export class LifecycleCodeError extends Error {
  readonly code: LifecycleCode;
  constructor(code: LifecycleCode) {
    super(code);
    this.name = "LifecycleCodeError";
    this.code = code;
  }
}

export interface LifecycleErrorResult {
  status: "error";
  error: { code: LifecycleCode; message: string };
}

// No code is a prefix of another, so the leftmost match is the whole code.
const CODE_PATTERN = new RegExp(Object.values(LIFECYCLE_CODES).join("|"));

/** The first lifecycle code written in the failure's text, else LIFECYCLE_TRANSACTION_FAILED. */
export function lifecycleCodeOf(failure: unknown): LifecycleCode {
  const text = failure instanceof Error ? failure.message : rejectionText(failure);
  return (CODE_PATTERN.exec(text)?.[0] as LifecycleCode | undefined) ?? LIFECYCLE_CODES.transactionFailed;
}

export const lifecycleError = (code: LifecycleCode, message: string = code): LifecycleErrorResult => ({ status: "error", error: { code, message } });

/**
 * The failure as a lifecycle error: its code, and the store's own words after it ("database is
 * locked"), so that whoever says the refusal can tell a busy database from a real refusal.
 */
export function lifecycleErrorOf(failure: unknown): LifecycleErrorResult {
  const code = lifecycleCodeOf(failure);
  const text = (failure instanceof Error ? failure.message : rejectionText(failure)).trim();
  const words = text.startsWith(code) ? text.slice(code.length).replace(/^:\s*/, "").trim() : text;
  return lifecycleError(code, words || code);
}

/** A lifecycle error as one text, "CODE: the store's words", the code alone when it has no words. */
export const lifecycleFailureText = (error: { code: string; message?: string }): string =>
  error.message && error.message !== error.code ? `${error.code}: ${error.message}` : error.code;
