// Editing sessions of an output object's manuscripts on the shared session runtime: the current
// manuscript the primary binding names, or another manuscript of the object opened independently.
// Every save, reload and close checks the target again; a deleted owner turns its sessions read-only.
import { stripFileUrl } from "../../data/paths/display";
import { isOutputLayer } from "../../services/outputLayers";
import { hasMarkdownExtension } from "../../services/markdownFileClient";
import { lastPathComponent } from "../manuscriptIdentity";
import {
  openResolvedSession, refuseSession as refuse, resolveBoundFile, saveConfirmed, targetRevalidator,
  type FileRefPorts, type OpenedSession, type ResolvedSessionTarget, type SessionRefusal, type TargetWording, type WindowRole,
} from "../ownerSessionTargets";
import type { ManuscriptSessionRuntime, SessionState } from "../sessionRuntime";
import { type Row, textField } from "../../data/row";
import type { OutlineDescriptor } from "../../data/outline/descriptors";
import { OUTPUT_SETTLE_TEXTS, settleOutputDraft, type OutputHeaderFacts } from "./outputStandardHeader";

export type OutputWindowRole = WindowRole;

export const OUTPUT_MANUSCRIPT_CODES = {
  ownerUnsupported: "OUTPUT_MANUSCRIPT_OWNER_UNSUPPORTED",
  channelInvalid: "OUTPUT_MANUSCRIPT_CHANNEL_INVALID",
  ownerMissing: "OUTPUT_MANUSCRIPT_OWNER_MISSING",
  ownerDeleted: "OUTPUT_MANUSCRIPT_OWNER_DELETED",
  bindingMissing: "OUTPUT_MANUSCRIPT_BINDING_MISSING",
  bindingInvalid: "OUTPUT_MANUSCRIPT_BINDING_INVALID",
  currentMissing: "OUTPUT_MANUSCRIPT_CURRENT_MISSING",
  currentChanged: "OUTPUT_MANUSCRIPT_CURRENT_CHANGED",
  fileRefMissing: "OUTPUT_MANUSCRIPT_FILE_REF_MISSING",
  fileRefInactive: "OUTPUT_MANUSCRIPT_FILE_REF_INACTIVE",
  fileRefInvalid: "OUTPUT_MANUSCRIPT_FILE_REF_INVALID",
  targetMismatch: "OUTPUT_MANUSCRIPT_TARGET_MISMATCH",
  managedRootUnavailable: "OUTPUT_MANUSCRIPT_MANAGED_ROOT_UNAVAILABLE",
  sessionMissing: "OUTPUT_MANUSCRIPT_SESSION_MISSING",
  sessionOwnerMismatch: "OUTPUT_MANUSCRIPT_SESSION_OWNER_MISMATCH",
  sessionRoleMismatch: "OUTPUT_MANUSCRIPT_SESSION_ROLE_MISMATCH",
  externalWriteConfirmationRequired: "OUTPUT_MANUSCRIPT_EXTERNAL_WRITE_CONFIRMATION_REQUIRED",
} as const;
const C = OUTPUT_MANUSCRIPT_CODES;

export type OutputSessionError = SessionRefusal;

const WORDING: TargetWording = {
  codes: C,
  currentNotSet: "Outputs current manuscript is not set.",
  fileRefUnavailable: "Outputs manuscript FileRef is unavailable.",
  fileRefInvalid: "Outputs manuscript FileRef is invalid.",
  identityInvalid: "Outputs manuscript FileRef is invalid.",
  openFailed: "Current Outputs manuscript is unavailable.",
  sessionUnavailable: "Outputs manuscript Session is unavailable.",
  externalWriteUnconfirmed: "Writing an external independent Outputs manuscript requires confirmation.",
};

export interface OutputSessionPorts extends FileRefPorts {
  /** The record, active or soft-deleted; undefined when there is none. */
  readOwner(ownerType: string, ownerId: string): Promise<{ record: Row; deleted: boolean } | undefined>;
  /** The owner's primary binding, deleted or not; null when there is none. */
  readBinding(ownerType: string, ownerId: string): Promise<Row | null | undefined>;
}

