// What the pages may still do with an owner's manuscripts: the channel contract, the run guard that
// ties a run to its parent experiment and project, and the mounted manuscript lifecycle decision.
import { checkFileRefOwner, FILE_REF_OWNER_TYPES, FileRefContractError } from "../paths/fileRefContract";
import { fnv1a64Hex, utf8Bytes } from "../hashes";
import type { Row } from "../row";

const isDeleted = (record: Row | undefined): boolean => !!record && record.deletedAt !== undefined && record.deletedAt !== null && record.deletedAt !== "";

export class ManuscriptChannelContractError extends Error {
  readonly code: string;
  constructor(code: string, detail: string) {
    super(`${code}: ${detail}`);
    this.name = "ManuscriptChannelContractError";
    this.code = code;
  }
}

export class ExperimentRunGuardError extends Error {
  readonly code: string;
  constructor(code: string, detail: string) {
    super(`${code}: ${detail}`);
    this.name = "ExperimentRunGuardError";
    this.code = code;
  }
}

export function assertManuscriptChannel(ownerType: string, channel: string | undefined): string {
  if (ownerType === "literature") {
    if (channel !== "literature_outline" && channel !== "dedicated_notes") {
      throw new ManuscriptChannelContractError("LITERATURE_MANUSCRIPT_CHANNEL_REQUIRED", "Literature manuscript operations must explicitly use literature_outline or dedicated_notes.");
    }
    return channel;
  }
  const chosen = channel ?? "primary";
  if (chosen !== "primary") throw new ManuscriptChannelContractError("MANUSCRIPT_CHANNEL_OWNER_MISMATCH", `${ownerType} only supports the primary manuscript channel.`);
  return chosen;
}

export interface LifecycleInput {
  ownerType: string;
  ownerId: string;
  manuscriptChannel?: string;
  ownerDeleted: boolean;
  parentDeleted?: boolean;
  parentMissing?: boolean;
  projectUnavailable?: boolean;
}

export type LifecycleReason = "OWNER_DELETED" | "RUN_PARENT_MISSING" | "RUN_PARENT_DELETED" | "PROJECT_UNAVAILABLE";

export interface MountedManuscriptLifecycleDecision extends LifecycleInput {
  manuscriptChannel: string;
  canRead: boolean;
  canWrite: boolean;
  canProvision: boolean;
  canRegisterExternal: boolean;
  canSaveAs: boolean;
  canOpenIndependent: boolean;
  canSwitch: boolean;
  canRestore: boolean;
  canHardDeleteMetadata: boolean;
  readOnly: boolean;
  reasonCode?: LifecycleReason;
  entity?: Row;
}

export function deriveMountedManuscriptLifecycleDecision(input: LifecycleInput): MountedManuscriptLifecycleDecision {
  const manuscriptChannel = assertManuscriptChannel(input.ownerType, input.manuscriptChannel);
  const run = input.ownerType === "experimentRun";
  const parentMissing = run && !!input.parentMissing;
  const parentBlocked = run && (!!input.parentDeleted || !!input.projectUnavailable);
  const canRead = !input.ownerDeleted && !parentMissing;
  const canWrite = canRead && !parentBlocked;
  const reasonCode: LifecycleReason | undefined = input.ownerDeleted
    ? "OWNER_DELETED"
    : parentMissing
      ? "RUN_PARENT_MISSING"
      : run && input.parentDeleted
        ? "RUN_PARENT_DELETED"
        : run && input.projectUnavailable
          ? "PROJECT_UNAVAILABLE"
          : undefined;
  return {
    ...input, manuscriptChannel, canRead, canWrite, canProvision: canWrite, canRegisterExternal: canWrite, canSaveAs: canWrite, canOpenIndependent: canRead,
    canSwitch: canWrite, canRestore: input.ownerDeleted, canHardDeleteMetadata: input.ownerType === "review" && input.ownerDeleted,
    readOnly: canRead && !canWrite, ...(reasonCode ? { reasonCode } : {}),
  };
}

