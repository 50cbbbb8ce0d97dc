// Which file is a review's current manuscript: the checks run in a fixed order and the first one
// that fails names the problem, so the page can say what is wrong and whether a retry can help.
import { normalizePathIdentity } from "../../data/paths/pathIdentity";
import { isAbsolutePath, stripFileUrl } from "../../data/paths/display";
import { BINDING_CODES, type BindingIdentity } from "../../services/manuscriptBindingService";
import { hasMarkdownExtension } from "../../services/markdownFileClient";
import { type Row, textField } from "../../data/row";

export const REVIEW_MANUSCRIPT_CODES = {
  ownerMissing: "REVIEW_MANUSCRIPT_OWNER_MISSING",
  ownerDeleted: "REVIEW_MANUSCRIPT_OWNER_DELETED",
  bindingMissing: "REVIEW_MANUSCRIPT_BINDING_MISSING",
  bindingInvalid: "REVIEW_MANUSCRIPT_BINDING_INVALID",
  ownerMismatch: "REVIEW_MANUSCRIPT_OWNER_MISMATCH",
  channelMismatch: "REVIEW_MANUSCRIPT_CHANNEL_MISMATCH",
  resourceKindMismatch: "REVIEW_MANUSCRIPT_RESOURCE_KIND_MISMATCH",
  fileRoleMismatch: "REVIEW_MANUSCRIPT_FILE_ROLE_MISMATCH",
  currentMissing: "REVIEW_MANUSCRIPT_CURRENT_MISSING",
  currentChanged: "REVIEW_MANUSCRIPT_CURRENT_CHANGED",
  fileRefInactive: "REVIEW_MANUSCRIPT_FILE_REF_INACTIVE",
  fileRefMissing: "REVIEW_MANUSCRIPT_FILE_REF_MISSING",
  fileRefInvalid: "REVIEW_MANUSCRIPT_FILE_REF_INVALID",
  fileMissing: "REVIEW_MANUSCRIPT_FILE_MISSING",
  pathUnsafe: "REVIEW_MANUSCRIPT_PATH_UNSAFE",
  extensionUnsupported: "REVIEW_MANUSCRIPT_EXTENSION_UNSUPPORTED",
  targetMismatch: "REVIEW_MANUSCRIPT_TARGET_MISMATCH",
  managedRootUnavailable: "REVIEW_MANUSCRIPT_MANAGED_ROOT_UNAVAILABLE",
  sessionMissing: "REVIEW_MANUSCRIPT_SESSION_MISSING",
  externalWriteConfirmationRequired: "REVIEW_MANUSCRIPT_EXTERNAL_WRITE_CONFIRMATION_REQUIRED",
  defaultFolderMissing: "REVIEW_PROVISIONING_DEFAULT_FOLDER_MISSING",
} as const;
const C = REVIEW_MANUSCRIPT_CODES;

export interface CurrentManuscriptError {
  status: "error";
  reviewId: string;
  manuscriptChannel: "primary";
  currentFileRefId?: string;
  error: { code: string; message: string };
}

export interface CurrentManuscriptReady {
  status: "ready";
  reviewId: string;
  manuscriptChannel: "primary";
  currentFileRefId: string;
  filename: string;
}

export type CurrentManuscript = CurrentManuscriptReady | CurrentManuscriptError;

export interface CurrentManuscriptPorts {
  /** Review identities of the first planning layer, deleted and archived ones included. */
  readReviewIdentity(reviewId: string): Promise<Row | undefined>;
  resolveIdentity(key: { ownerType: "review"; ownerId: string; manuscriptChannel: "primary" }): Promise<BindingIdentity>;
  /** A live file reference, or undefined. */
  getFileRef(id: string): Promise<Row | undefined>;
}

const filled = (value: unknown): boolean => value !== undefined && value !== null && value !== "";
const fileNameOf = (path: string): string => path.split(/[\\/]/).pop() ?? "";

function pathIdentityOf(path: string): string | undefined {
  try {
    return normalizePathIdentity(path);
  } catch {
    return undefined;
  }
}

export async function resolveReviewCurrentManuscript(ports: CurrentManuscriptPorts, reviewId: string): Promise<CurrentManuscript> {
  const fail = (code: string, message: string, currentFileRefId?: string): CurrentManuscriptError => ({
    status: "error", reviewId, manuscriptChannel: "primary", ...(currentFileRefId ? { currentFileRefId } : {}), error: { code, message },
  });
  const review = await ports.readReviewIdentity(reviewId);
  if (!review) return fail(C.ownerMissing, "Review does not exist.");
  if (filled(review.deletedAt)) return fail(C.ownerDeleted, "Review is deleted.");
  const identity = await ports.resolveIdentity({ ownerType: "review", ownerId: reviewId, manuscriptChannel: "primary" });
  if (identity.status === "not-found") return fail(C.bindingMissing, "Review primary manuscript binding does not exist.");
  const slot = identity.slots.find((s) => s.slot === "currentFileRefId");
  const currentId = slot?.fileRefId ?? undefined;
  if (slot?.errors.includes(BINDING_CODES.ownerMismatch)) return fail(C.ownerMismatch, "Review manuscript binding owner does not match.", currentId);
  if (slot?.errors.includes(BINDING_CODES.channelMismatch)) return fail(C.channelMismatch, "Review manuscript binding channel must be primary.", currentId);
  if (!slot || slot.status === "missing") return fail(C.currentMissing, "Review current manuscript is not set.");
  if (slot.status === "metadata-deleted") return fail(C.fileRefInactive, "Review current manuscript FileRef is inactive.", currentId);
  if (slot.status === "metadata-not-found") return fail(C.fileRefMissing, "Review current manuscript FileRef does not exist.", currentId);
  if (!identity.identityResolved) return fail(C.bindingMissing, `Review manuscript identity is invalid: ${identity.errors.join(",")}.`, currentId);
  const ref = currentId ? await ports.getFileRef(currentId) : undefined;
  if (!ref) return fail(C.fileRefMissing, "Review current manuscript display metadata does not exist.", currentId);
  const path = stripFileUrl(textField(ref.path));
  if (!path.trim() || !isAbsolutePath(path)) return fail(C.pathUnsafe, "Review current manuscript path must be absolute.", currentId);
  if (!hasMarkdownExtension(path)) return fail(C.extensionUnsupported, "Review current manuscript must use a Markdown extension.", currentId);
  const key = pathIdentityOf(path);
  if (!key || key !== textField(ref.pathIdentityKey)) return fail(C.pathUnsafe, "Review current manuscript path identity is unsafe.", currentId);
  const filename = fileNameOf(path);
  if (!filename) return fail(C.pathUnsafe, "Review current manuscript filename is unsafe.", currentId);
  return { status: "ready", reviewId, manuscriptChannel: "primary", currentFileRefId: currentId as string, filename };
}
