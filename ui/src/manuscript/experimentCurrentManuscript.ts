// The experiment's current manuscript as a shared session of window role "current": which file the
// primary binding names, opening it writable, and saving only while the binding still names it.
import { stripFileUrl } from "../data/paths/display";
import { ManuscriptIdentityError } from "./manuscriptCodes";
import { lastPathComponent, resolveDurableFile, type DurableManuscriptFile } from "./manuscriptIdentity";
import type { ManuscriptSessionRuntime, RevalidationAnswer, SessionState, SessionTarget } from "./sessionRuntime";
import { type Row, textField } from "../data/row";

export const EXPERIMENT_CURRENT_RAW_CODES = {
  ownerNotFound: "EXPERIMENT_CURRENT_RAW_OWNER_NOT_FOUND",
  ownerDeleted: "EXPERIMENT_CURRENT_RAW_OWNER_DELETED",
  parentMissing: "EXPERIMENT_CURRENT_RAW_PARENT_MISSING",
  bindingMissing: "EXPERIMENT_CURRENT_RAW_BINDING_MISSING",
  bindingInvalid: "EXPERIMENT_CURRENT_RAW_BINDING_INVALID",
  currentMissing: "EXPERIMENT_CURRENT_RAW_CURRENT_MISSING",
  currentChanged: "EXPERIMENT_CURRENT_RAW_CURRENT_CHANGED",
  fileRefMissing: "EXPERIMENT_CURRENT_RAW_FILE_REF_MISSING",
  fileRefDeleted: "EXPERIMENT_CURRENT_RAW_FILE_REF_DELETED",
  fileRefInvalid: "EXPERIMENT_CURRENT_RAW_FILE_REF_INVALID",
  managedRootUnavailable: "EXPERIMENT_CURRENT_RAW_MANAGED_ROOT_UNAVAILABLE",
  sessionMissing: "EXPERIMENT_CURRENT_RAW_SESSION_MISSING",
} as const;
const C = EXPERIMENT_CURRENT_RAW_CODES;

/** What resolution reads; the defaults reach the backend, tests give their own. */
export interface ExperimentCurrentPorts {
  getExperiment(id: string): Promise<Row | undefined>;
  getDeletedExperiment(id: string): Promise<Row | undefined>;
  getProject(id: string): Promise<Row | undefined>;
  readPrimaryBinding(experimentId: string): Promise<Row | null | undefined>;
  getFileRef(id: string): Promise<Row | undefined>;
  getDeletedFileRef(id: string): Promise<Row | undefined>;
  /** The configured managed root, or null when none is usable. */
  configuredRoot(): Promise<string | null>;
}

export type ServiceError = { status: "error"; error: { code: string; retryable: false; recoveryRequired: false } };
export const failure = (code: string): ServiceError => ({ status: "error", error: { code, retryable: false, recoveryRequired: false } });

export interface CurrentResolution {
  status: "success";
  target: SessionTarget & { file: DurableManuscriptFile };
  fileRef: Row;
  binding: Row;
  displayLabel: string;
}

const live = (row: Row | undefined | null): row is Row => !!row && !textField(row.deletedAt);

/** The codes a bound-current resolution answers, per owner kind. */
export type CurrentCodes = Record<"bindingMissing" | "bindingInvalid" | "currentMissing" | "fileRefMissing" | "fileRefDeleted" | "fileRefInvalid" | "managedRootUnavailable", string>;

/** What the owner check read: its revision, and the ports that read the binding and its file. */
export type BoundPorts = Pick<ExperimentCurrentPorts, "readPrimaryBinding" | "getFileRef" | "getDeletedFileRef" | "configuredRoot">;

/**
 * The primary binding's current file of an owner, checked to be an active primary manuscript
 * file of that owner, as a session target.
 */