export type OutputSessionTarget = ResolvedSessionTarget;

export interface OutputOwnerKey { ownerType: string; ownerId: string }

/** A live Markdown manuscript file of the owner on "primary", with a path identity and a file name. */
function isOwnManuscriptRef(ref: Row, ownerType: string, ownerId: string): boolean {
  const path = stripFileUrl(textField(ref.path));
  return ref.ownerType === ownerType && ref.ownerId === ownerId && (textField(ref.manuscriptChannel) || "primary") === "primary" && ref.resourceKind === "file"
    && ref.fileRole === "manuscript" && (ref.locationMode === "managed" || ref.locationMode === "external") && !!textField(ref.pathIdentityKey)
    && !!lastPathComponent(path) && hasMarkdownExtension(path);
}

/** The session target of an owner's current manuscript or of one of its other manuscripts, checked in the fixed order. */
export async function resolveOutputSessionTarget(
  ports: OutputSessionPorts, owner: OutputOwnerKey, role: OutputWindowRole, fileRefId?: string, channel = "primary",
): Promise<OutputSessionTarget | OutputSessionError> {
  const { ownerType, ownerId } = owner;
  if (!isOutputLayer(ownerType)) return refuse(C.ownerUnsupported, `Unsupported Outputs manuscript owner: ${ownerType}.`);
  const found = await ports.readOwner(ownerType, ownerId);
  if (!found) return refuse(C.ownerMissing, "Outputs manuscript owner does not exist.");
  if (found.record.id !== ownerId) return refuse(C.ownerMissing, "Outputs manuscript owner identity does not match.");
  if (found.deleted) return refuse(C.ownerDeleted, "Outputs manuscript owner is deleted.");
  if (channel !== "primary") return refuse(C.channelInvalid, "Outputs ordinary manuscript editing requires primary.");
  const binding = await ports.readBinding(ownerType, ownerId);
  if (!binding) return refuse(C.bindingMissing, "Outputs manuscript binding does not exist.");
  if (textField(binding.deletedAt) || binding.ownerType !== ownerType || binding.ownerId !== ownerId || (textField(binding.manuscriptChannel) || "primary") !== "primary") {
    return refuse(C.bindingInvalid, "Outputs manuscript binding is invalid.");
  }
  return resolveBoundFile(ports, WORDING, {
    role, currentFileRefId: textField(binding.currentFileRefId), fileRefId, isOwnRef: (ref) => isOwnManuscriptRef(ref, ownerType, ownerId),
    bindingRevision: textField(binding.updatedAt), lifecycleRevision: `owner:${ownerId}:active`,
  });
}

export const outputOwner = ({ ownerType, ownerId }: OutputOwnerKey) => ({ ownerType, ownerId, channel: "primary" });

export type OutputSessionOpened = OpenedSession;

export class OutputManuscriptSessions {
  constructor(private readonly sessions: ManuscriptSessionRuntime, private readonly ports: OutputSessionPorts) {}

  private async open(owner: OutputOwnerKey, role: OutputWindowRole, consumerId: string, fileRefId?: string): Promise<OutputSessionOpened | OutputSessionError> {
    const resolved = await resolveOutputSessionTarget(this.ports, owner, role, fileRefId);
    return openResolvedSession(this.sessions, WORDING, resolved, { owner: outputOwner(owner), role, consumerId });
  }

  openCurrent = (ownerType: string, ownerId: string, consumerId: string) => this.open({ ownerType, ownerId }, "current", consumerId);
  openIndependent = (ownerType: string, ownerId: string, fileRefId: string, consumerId: string) => this.open({ ownerType, ownerId }, "independent", consumerId, fileRefId);

  /** The check before every save, reload and close: a deleted owner makes the session read-only. */
  revalidator(owner: OutputOwnerKey, role: OutputWindowRole) {
    return targetRevalidator(role, C, (fileRefId) => resolveOutputSessionTarget(this.ports, owner, role, fileRefId));
  }

