// Editing sessions of a review's manuscripts on the shared session runtime: the current manuscript
// the binding names, or another manuscript of the review opened independently. Every save and
// reload checks the target again; a deleted review turns its sessions read-only.
import { stripFileUrl } from "../../data/paths/display";
import type { BindingIdentity } from "../../services/manuscriptBindingService";
import { durableFileOfStoredRef, lastPathComponent, type DurableManuscriptFile } from "../manuscriptIdentity";
import type { ManuscriptSessionRuntime, RevalidationAnswer, SessionState, SessionTarget } from "../sessionRuntime";
import { REVIEW_MANUSCRIPT_CODES as C } from "./reviewCurrentManuscript";
import { type Row, textField } from "../../data/row";

export type ReviewWindowRole = "current" | "independent";

export interface SessionRefusal {
  status: "error";
  error: { code: string; message: string; retryable: false; recoveryRequired: false };
}
const refuse = (code: string, message: string): SessionRefusal => ({ status: "error", error: { code, message, retryable: false, recoveryRequired: false } });

export interface SessionPorts {
  readReviewIdentity(reviewId: string): Promise<Row | undefined>;
  resolveIdentity(key: { ownerType: "review"; ownerId: string; manuscriptChannel: "primary" }): Promise<BindingIdentity>;
  getFileRef(id: string): Promise<Row | undefined>;
  getDeletedFileRef(id: string): Promise<Row | undefined>;
  /** The configured managed root, or null. */
  configuredRoot(): Promise<string | null>;
}

export interface ResolvedTarget {
  status: "success";
  target: SessionTarget & { file: DurableManuscriptFile };
  fileRef: Row;
}

/** A live manuscript file reference of the review on channel primary, with a path identity and a name. */
export const isValidReviewManuscriptRef = (ref: Row, reviewId: string): boolean =>
  ref.ownerType === "review" && ref.ownerId === reviewId && (textField(ref.manuscriptChannel) || "primary") === "primary" && ref.resourceKind === "file" &&
  ref.fileRole === "manuscript" && (ref.locationMode === "managed" || ref.locationMode === "external") && !!textField(ref.pathIdentityKey) &&
  !!lastPathComponent(stripFileUrl(textField(ref.path)));

export async function resolveReviewSessionTarget(ports: SessionPorts, reviewId: string, role: ReviewWindowRole, fileRefId?: string): Promise<ResolvedTarget | SessionRefusal> {
  const review = await ports.readReviewIdentity(reviewId);
  if (!review) return refuse(C.ownerMissing, "Review does not exist.");
  if (review.deletedAt) return refuse(C.ownerDeleted, "Review is deleted.");
  const identity = await ports.resolveIdentity({ ownerType: "review", ownerId: reviewId, manuscriptChannel: "primary" });
  if (identity.status === "not-found" || !identity.binding) return refuse(C.bindingMissing, "Review manuscript binding does not exist.");
  if (identity.binding.deletedAt || identity.status === "error") return refuse(C.bindingInvalid, "Review manuscript binding is invalid.");
  const currentId = identity.slots.find((slot) => slot.slot === "currentFileRefId")?.fileRefId ?? undefined;
  const wanted = role === "current" ? currentId : fileRefId;
  if (!wanted) return role === "current" ? refuse(C.currentMissing, "Review current manuscript is not set.") : refuse(C.fileRefMissing, "Review manuscript FileRef is unavailable.");
  const ref = await ports.getFileRef(wanted);
  if (!ref) return refuse((await ports.getDeletedFileRef(wanted)) ? C.fileRefInactive : C.fileRefMissing, "Review manuscript FileRef is unavailable.");
  if (!isValidReviewManuscriptRef(ref, reviewId)) return refuse(C.fileRefInvalid, "Review manuscript FileRef is invalid.");
  const resolved = await durableFileOfStoredRef(ref, wanted, ports.configuredRoot);
  if ("refused" in resolved) {
    return resolved.refused === "managed-root-unavailable" ? refuse(C.managedRootUnavailable, "Managed root is unavailable.") : refuse(C.fileRefInvalid, "Review manuscript identity is invalid.");
  }
  const { file } = resolved;
  return {
    status: "success", fileRef: ref,
    target: {
      file, ...(role === "current" ? { expectedCurrentFileRefId: wanted } : {}), bindingRevision: textField(identity.binding.updatedAt),
      lifecycleRevision: textField(review.updatedAt), readOnly: false,
    },
  };
}

export const reviewOwner = (reviewId: string) => ({ ownerType: "review", ownerId: reviewId, channel: "primary" });

