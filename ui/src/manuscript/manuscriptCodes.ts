// The codes of manuscript sessions and their operation results.

export const MANUSCRIPT_CODES = {
  invalidOwnerIdentity: "MANUSCRIPT_INVALID_OWNER_IDENTITY",
  invalidFileIdentity: "MANUSCRIPT_INVALID_FILE_IDENTITY",
  pathNotAbsolute: "MANUSCRIPT_PATH_NOT_ABSOLUTE",
  pathIdentityMismatch: "MANUSCRIPT_PATH_IDENTITY_MISMATCH",
  locationModeUnconfirmed: "MANUSCRIPT_LOCATION_MODE_UNCONFIRMED",
  fileNotFound: "MANUSCRIPT_FILE_NOT_FOUND",
  targetIsDirectory: "MANUSCRIPT_TARGET_IS_DIRECTORY",
  pathOutsideRoot: "MANUSCRIPT_PATH_OUTSIDE_ROOT",
  symlinkEscape: "MANUSCRIPT_SYMLINK_ESCAPE",
  extensionUnsupported: "MANUSCRIPT_EXTENSION_UNSUPPORTED",
  fileTooLarge: "MANUSCRIPT_FILE_TOO_LARGE",
  encodingUnsupported: "MANUSCRIPT_ENCODING_UNSUPPORTED",
  fileUnreadable: "MANUSCRIPT_FILE_UNREADABLE",
  permissionDenied: "MANUSCRIPT_PERMISSION_DENIED",
  revisionConflict: "MANUSCRIPT_REVISION_CONFLICT",
  temporaryWriteFailed: "MANUSCRIPT_TEMPORARY_WRITE_FAILED",
  atomicReplaceFailed: "MANUSCRIPT_ATOMIC_REPLACE_FAILED",
  atomicWriteFailed: "MANUSCRIPT_ATOMIC_WRITE_FAILED",
  readbackFailed: "MANUSCRIPT_READBACK_FAILED",
  verificationFailed: "MANUSCRIPT_VERIFICATION_FAILED",
  sessionNotFound: "MANUSCRIPT_SESSION_NOT_FOUND",
  sessionIdentityMismatch: "MANUSCRIPT_SESSION_IDENTITY_MISMATCH",
  dirtyReloadBlocked: "MANUSCRIPT_DIRTY_RELOAD_BLOCKED",
  operationInProgress: "MANUSCRIPT_OPERATION_IN_PROGRESS",
  requestStale: "MANUSCRIPT_REQUEST_STALE",
  dirtyCloseBlocked: "MANUSCRIPT_DIRTY_CLOSE_BLOCKED",
  rekeyConflict: "MANUSCRIPT_REKEY_CONFLICT",
  recoveryRequired: "MANUSCRIPT_RECOVERY_REQUIRED",
  operationFailed: "MANUSCRIPT_OPERATION_FAILED",
  staleHandle: "MANUSCRIPT_STALE_SESSION_HANDLE",
  admissionConflict: "MANUSCRIPT_ADMISSION_CONFLICT",
  admissionProofStale: "MANUSCRIPT_ADMISSION_PROOF_STALE",
  targetChanged: "MANUSCRIPT_TARGET_CHANGED",
  currentChanged: "MANUSCRIPT_CURRENT_CHANGED",
  readOnly: "MANUSCRIPT_SESSION_READ_ONLY",
  dirtyDecisionRequired: "MANUSCRIPT_DIRTY_DECISION_REQUIRED",
  discardFailed: "MANUSCRIPT_DISCARD_FAILED",
  closeCanceled: "MANUSCRIPT_CLOSE_CANCELED",
  externalWriteConfirmationRequired: "MANUSCRIPT_EXTERNAL_WRITE_CONFIRMATION_REQUIRED",
  invariantFailed: "MANUSCRIPT_SESSION_INVARIANT_FAILED",
} as const;

export type ManuscriptCode = (typeof MANUSCRIPT_CODES)[keyof typeof MANUSCRIPT_CODES];

export class ManuscriptIdentityError extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = "ManuscriptIdentityError";
    this.code = code;
  }
}

export type WriteApplied = boolean | "unknown";

export interface OperationError {
  code: string;
  category: "file" | "identity" | "session";
  retryable: boolean;
  writeApplied: WriteApplied;
  recoveryRequired: boolean;
  causeCode?: string;
}

export const operationError = (code: string, category: OperationError["category"], extra: Partial<OperationError> = {}): OperationError => ({
  code, category, retryable: false, writeApplied: false, recoveryRequired: false, ...extra,
});

export type ReadStatus = "success" | "error" | "recovery-required" | "stale" | "conflict" | "warning" | "canceled";
export type SaveStatus = ReadStatus | "no-op" | "write-applied-readback-failed";

export interface OperationResult<T = unknown> {
  operation: "open" | "save" | "discard" | "close" | "reload" | "activate-save-as";
  status: SaveStatus;
  operationId: string;
  data?: T;
  error?: OperationError;
}