export async function resolveBoundCurrent(ports: BoundPorts, codes: CurrentCodes, ownerType: string, ownerId: string, lifecycleRevision: string): Promise<CurrentResolution | ServiceError> {
  const binding = await ports.readPrimaryBinding(ownerId);
  if (!binding) return failure(codes.bindingMissing);
  if (!live(binding) || binding.ownerType !== ownerType || binding.ownerId !== ownerId || (textField(binding.manuscriptChannel) || "primary") !== "primary") return failure(codes.bindingInvalid);
  const currentId = textField(binding.currentFileRefId);
  if (!currentId) return failure(codes.currentMissing);
  const ref = await ports.getFileRef(currentId);
  if (!live(ref)) return failure(ref || (await ports.getDeletedFileRef(currentId)) ? codes.fileRefDeleted : codes.fileRefMissing);
  const path = stripFileUrl(textField(ref.path));
  const fileName = lastPathComponent(path).normalize("NFC");
  const mode = ref.locationMode;
  if (ref.ownerType !== ownerType || ref.ownerId !== ownerId || (textField(ref.manuscriptChannel) || "primary") !== "primary" || ref.resourceKind !== "file"
    || ref.fileRole !== "manuscript" || (mode !== "managed" && mode !== "external") || !textField(ref.pathIdentityKey) || !fileName || /[<>:"|?*\u0000-\u001f]/.test(fileName)) {
    return failure(codes.fileRefInvalid);
  }
  let configuredRoot: string | null = null;
  if (mode === "managed") {
    configuredRoot = await ports.configuredRoot();
    if (!configuredRoot) return failure(codes.managedRootUnavailable);
  }
  let file: DurableManuscriptFile;
  try {
    file = resolveDurableFile({ fileRefId: currentId, absolutePath: path, pathIdentity: ref.pathIdentityKey, fileName, locationMode: mode, resourceKind: "file", fileRole: "manuscript", configuredRoot });
  } catch (error) {
    if (error instanceof ManuscriptIdentityError) return failure(codes.fileRefInvalid);
    throw error;
  }
  return {
    status: "success", fileRef: ref, binding, displayLabel: textField(ref.title) || fileName,
    target: { file, expectedCurrentFileRefId: currentId, bindingRevision: textField(binding.updatedAt), lifecycleRevision, readOnly: false },
  };
}

export async function resolveExperimentCurrent(ports: ExperimentCurrentPorts, experimentId: string): Promise<CurrentResolution | ServiceError> {
  const experiment = await ports.getExperiment(experimentId);
  if (!live(experiment)) return failure(experiment || (await ports.getDeletedExperiment(experimentId)) ? C.ownerDeleted : C.ownerNotFound);
  if (!live(await ports.getProject(textField(experiment.projectId)))) return failure(C.parentMissing);
  return resolveBoundCurrent(ports, C, "experiment", experimentId, textField(experiment.updatedAt));
}

/**
 * A save's check before writing: the owner resolves again and its binding still names, unchanged,
 * the file the session was opened for. Owner lifecycle codes turn the session read-only; any
 * other failure or a moved binding makes the draft stale.
 */
export function boundRevalidator(resolve: () => Promise<CurrentResolution | ServiceError>, readOnlyCodes: readonly string[], currentChanged: string) {
  return async (target: SessionTarget): Promise<RevalidationAnswer> => {
    const resolved = await resolve();
    if (resolved.status !== "success") {
      const code = resolved.error.code;
      return readOnlyCodes.includes(code) ? { status: "read-only", causeCode: code } : { status: "current-changed", causeCode: code };
    }
    if (resolved.target.expectedCurrentFileRefId !== target.expectedCurrentFileRefId || resolved.target.bindingRevision !== target.bindingRevision
      || resolved.target.file.pathIdentity !== target.file.pathIdentity) {
      return { status: "current-changed", causeCode: currentChanged };
    }
    return { status: "valid", target: { ...target, ...resolved.target, physicalRevision: target.physicalRevision } };
  };
}

/** The descriptor a page shows of a resolved current manuscript. */
export function describeCurrent(resolved: CurrentResolution | ServiceError) {
  if (resolved.status !== "success") return resolved;
  const { file } = resolved.target;
  return { status: "success" as const, currentFileRefId: file.fileRefId, fileName: file.fileName, locationMode: file.locationMode, displayLabel: resolved.displayLabel };
}

/** Opens the resolved current manuscript as the owner's writable current session. */
export async function openCurrentSession(sessions: Pick<ManuscriptSessionRuntime, "open">, owner: { ownerType: string; ownerId: string; channel: string }, resolved: CurrentResolution, consumerId: string) {
  const opened = await sessions.open({ owner, target: resolved.target, accessMode: "writable", windowRole: "current", consumerId });
  if (opened.status !== "success" || !opened.data) return { status: "failed" as const, openStatus: opened.status, ...(opened.error ? { error: opened.error } : {}) };
  const { handle, session } = opened.data;
  return { status: "success" as const, handle, sessionKey: session.sessionKey, session, fileName: resolved.target.file.fileName, fileRefId: resolved.target.file.fileRefId };
}

export const experimentOwner = (experimentId: string) => ({ ownerType: "experiment", ownerId: experimentId, channel: "primary" });

export class ExperimentCurrentManuscriptService {
  constructor(private readonly sessions: ManuscriptSessionRuntime, private readonly ports: ExperimentCurrentPorts) {}

  async resolveCurrentDescriptor(experimentId: string) {
    return describeCurrent(await resolveExperimentCurrent(this.ports, experimentId));
  }

  async openCurrent(experimentId: string, consumerId: string) {
    const resolved = await resolveExperimentCurrent(this.ports, experimentId);
    if (resolved.status !== "success") return resolved;
    return openCurrentSession(this.sessions, experimentOwner(experimentId), resolved, consumerId);
  }

  /**
   * The check a save runs just before writing: the binding must still name the file this session
   * was opened for, unchanged since; otherwise the draft is stale and nothing is written.
   */
  revalidator(experimentId: string) {
    return boundRevalidator(() => resolveExperimentCurrent(this.ports, experimentId), [C.ownerDeleted], C.currentChanged);
  }

  /** The session of a handle when it is this experiment's current one. */
  currentSession(experimentId: string, handle: string): SessionState | ServiceError {
    const session = this.sessions.getSession(handle);
    if (!session || session.windowRole !== "current" || session.owner.ownerType !== "experiment" || session.owner.ownerId !== experimentId) return failure(C.sessionMissing);
    return session;
  }
}