  /** Saves a session; an external independent file is written only after the user confirmed it for this generation. */
  save(handle: string, options: { confirmedExternalWrite?: boolean } = {}) {
    return saveConfirmed(this.sessions, WORDING, handle, this.sessionOf(handle), options.confirmedExternalWrite,
      (session) => this.revalidator(session.owner, session.windowRole as OutputWindowRole));
  }

  async reload(handle: string, decision: "discard" | "cancel" = "discard") {
    const session = this.sessionOf(handle);
    if (!session) return refuse(C.sessionMissing, "Outputs manuscript Session is unavailable.");
    return this.sessions.reload(handle, decision, this.revalidator(session.owner, session.windowRole as OutputWindowRole));
  }

  async close(handle: string, decision?: "save" | "discard" | "cancel") {
    const session = this.sessionOf(handle);
    return this.sessions.close(handle, decision, session ? this.revalidator(session.owner, session.windowRole as OutputWindowRole) : undefined);
  }

  /**
   * Before a formal switch: the current session must still hold the expected file; its text gets
   * the standard header and outline from the owner as it is now, is saved and read again. Any
   * failure leaves the file as it was and the draft as the file says.
   */
  async settleCurrentForFormalSwitch(handle: string, expectedFileRefId: string, descriptor: Pick<OutlineDescriptor, "fields" | "outlineHeading">, facts: OutputHeaderFacts): Promise<{ ok: true } | { ok: false; message: string }> {
    const session = this.sessionOf(handle);
    if (!session?.baseline || session.windowRole !== "current" || session.logicalIdentity.fileRefId !== expectedFileRefId || session.dirty) {
      return { ok: false, message: OUTPUT_SETTLE_TEXTS.changed };
    }
    const settled = settleOutputDraft(session.baseline.rawText, descriptor, facts);
    if (!settled.ok || settled.text === session.baseline.rawText) return settled.ok ? { ok: true } : settled;
    const blocks = { ok: false as const, message: OUTPUT_SETTLE_TEXTS.blocks };
    if (!this.sessions.updateDraft(handle, settled.text)) return blocks;
    const saved = await this.save(handle).catch(() => undefined);
    if (!saved || (saved.status !== "success" && saved.status !== "no-op")) {
      await this.reload(handle, "discard").catch(() => undefined);
      return blocks;
    }
    const reread = await this.reload(handle, "discard").catch(() => undefined);
    const after = this.sessionOf(handle);
    return reread?.status === "success" && after?.baseline?.rawText === settled.text && !after.dirty ? { ok: true } : blocks;
  }

  /** The target's text as its session read it from the file; failure: the reader's message. */
  async readTargetForFormalSwitch(handle: string): Promise<{ ok: true; rawText: string } | { ok: false; message: string }> {
    const session = this.sessionOf(handle);
    if (session?.baseline && session.loadStatus === "ready") return { ok: true, rawText: session.baseline.rawText };
    const reloaded = session ? await this.reload(handle, "cancel").catch(() => undefined) : undefined;
    const after = this.sessionOf(handle);
    if (after?.baseline && reloaded?.status === "success") return { ok: true, rawText: after.baseline.rawText };
    const message = (reloaded as { error?: { message?: unknown } } | undefined)?.error?.message;
    return { ok: false, message: typeof message === "string" && message ? message : "Target manuscript read failed." };
  }

  updateDraft = (handle: string, raw: string) => this.sessions.updateDraft(handle, raw);
  requiresExternalWriteConfirmation = (handle: string) => this.sessions.requiresExternalWriteConfirmation(handle);
  /** Records the user's yes to writing the session's external file, for its present generation. */
  confirmExternalWrite = (handle: string): boolean => {
    const session = this.sessionOf(handle);
    return !!session && this.sessions.confirmExternalWrite(handle, session.sessionGeneration);
  };
  getSession = (handle: string) => this.sessionOf(handle);
  /** The sessions of output owners on channel "primary". */
  listSessions = () => this.sessions.listSessions().filter((session) => isOutputLayer(session.owner.ownerType) && session.owner.channel === "primary");

  private sessionOf(handle: string): SessionState | undefined {
    const session = this.sessions.getSession(handle);
    return session && isOutputLayer(session.owner.ownerType) && session.owner.channel === "primary" ? session : undefined;
  }
}
