// What the output and the review manuscript sessions share: the refusal they answer, the checks
// from the file reference a binding names to its durable file, the check before every save, reload
// and close, the open on the shared runtime, and the save that writes an external file only once
// the user agreed. Each family keeps its own codes and texts (TargetWording).
import { textField, type Row } from "../data/row";
import { durableFileOfStoredRef, type DurableManuscriptFile } from "./manuscriptIdentity";
import type { ManuscriptSessionRuntime, RevalidationAnswer, Revalidate, SessionState, SessionTarget } from "./sessionRuntime";

export type WindowRole = "current" | "independent";

export interface SessionRefusal {
  status: "error";
  error: { code: string; message: string; retryable: false; recoveryRequired: false };
}

export const refuseSession = (code: string, message: string): SessionRefusal => ({ status: "error", error: { code, message, retryable: false, recoveryRequired: false } });

export interface ResolvedSessionTarget {
  status: "success";
  target: SessionTarget & { file: DurableManuscriptFile };
  fileRef: Row;
}

export interface TargetWording {
  codes: {
    currentMissing: string; currentChanged: string; fileRefMissing: string; fileRefInactive: string; fileRefInvalid: string; managedRootUnavailable: string;
    targetMismatch: string; ownerDeleted: string; sessionMissing: string; externalWriteConfirmationRequired: string;
  };
  currentNotSet: string;
  fileRefUnavailable: string;
  fileRefInvalid: string;
  /** A reference whose stored path does not make a durable file. */
  identityInvalid: string;
  /** The runtime did not open a session. */
  openFailed: string;
  sessionUnavailable: string;
  externalWriteUnconfirmed: string;
}

export interface FileRefPorts {
  getFileRef(id: string): Promise<Row | undefined>;
  getDeletedFileRef(id: string): Promise<Row | undefined>;
  /** The configured managed root, or null when none is usable. */
  configuredRoot(): Promise<string | null>;
}

/** From the reference the binding names (current) or the one asked for (independent) to its durable file, checked in the fixed order. */
export async function resolveBoundFile(ports: FileRefPorts, wording: TargetWording, input: {
  role: WindowRole;
  currentFileRefId: string | undefined;
  fileRefId: string | undefined;
  isOwnRef: (ref: Row) => boolean;
  bindingRevision: string;
  lifecycleRevision: string;
}): Promise<ResolvedSessionTarget | SessionRefusal> {
  const { codes } = wording;
  const { role } = input;
  const wanted = role === "current" ? input.currentFileRefId : input.fileRefId;
  if (!wanted) return role === "current" ? refuseSession(codes.currentMissing, wording.currentNotSet) : refuseSession(codes.fileRefMissing, wording.fileRefUnavailable);
  const ref = await ports.getFileRef(wanted);
  if (!ref || textField(ref.deletedAt)) {
    return refuseSession(ref || (await ports.getDeletedFileRef(wanted)) ? codes.fileRefInactive : codes.fileRefMissing, wording.fileRefUnavailable);
  }
  if (!input.isOwnRef(ref)) return refuseSession(codes.fileRefInvalid, wording.fileRefInvalid);
  const resolved = await durableFileOfStoredRef(ref, wanted, ports.configuredRoot);
  if ("refused" in resolved) {
    return resolved.refused === "managed-root-unavailable" ? refuseSession(codes.managedRootUnavailable, "Managed root is unavailable.") : refuseSession(codes.fileRefInvalid, wording.identityInvalid);
  }
  return {
    status: "success", fileRef: ref,
    target: {
      file: resolved.file, ...(role === "current" ? { expectedCurrentFileRefId: wanted } : {}), bindingRevision: input.bindingRevision,
      lifecycleRevision: input.lifecycleRevision, readOnly: false,
    },
  };
}

/** The check before every save, reload and close: a deleted owner makes the session read-only. */
export function targetRevalidator(
  role: WindowRole, codes: TargetWording["codes"], resolve: (fileRefId: string | undefined) => Promise<ResolvedSessionTarget | SessionRefusal>,
): Revalidate {
  return async (target: SessionTarget): Promise<RevalidationAnswer> => {
    const changed = role === "current" ? "current-changed" : "target-changed";
    const resolved = await resolve(role === "independent" && "fileRefId" in target.file ? String(target.file.fileRefId) : undefined);
    if (resolved.status !== "success") {
      return resolved.error.code === codes.ownerDeleted ? { status: "read-only", causeCode: resolved.error.code } : { status: changed, causeCode: resolved.error.code };
    }
    if (role === "current" && resolved.target.expectedCurrentFileRefId !== target.expectedCurrentFileRefId) return { status: "current-changed", causeCode: codes.currentChanged };
    if (resolved.target.bindingRevision !== target.bindingRevision || resolved.target.file.pathIdentity !== target.file.pathIdentity) {
      return { status: changed, causeCode: codes.targetMismatch };
    }
    return { status: "valid", target: { ...target, ...resolved.target, physicalRevision: target.physicalRevision } };
  };
}

export interface OpenedSession {
  status: "success";
  handle: string;
  session: SessionState;
  fileName: string;
  fileRefId: string;
  locationMode: "managed" | "external";
}

/** Opens a writable session on the resolved target. */
export async function openResolvedSession(
  runtime: ManuscriptSessionRuntime, wording: TargetWording, resolved: ResolvedSessionTarget | SessionRefusal,
  request: { owner: { ownerType: string; ownerId: string; channel: string }; role: WindowRole; consumerId: string },
): Promise<OpenedSession | SessionRefusal> {
  if (resolved.status !== "success") return resolved;
  const opened = await runtime.open({ owner: request.owner, target: resolved.target, accessMode: "writable", windowRole: request.role, consumerId: request.consumerId });
  if (opened.status !== "success" || !opened.data) return refuseSession(opened.error?.code ?? wording.codes.sessionMissing, wording.openFailed);
  const { handle, session } = opened.data;
  const { file } = resolved.target;
  return { status: "success", handle, session, fileName: file.fileName, fileRefId: file.fileRefId, locationMode: file.locationMode };
}

/** Saves a session; an external file is written only after the user confirmed it for this generation. */
export async function saveConfirmed(
  runtime: ManuscriptSessionRuntime, wording: TargetWording, handle: string, session: SessionState | undefined, confirmed: boolean | undefined,
  revalidate: (session: SessionState) => Revalidate,
) {
  if (!session) return refuseSession(wording.codes.sessionMissing, wording.sessionUnavailable);
  if (runtime.requiresExternalWriteConfirmation(handle)) {
    if (!confirmed) return refuseSession(wording.codes.externalWriteConfirmationRequired, wording.externalWriteUnconfirmed);
    runtime.confirmExternalWrite(handle, session.sessionGeneration);
  }
  return runtime.save(handle, revalidate(session));
}