export interface ControlledAccess {
  run: Row;
  parent: Row;
  readOnly: boolean;
  ownerDeleted: boolean;
  parentDeleted: boolean;
  reason?: string;
}

/** Reads an owner record live or soft-deleted; undefined when it does not exist. */
export type OwnerReader = (ownerType: string, ownerId: string) => Promise<Row | undefined>;

export async function getControlledAccess(read: OwnerReader, runId: string): Promise<ControlledAccess> {
  const run = await read("experimentRun", runId);
  if (!run) throw new ExperimentRunGuardError("EXPERIMENT_RUN_NOT_FOUND", "ExperimentRun metadata does not exist.");
  const parent = await read("experiment", String(run.experimentId ?? ""));
  if (!parent) throw new ExperimentRunGuardError("EXPERIMENT_RUN_PARENT_NOT_FOUND", "Parent Experiment metadata does not exist.");
  if ((parent.projectId ?? null) !== (run.projectId ?? null)) {
    throw new ExperimentRunGuardError("EXPERIMENT_RUN_PROJECT_MISMATCH", "ExperimentRun Project does not match its parent Experiment.");
  }
  const ownerDeleted = isDeleted(run);
  const parentDeleted = isDeleted(parent);
  if (parentDeleted) return { run, parent, readOnly: true, ownerDeleted, parentDeleted, reason: ownerDeleted ? "EXPERIMENT_RUN_DELETED" : "EXPERIMENT_RUN_PARENT_DELETED" };
  if (ownerDeleted) return { run, parent, readOnly: true, ownerDeleted, parentDeleted, reason: "EXPERIMENT_RUN_DELETED" };
  return { run, parent, readOnly: false, ownerDeleted, parentDeleted };
}

export function assertWritable(access: ControlledAccess): void {
  if (!access.readOnly) return;
  const detail = access.ownerDeleted ? "ExperimentRun metadata is deleted." : "Parent Experiment is deleted; ExperimentRun metadata is read-only.";
  throw new ExperimentRunGuardError(access.reason ?? "EXPERIMENT_RUN_DELETED", detail);
}

/** The runs whose controlled access is writable; a run whose check fails is left out. */
export async function listWritableRuns(read: OwnerReader, runs: readonly Row[]): Promise<Row[]> {
  const accesses = await Promise.all(runs.map((run) => getControlledAccess(read, String(run.id ?? "")).catch(() => undefined)));
  return runs.filter((_run, index) => accesses[index] !== undefined && !accesses[index]!.readOnly);
}

export const isFileRefOwnerType = (type: string): boolean => (FILE_REF_OWNER_TYPES as readonly string[]).includes(type);

export interface LifecycleReaders {
  readOwner: OwnerReader;
  /** Whether a live project with this id exists in the first-layer planning data. */
  projectIsLive: (projectId: string) => Promise<boolean>;
}

export async function resolveMountedManuscriptLifecycleDecision(
  readers: LifecycleReaders,
  request: { ownerType: string; ownerId: string; manuscriptChannel?: string },
): Promise<MountedManuscriptLifecycleDecision> {
  const { ownerType, ownerId } = request;
  const manuscriptChannel = request.manuscriptChannel ?? (ownerType === "literature" ? "literature_outline" : "primary");
  if (ownerType === "experimentRun") {
    let access: ControlledAccess | undefined;
    try {
      access = await getControlledAccess(readers.readOwner, ownerId);
    } catch (error) {
      if (!(error instanceof ExperimentRunGuardError) || error.code !== "EXPERIMENT_RUN_PARENT_NOT_FOUND") throw error;
    }
    const run = access?.run ?? (await readers.readOwner("experimentRun", ownerId));
    const projectId = typeof run?.projectId === "string" ? run.projectId : "";
    const projectUnavailable = !(projectId && (await readers.projectIsLive(projectId)));
    return {
      ...deriveMountedManuscriptLifecycleDecision({
        ownerType, ownerId, manuscriptChannel, ownerDeleted: isDeleted(run), parentDeleted: access?.parentDeleted ?? false, parentMissing: !access, projectUnavailable,
      }),
      ...(run ? { entity: run } : {}),
    };
  }
  const { entity } = await checkFileRefOwner(readers.readOwner, ownerType, ownerId, { includeDeleted: true });
  return { ...deriveMountedManuscriptLifecycleDecision({ ownerType, ownerId, manuscriptChannel, ownerDeleted: isDeleted(entity) }), entity };
}