export interface SaveOptions {
  confirmedExternalWrite?: boolean;
}

export class ReviewManuscriptSessions {
  constructor(private readonly sessions: ManuscriptSessionRuntime, private readonly ports: SessionPorts) {}

  private async open(reviewId: string, role: ReviewWindowRole, consumerId: string, fileRefId?: string) {
    const resolved = await resolveReviewSessionTarget(this.ports, reviewId, role, fileRefId);
    if (resolved.status !== "success") return resolved;
    const opened = await this.sessions.open({ owner: reviewOwner(reviewId), target: resolved.target, accessMode: "writable", windowRole: role, consumerId });
    if (opened.status !== "success" || !opened.data) return refuse(opened.error?.code ?? C.sessionMissing, "Review manuscript Session is unavailable.");
    const { handle, session } = opened.data;
    return { status: "success" as const, handle, session, fileName: resolved.target.file.fileName, fileRefId: resolved.target.file.fileRefId, locationMode: resolved.target.file.locationMode };
  }

  openCurrent = (reviewId: string, consumerId: string) => this.open(reviewId, "current", consumerId);
  openIndependent = (reviewId: string, fileRefId: string, consumerId: string) => this.open(reviewId, "independent", consumerId, fileRefId);

  /** The check before every save and reload: a deleted review makes the session read-only. */
  revalidator(reviewId: string, role: ReviewWindowRole) {
    return async (target: SessionTarget): Promise<RevalidationAnswer> => {
      const changed = role === "current" ? "current-changed" : "target-changed";
      const resolved = await resolveReviewSessionTarget(this.ports, reviewId, role, role === "independent" && "fileRefId" in target.file ? String(target.file.fileRefId) : undefined);
      if (resolved.status !== "success") {
        return resolved.error.code === C.ownerDeleted ? { status: "read-only", causeCode: resolved.error.code } : { status: changed, causeCode: resolved.error.code };
      }
      if (role === "current" && resolved.target.expectedCurrentFileRefId !== target.expectedCurrentFileRefId) return { status: "current-changed", causeCode: C.currentChanged };
      if (resolved.target.bindingRevision !== target.bindingRevision || resolved.target.file.pathIdentity !== target.file.pathIdentity) {
        return { status: changed, causeCode: C.targetMismatch };
      }
      return { status: "valid", target: { ...target, ...resolved.target, physicalRevision: target.physicalRevision } };
    };
  }

  /** Saves a session; an external independent file is written only after the user confirmed it for this generation. */
  async save(reviewId: string, handle: string, options: SaveOptions = {}) {
    const session = this.sessionOf(reviewId, handle);
    if (!session) return refuse(C.sessionMissing, "Review manuscript Session is unavailable.");
    if (this.sessions.requiresExternalWriteConfirmation(handle)) {
      if (!options.confirmedExternalWrite) return refuse(C.externalWriteConfirmationRequired, "Writing an external Review manuscript requires confirmation.");
      this.confirmExternalWrite(reviewId, handle);
    }
    return this.sessions.save(handle, this.revalidator(reviewId, session.windowRole as ReviewWindowRole));
  }

  /** Whether saving the session writes an external file the user has not agreed to for this generation. */
  requiresExternalWriteConfirmation = (reviewId: string, handle: string): boolean => !!this.sessionOf(reviewId, handle) && this.sessions.requiresExternalWriteConfirmation(handle);

  /** Records the user's agreement for the session's present generation. */
  confirmExternalWrite(reviewId: string, handle: string): boolean {
    const session = this.sessionOf(reviewId, handle);
    return !!session && this.sessions.confirmExternalWrite(handle, session.sessionGeneration);
  }

  reload(reviewId: string, handle: string) {
    const session = this.sessionOf(reviewId, handle);
    if (!session) return Promise.resolve(refuse(C.sessionMissing, "Review manuscript Session is unavailable."));
    return this.sessions.reload(handle, "discard", this.revalidator(reviewId, session.windowRole as ReviewWindowRole));
  }

  updateDraft = (handle: string, text: string) => this.sessions.updateDraft(handle, text);
  close = (handle: string, decision?: "save" | "discard" | "cancel") => this.sessions.close(handle, decision);
  getSession = (handle: string) => this.sessions.getSession(handle);
  listSessions = (reviewId: string) => this.sessions.listSessions().filter((session) => session.owner.ownerType === "review" && session.owner.ownerId === reviewId);

  private sessionOf(reviewId: string, handle: string): SessionState | undefined {
    const session = this.sessions.getSession(handle);
    return session && session.owner.ownerType === "review" && session.owner.ownerId === reviewId ? session : undefined;
  }
}
