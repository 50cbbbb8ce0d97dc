// Editing sessions of a review's manuscripts on the shared session runtime: the current manuscript
// the binding names, or another manuscript of the review opened independently. Every save and
// reload checks the target again; a deleted review turns its sessions read-only.
import { stripFileUrl } from "../../data/paths/display";
import type { BindingIdentity } from "../../services/manuscriptBindingService";
import { lastPathComponent } from "../manuscriptIdentity";
import {
  openResolvedSession, refuseSession as refuse, resolveBoundFile, saveConfirmed, targetRevalidator,
  type FileRefPorts, type ResolvedSessionTarget, type SessionRefusal, type TargetWording, type WindowRole,
} from "../ownerSessionTargets";
import type { ManuscriptSessionRuntime, SessionState } from "../sessionRuntime";
import { REVIEW_MANUSCRIPT_CODES as C } from "./reviewCurrentManuscript";
import { type Row, textField } from "../../data/row";

export type ReviewWindowRole = WindowRole;

export type { SessionRefusal };
export type ResolvedTarget = ResolvedSessionTarget;

const WORDING: TargetWording = {
  codes: C,
  currentNotSet: "Review current manuscript is not set.",
  fileRefUnavailable: "Review manuscript FileRef is unavailable.",
  fileRefInvalid: "Review manuscript FileRef is invalid.",
  identityInvalid: "Review manuscript identity is invalid.",
  openFailed: "Review manuscript Session is unavailable.",
  sessionUnavailable: "Review manuscript Session is unavailable.",
  externalWriteUnconfirmed: "Writing an external Review manuscript requires confirmation.",
};

export interface SessionPorts extends FileRefPorts {
  readReviewIdentity(reviewId: string): Promise<Row | undefined>;
  resolveIdentity(key: { ownerType: "review"; ownerId: string; manuscriptChannel: "primary" }): Promise<BindingIdentity>;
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
  return resolveBoundFile(ports, WORDING, {
    role, currentFileRefId: identity.slots.find((slot) => slot.slot === "currentFileRefId")?.fileRefId ?? undefined, fileRefId,
    isOwnRef: (ref) => isValidReviewManuscriptRef(ref, reviewId), bindingRevision: textField(identity.binding.updatedAt), lifecycleRevision: textField(review.updatedAt),
  });
}

export const reviewOwner = (reviewId: string) => ({ ownerType: "review", ownerId: reviewId, channel: "primary" });

export interface SaveOptions {
  confirmedExternalWrite?: boolean;
}

export class ReviewManuscriptSessions {
  constructor(private readonly sessions: ManuscriptSessionRuntime, private readonly ports: SessionPorts) {}

  private async open(reviewId: string, role: ReviewWindowRole, consumerId: string, fileRefId?: string) {
    const resolved = await resolveReviewSessionTarget(this.ports, reviewId, role, fileRefId);
    return openResolvedSession(this.sessions, WORDING, resolved, { owner: reviewOwner(reviewId), role, consumerId });
  }

  openCurrent = (reviewId: string, consumerId: string) => this.open(reviewId, "current", consumerId);
  openIndependent = (reviewId: string, fileRefId: string, consumerId: string) => this.open(reviewId, "independent", consumerId, fileRefId);

  /** The check before every save and reload: a deleted review makes the session read-only. */
  revalidator(reviewId: string, role: ReviewWindowRole) {
    return targetRevalidator(role, C, (fileRefId) => resolveReviewSessionTarget(this.ports, reviewId, role, fileRefId));
  }

  /** Saves a session; an external independent file is written only after the user confirmed it for this generation. */
  save(reviewId: string, handle: string, options: SaveOptions = {}) {
    return saveConfirmed(this.sessions, WORDING, handle, this.sessionOf(reviewId, handle), options.confirmedExternalWrite,
      (session) => this.revalidator(reviewId, session.windowRole as ReviewWindowRole));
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