export class MountedManuscriptLifecycleDecisionError extends Error {
  readonly decision: MountedManuscriptLifecycleDecision;
  constructor(decision: MountedManuscriptLifecycleDecision) {
    super(`MOUNTED_MANUSCRIPT_LIFECYCLE_DENIED: ${decision.ownerType}/${decision.ownerId}/${decision.manuscriptChannel} ${decision.reasonCode ?? "UNKNOWN"}.`);
    this.name = "MountedManuscriptLifecycleDecisionError";
    this.decision = decision;
  }
}

export async function validateFileRefOwner(readers: LifecycleReaders, ownerType: string, ownerId: string): Promise<{ ownerType: string; ownerId: string; entity: Row }> {
  const decision = await resolveMountedManuscriptLifecycleDecision(readers, { ownerType, ownerId });
  if (decision.canWrite && decision.entity) return { ownerType, ownerId, entity: decision.entity };
  if (ownerType === "experimentRun" && !decision.parentMissing) assertWritable(await getControlledAccess(readers.readOwner, ownerId));
  if (decision.ownerDeleted) throw new FileRefContractError("FILE_REF_OWNER_DELETED", `FileRef owner is deleted: ${ownerType}/${ownerId}.`);
  throw new MountedManuscriptLifecycleDecisionError(decision);
}

export async function getReadableFileRefOwnerContext(readers: LifecycleReaders, ownerType: string, ownerId: string) {
  const decision = await resolveMountedManuscriptLifecycleDecision(readers, { ownerType, ownerId });
  if (!decision.entity) throw new FileRefContractError("FILE_REF_OWNER_NOT_FOUND", `FileRef owner not found: ${ownerType}/${ownerId}.`);
  return { ownerType, ownerId, entity: decision.entity, readOnly: !decision.canWrite, parentDeleted: !!decision.parentDeleted };
}

export interface SessionSummary {
  dirty?: boolean;
  loadStatus?: string;
  saveStatus?: string;
  conflict?: boolean;
  writeAppliedUnverified?: boolean;
  recovery?: boolean;
  closed?: boolean;
  disposed?: boolean;
}

/** Why open sessions block a lifecycle change; every open session blocks a hard delete. */
export function sessionBlockingReason(sessions: readonly SessionSummary[]): string | undefined {
  if (sessions.some((s) => s.dirty)) return "LIFECYCLE_SESSION_DIRTY";
  if (sessions.some((s) => s.loadStatus === "loading" || s.saveStatus === "saving")) return "LIFECYCLE_SESSION_SAVING";
  if (sessions.some((s) => s.conflict)) return "LIFECYCLE_SESSION_CONFLICT";
  if (sessions.some((s) => s.writeAppliedUnverified || s.recovery)) return "LIFECYCLE_SESSION_RECOVERY_REQUIRED";
  if (sessions.some((s) => !s.closed && !s.disposed)) return "LIFECYCLE_SESSION_ACTIVE";
  return undefined;
}

/** 64-bit FNV-1a over the UTF-8 bytes of the value's JSON text, as 16 hexadecimal digits. */
export const lifecycleDigest = (value: unknown): string => fnv1a64Hex(utf8Bytes(JSON.stringify(value) ?? ""));
