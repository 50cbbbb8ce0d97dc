// File references as the pages use them: register (with reuse and read-back), replace a path,
// update, delete with audit, availability and path summaries. Only paths and metadata move; no
// file body is ever read or written here.
import type { PermitHandle } from "../data/authority/planningAuthority";
import { isRecordWriteTargetGone, RecordWrites } from "../data/collections/recordWrites";
import type { EntityRecord } from "../data/collections/repository";
import { nowIso } from "../data/clock";
import { fileNameOf, shortPathDisplay } from "../data/paths/display";
import { assertFileRefKind, FileRefContractError } from "../data/paths/fileRefContract";
import { normalizePathIdentity } from "../data/paths/pathIdentity";
import { trimWhiteSpace } from "../data/paths/text";
import { assertManuscriptChannel } from "../data/lifecycle/mountedManuscript";
import { clears } from "../data/editPatch";
import { publishWriteFeedback } from "../data/refreshEvents";
import { errorText, normalizeWriteFeedback, skippedFeedback, type AffectedEntity, type WriteFeedback } from "../data/writeFeedback";
import { isDesktopRuntime, LOCAL_FILE_ERROR_MESSAGES, type LocalFileActionResult } from "./localFileActions";
import { queueOperationLog } from "./operationLogService";
import { queueRecycleEntry } from "./recycleBinService";
import type { Row } from "../data/row";

export interface FileRefInput {
  ownerType: string;
  ownerId: string;
  manuscriptChannel?: string;
  resourceKind?: string;
  fileRole?: string;
  locationMode?: string;
  fileType?: string;
  path: string;
  title?: string;
  description?: string;
  candidateRequestId?: string;
  candidateOccurredAt?: string;
  source?: string;
  customFields?: unknown[];
}

export type RegisterState = "created" | "reused" | "reconciled";

export interface RegisterResult {
  fileRef: EntityRecord;
  state: RegisterState;
  feedback: WriteFeedback;
}

export interface FileRefServicePorts {
  repository: {
    list(): Promise<EntityRecord[]>;
    /** The live references whose field holds one of the values, in the whole list's order. */
    listMatching(field: string, values: readonly string[]): Promise<EntityRecord[]>;
    listDeleted(): Promise<EntityRecord[]>;
    getById(id: string): Promise<EntityRecord | undefined>;
    getDeletedById(id: string): Promise<EntityRecord | undefined>;
    create(record: Row, permit?: PermitHandle): Promise<EntityRecord>;
    update(id: string, patch: Row, permit?: PermitHandle): Promise<EntityRecord | undefined>;
    softDelete(id: string, permit?: PermitHandle): Promise<boolean>;
    hardDelete(id: string, permit?: PermitHandle): Promise<boolean>;
    isReferencedByBinding(id: string): Promise<boolean>;
    /** Stores the writes of one action on `ref`'s owner together, or none of them. */
    apply(ref: Row, writes: RecordWrites, permit?: PermitHandle): Promise<(EntityRecord | null)[]>;
  };
  /** Throws when the owner may not be written. */
  assertOwnerWritable(ownerType: string, ownerId: string): Promise<void>;
  inspectLocalPath(input: { path: string; expectedResourceKind: string; configuredRoot: string | null }): Promise<Row>;
  /** The configured managed root, or why there is none ("managed_root_unconfigured", "managed_root_invalid"). */
  readManagedRoot(): Promise<{ root?: string; problem?: string }>;
  publish?(feedback: WriteFeedback): WriteFeedback;
}

const IDENTITY_FIELDS = ["ownerType", "ownerId", "manuscriptChannel", "resourceKind", "fileRole", "locationMode", "path", "pathIdentityKey"] as const;
const UPDATABLE_FIELDS = ["fileType", "title", "description", "source", "customFields"] as const;

const OUTPUT_KEYS: Record<string, string> = {
  researchOutput: "output.researchOutput.changed", resultItem: "output.resultItem.changed", finding: "output.finding.changed",
  outputCandidate: "output.candidate.changed", outputGap: "output.gap.changed",
};

/** The refresh keys of a file reference write for its owner type. */
export function fileRefRefreshKeys(ownerType: string): string[] {
  const own =
    ownerType === "review" ? ["review.changed"]
      : ownerType === "literature" ? ["literature.changed"]
        : ownerType === "experiment" || ownerType === "experimentRun" ? ["experiment.changed", "experimentRun.changed"]
          : OUTPUT_KEYS[ownerType] ? [OUTPUT_KEYS[ownerType]!] : [];
  return ["fileRef.changed", ...own, "reviewContext.changed", "aiContext.changed"];
}

const MODULE_OF_OWNER: Record<string, string> = {
  experiment: "experiment", experimentRun: "experiment", literature: "literature", review: "review",
  researchOutput: "output", resultItem: "outputConversion", finding: "outputConversion", outputCandidate: "outputConversion", outputGap: "outputConversion",
};
const moduleOfOwner = (ownerType: string): string => MODULE_OF_OWNER[ownerType] ?? "global";

/**
 * The updatable fields a patch names. A description it clears (named without a value) is the empty
 * text a registration stores for none, so an emptied description replaces the old one.
 */
function updatableFields(patch: Row): Row {
  const fields: Row = {};
  for (const field of UPDATABLE_FIELDS) if (field in patch) fields[field] = patch[field];
  if (clears(fields, "description")) fields.description = "";
  return fields;
}

const isLive = (ref: Row | undefined): boolean => !!ref && (ref.deletedAt === undefined || ref.deletedAt === null || ref.deletedAt === "");
const trimmed = (value: unknown): string => (typeof value === "string" ? trimWhiteSpace(value) : "");

/** The record a registration writes: defaults filled, identity key derived, combination checked. */
export function fileRefRecordOfInput(input: FileRefInput): Row {
  const path = trimmed(input.path);
  if (path === "") throw new FileRefContractError("FILE_REF_PATH_REQUIRED", "A FileRef path is required.");
  const fileType = trimmed(input.fileType) || "other";
  const resourceKind = input.resourceKind ?? (fileType === "folder" || fileType === "data_folder" ? "folder" : "file");
  const fileRole = input.fileRole ?? "attachment";
  const locationMode = input.locationMode ?? "external";
  assertFileRefKind({ resourceKind, fileRole, locationMode });
  // A literature entry's two channels share one managed folder, filed under "primary" as the owner's
  // aggregate workspace; every other literature reference names one of its two channels.
  const sharedLiteratureFolder = input.ownerType === "literature" && input.manuscriptChannel === "primary" && fileRole === "defaultFolder" && resourceKind === "folder";
  const manuscriptChannel = sharedLiteratureFolder
    ? "primary"
    : assertManuscriptChannel(input.ownerType, input.manuscriptChannel ?? (input.ownerType === "literature" ? undefined : "primary"));
  const record: Row = {
    ownerType: input.ownerType, ownerId: input.ownerId, manuscriptChannel, resourceKind, fileRole, locationMode, fileType, path,
    pathIdentityKey: normalizePathIdentity(path), title: trimmed(input.title) || fileNameOf(path), description: trimmed(input.description),
    schemaVersion: 1, source: trimmed(input.source) || "user", customFields: Array.isArray(input.customFields) ? input.customFields : [],
  };
  if (input.candidateRequestId) record.candidateRequestId = input.candidateRequestId;
  if (input.candidateOccurredAt) record.candidateOccurredAt = input.candidateOccurredAt;
  return record;
}

/** A registration refused because a deleted reference holds the same identity; it names that reference. */
export class DeletedFileRefIdentityError extends FileRefContractError {
  constructor(readonly fileRef: EntityRecord) {
    super("FILE_REF_DELETED_IDENTITY", `Deleted FileRef identity blocks registration until an explicit Lifecycle decision: ${fileRef.id}.`);
  }
}

const sameIdentity = (a: Row, b: Row): boolean =>
  (["ownerType", "ownerId", "manuscriptChannel", "pathIdentityKey", "resourceKind", "fileRole", "locationMode"] as const).every((field) => (a[field] ?? "") === (b[field] ?? ""));

/**
 * The same registered file: one path is one live manuscript of an owner's channel, whatever
 * location it was registered with (older save-as copies inside the owner's folder were stored as
 * external; registering them again as managed reuses that reference instead of adding a second).
 */
const sameFile = (a: Row, b: Row): boolean =>
  sameIdentity(a, b) || (a.fileRole === "manuscript" && a.resourceKind === "file" && sameIdentity(a, { ...b, locationMode: a.locationMode }));

const isManagedManuscript = (record: Row): boolean => record.fileRole === "manuscript" && record.locationMode === "managed";

export interface FileRefFileFacts {
  path: string;
  fileName: string;
  /** Lower-case, "" when the name has none. */
  extension: string;
  mimeType?: string;
  sizeBytes?: number;
}

/** What a reference's path and metadata fields tell of its file; the file itself is never read. */
export function fileRefFileFacts(ref: Row): FileRefFileFacts {
  const path = typeof ref.path === "string" ? ref.path : "";
  const fileName = fileNameOf(path);
  const dot = fileName.lastIndexOf(".");
  const custom = Array.isArray(ref.customFields) ? (ref.customFields as Row[]) : [];
  const meta = (name: string) => custom.find((entry) => entry?.name === name || entry?.id === name)?.value;
  const mimeType = meta("mimeType");
  const size = meta("sizeBytes");
  const sizeBytes = typeof size === "number" && Number.isFinite(size) ? size : typeof size === "string" && /^\d+$/.test(size) ? Number(size) : undefined;
  return {
    path, fileName, extension: dot > 0 && dot < fileName.length - 1 ? fileName.slice(dot + 1).toLowerCase() : "",
    ...(typeof mimeType === "string" && mimeType !== "" ? { mimeType } : {}), ...(sizeBytes !== undefined ? { sizeBytes } : {}),
  };
}

/** The path summary of a reference, as pages and AI context show it. */
export function buildFileRefPathSummary(ref: Row): Row {
  const facts = fileRefFileFacts(ref);
  return {
    id: ref.id, ownerType: ref.ownerType, ownerId: ref.ownerId, fileName: facts.fileName || trimmed(ref.title) || ref.id,
    extension: facts.extension || undefined, fileKind: ref.fileType, mimeType: facts.mimeType, sizeBytes: facts.sizeBytes,
    createdAt: ref.createdAt, updatedAt: ref.updatedAt, pathSummary: shortPathDisplay(facts.path), availabilityStatus: "not_verified",
  };
}

/** A local file action result as page feedback: severity, the fixed message and the operation. */
export function toFileRefActionFeedback(result: LocalFileActionResult): { severity: "success" | "info" | "error"; message: string; operation: string; code?: string } {
  const operation = `fileRef.${result.actionType}`;
  if (result.ok) return { severity: "success", message: result.actionType === "copy_path" ? "Path copied." : "Local file action completed.", operation };
  if (result.status === "canceled") return { severity: "info", message: result.errorMessage, operation, code: result.errorCode };
  return { severity: "error", message: result.errorMessage, operation, code: result.errorCode };
}

// Managed manuscript registrations check and create one at a time in this window.
let managedQueue: Promise<unknown> = Promise.resolve();
function inManagedQueue<T>(work: () => Promise<T>): Promise<T> {
  const next = managedQueue.then(work, work);
  managedQueue = next.catch(() => undefined);
  return next;
}

export function createFileRefService(ports: FileRefServicePorts) {
  const repo = ports.repository;
  const publish = ports.publish ?? ((feedback: WriteFeedback) => publishWriteFeedback(feedback));
  const ownerEntity = (ref: Row): AffectedEntity => ({ type: String(ref.ownerType), id: String(ref.ownerId), relation: "owner" });

  const all = async (includeDeleted: boolean) => [...(await repo.list()), ...(includeDeleted ? await repo.listDeleted() : [])];
  // An owner's live references are read alone: a detail that shows them reads just those.
  const byOwner = async (ownerType: string, ownerId: string, includeDeleted = false) =>
    [...(await repo.listMatching("ownerId", [ownerId])), ...(includeDeleted ? await repo.listDeleted() : [])].filter((ref) => ref.ownerType === ownerType && ref.ownerId === ownerId);

  async function managedPathConflicts(ownerType: string, ownerId: string, path: string, managedOnly: boolean): Promise<EntityRecord[]> {
    const key = normalizePathIdentity(path);
    return (await repo.list()).filter(
      (ref) => ref.fileRole === "manuscript" && (!managedOnly || ref.locationMode === "managed") && ref.pathIdentityKey === key && !(ref.ownerType === ownerType && ref.ownerId === ownerId),
    );
  }

  async function findTwin(record: Row): Promise<EntityRecord | undefined> {
    const refs = await repo.list();
    const live = refs.find((ref) => sameIdentity(ref, record)) ?? refs.find((ref) => sameFile(ref, record));
    if (live) return live;
    const deleted = (await repo.listDeleted()).find((ref) => sameIdentity(ref, record));
    if (deleted) throw new DeletedFileRefIdentityError(deleted);
    return undefined;
  }

  /** The checks before a record is written: the owner writable, no other owner's managed manuscript there; the live reference it would be, if any. */
  async function admitRecord(record: Row): Promise<EntityRecord | undefined> {
    await ports.assertOwnerWritable(String(record.ownerType), String(record.ownerId));
    if (isManagedManuscript(record) && (await managedPathConflicts(String(record.ownerType), String(record.ownerId), String(record.path), true)).length > 0) {
      throw new FileRefContractError("FILE_REF_CROSS_OWNER_MANAGED_PATH_CONFLICT", "An active managed manuscript with the same physical identity belongs to another owner.");
    }
    return findTwin(record);
  }

  async function registerOnce(record: Row, permit?: PermitHandle): Promise<{ fileRef: EntityRecord; state: RegisterState }> {
    const twin = await admitRecord(record);
    if (twin) return { fileRef: twin, state: "reused" };
    let created: EntityRecord;
    try {
      created = await repo.create(record, permit);
    } catch (error) {
      const raced = (await repo.list()).find((ref) => sameFile(ref, record));
      if (raced) return { fileRef: raced, state: "reconciled" };
      throw error;
    }
    const back = await repo.getById(created.id);
    if (!back || !isLive(back) || !sameIdentity(back, record)) throw new FileRefContractError("FILE_REF_READBACK_FAILED", "FileRef metadata could not be read back after create.");
    return { fileRef: back, state: "created" };
  }

  async function registerFileRef(input: FileRefInput, permit?: PermitHandle): Promise<RegisterResult> {
    const record = fileRefRecordOfInput(input);
    const run = () => registerOnce(record, permit);
    const { fileRef, state } = await (isManagedManuscript(record) ? inManagedQueue(run) : run());
    const feedback = publish(
      normalizeWriteFeedback({
        status: "success", operation: "fileRef.registerFileRef", data: fileRef,
        affectedEntities: [ownerEntity(record), { type: "fileRef", id: fileRef.id, relation: state }],
        affectedScopes: [
          { module: moduleOfOwner(String(record.ownerType)), reason: "FileRef metadata was created; file body was not read." },
          { module: "ai", reason: "AI context may include safe path summaries, not file contents." },
          ...(record.ownerType === "literature" ? [{ module: "review", reason: "Review context may include the literature path summary." }] : []),
        ],
        refreshKeys: fileRefRefreshKeys(String(record.ownerType)),
      }),
    );
    return { fileRef, state, feedback };
  }

  async function registerAndReadbackFileRef(input: FileRefInput, permit?: PermitHandle) {
    const record = fileRefRecordOfInput(input);
    let registered: { fileRef: EntityRecord; state: RegisterState };
    try {
      registered = await registerFileRef(input, permit);
    } catch (error) {
      const twin = (await repo.list()).find((ref) => sameFile(ref, record));
      if (!twin) throw error;
      registered = { fileRef: twin, state: "reconciled" };
    }
    const back = await repo.getById(registered.fileRef.id);
    if (!back || !isLive(back) || !sameFile(back, record) || normalizePathIdentity(String(back.path)) !== record.pathIdentityKey) {
      throw new FileRefContractError("FILE_REF_READBACK_FAILED", "FileRef registration could not be reconciled to one authoritative identity.");
    }
    return { fileRef: back, state: registered.state, durableCommitConfirmed: true as const };
  }

  async function inspectFileRefDeleteBoundary(id: string): Promise<{ status: "allowed" | "reference_blocked" | "already_deleted" | "not_found"; code?: string }> {
    if (await repo.getById(id)) {
      return (await repo.isReferencedByBinding(id)) ? { status: "reference_blocked", code: "FILE_REF_IN_USE_BY_MANUSCRIPT_BINDING" } : { status: "allowed" };
    }
    return (await repo.getDeletedById(id)) ? { status: "already_deleted" } : { status: "not_found" };
  }

  async function updateFileRef(id: string, patch: Row, permit?: PermitHandle): Promise<WriteFeedback> {
    const stored = await repo.getById(id);
    if (!stored) return skippedFeedback({ operation: "fileRef.updateFileRef", skipped: ["file_ref_not_found"] });
    await ports.assertOwnerWritable(String(stored.ownerType), String(stored.ownerId));
    for (const field of IDENTITY_FIELDS) {
      if (field in patch && patch[field] !== stored[field]) {
        throw new FileRefContractError("FILE_REF_IDENTITY_FIELD_IMMUTABLE", `FileRef identity field cannot be changed by ordinary update: ${field}.`);
      }
    }
    const allowed = updatableFields(patch);
    await repo.update(id, allowed, permit);
    const back = await repo.getById(id);
    if (!back || UPDATABLE_FIELDS.some((field) => field in allowed && JSON.stringify(back[field]) !== JSON.stringify(allowed[field]))) {
      throw new FileRefContractError("FILE_REF_READBACK_FAILED", "FileRef metadata could not be read back after update.");
    }
    return publish(
      normalizeWriteFeedback({
        status: "success", operation: "fileRef.updateFileRef", data: back, affectedEntities: [ownerEntity(back), { type: "fileRef", id, relation: "updated" }],
        affectedScopes: [{ module: moduleOfOwner(String(back.ownerType)), reason: "FileRef metadata was updated; file body was not read." }],
        refreshKeys: fileRefRefreshKeys(String(back.ownerType)),
      }),
    );
  }

  /**
   * Points a reference at another path: a new reference (or the owner's live one at that path, given
   * what was typed) and the old one soft-deleted, stored together or not at all.
   */
  async function replaceFileRefPath(id: string, patch: Row & { path: string }, permit?: PermitHandle) {
    const stored = await repo.getById(id);
    if (!stored) throw new FileRefContractError("FILE_REF_IDENTITY_CONFLICT", `FileRef is not active: ${id}.`);
    if ((await inspectFileRefDeleteBoundary(id)).status === "reference_blocked") {
      throw new FileRefContractError("FILE_REF_IN_USE_BY_MANUSCRIPT_BINDING", `FileRef ${id} is referenced by a manuscript binding.`);
    }
    const fields = updatableFields(patch);
    const record = fileRefRecordOfInput({
      ownerType: String(stored.ownerType), ownerId: String(stored.ownerId), manuscriptChannel: String(stored.manuscriptChannel ?? "primary"),
      // A changed resource kind is a new identity: it is registered and the old reference retired.
      resourceKind: String(patch.resourceKind ?? stored.resourceKind), fileRole: String(stored.fileRole), locationMode: String(stored.locationMode),
      fileType: String(fields.fileType ?? stored.fileType ?? "other"), path: patch.path, title: String(fields.title ?? stored.title ?? ""),
      description: String(fields.description ?? stored.description ?? ""), source: String(fields.source ?? stored.source ?? "user"),
    });
    const twin = await admitRecord(record);
    if (twin?.id === id) {
      const updated = await updateFileRef(id, fields, permit);
      return { fileRef: (updated.data as EntityRecord | undefined) ?? twin, state: "reused" as RegisterState, replacedId: undefined, feedback: updated };
    }
    const writes = new RecordWrites();
    // Another of this owner's records at the new path takes what was typed, as a new record would.
    const typed: Row = {};
    for (const field of Object.keys(fields)) typed[field] = field === "customFields" ? fields[field] : record[field];
    const retyped = !!twin && Object.keys(typed).some((field) => JSON.stringify(twin[field] ?? "") !== JSON.stringify(typed[field] ?? ""));
    if (!twin) writes.create("fileRefs", record);
    else if (retyped) writes.update("fileRefs", twin, typed);
    writes.softDelete("fileRefs", id);
    const answered = await repo.apply(stored, writes, permit);
    const fileRef = (twin && !retyped ? twin : answered[0]) as EntityRecord;
    const ownerType = String(stored.ownerType);
    const feedback = publish(
      normalizeWriteFeedback({
        status: "success", operation: "fileRef.replaceFileRefPath", data: fileRef,
        affectedEntities: [ownerEntity(stored), { type: "fileRef", id: fileRef.id, relation: twin ? "updated" : "created" }, { type: "fileRef", id, relation: "deleted" }],
        affectedScopes: [{ module: moduleOfOwner(ownerType), reason: "FileRef metadata was moved to another path; file body was not read." }],
        refreshKeys: fileRefRefreshKeys(ownerType),
      }),
    );
    return { fileRef, state: (twin ? "reused" : "created") as RegisterState, replacedId: id, feedback };
  }

  /** Soft-deletes a reference with its operation log and its recycle entry: all three stored, or none. */
  async function deleteFileRefWithAudit(input: { id: string; title?: string; refreshKeys?: string[]; relatedEntities?: AffectedEntity[]; summary?: string; impactSummary?: string[] }): Promise<WriteFeedback> {
    const stored = await repo.getById(input.id);
    const operation = "fileRef.deleteFileRefWithAudit";
    const notFound = () =>
      skippedFeedback({ operation, data: false, skipped: ["file_ref_not_found"], messages: [{ severity: "warning", message: "The FileRef does not exist or has already been deleted.", code: "file_ref_not_found" }] });
    if (!stored) return notFound();
    const ownerType = String(stored.ownerType);
    const ownerId = String(stored.ownerId);
    await ports.assertOwnerWritable(ownerType, ownerId);
    const refreshKeys = [...new Set([...(input.refreshKeys ?? fileRefRefreshKeys(ownerType)), "operationLog.changed", "recycleBin.changed"])];
    const affectedEntities: AffectedEntity[] = [{ type: "fileRef", id: input.id, relation: "deleted" }, ownerEntity(stored), ...(input.relatedEntities ?? [])];
    const title = trimmed(input.title) || trimmed(stored.title) || fileNameOf(String(stored.path ?? ""));
    const notTouched = "Only Marlune metadata was deleted. Local files referenced by paths were not touched.";
    const summary = input.summary ?? `FileRef metadata for ${ownerType}/${ownerId} moved to recycle area.`;
    const impact = input.impactSummary ?? ["Only the Marlune path record is moved to the recycle area.", "The referenced local file is not read, uploaded, moved, or deleted."];
    const deletedAt = nowIso();
    const writes = new RecordWrites();
    writes.softDelete("fileRefs", input.id);
    const log = queueOperationLog(writes, {
      operationType: "delete", source: "user", module: moduleOfOwner(ownerType), status: "success", riskLevel: "medium",
      target: { entityType: "fileRef", entityId: input.id, title }, summary, impactSummary: impact, relatedEntities: affectedEntities,
      confirmation: { required: true, confirmedByUser: true, confirmedAt: deletedAt }, feedback: { status: "success", warnings: [notTouched] },
      isRecoverable: true, refreshKeys,
    });
    queueRecycleEntry(writes, {
      entityType: "fileRef", entityId: input.id, title, summary, module: moduleOfOwner(ownerType), entityDeletedAt: deletedAt,
      deletedBy: "user", operationLogId: log.id, canRestore: true, knownImpactSummary: impact, refreshKeys,
    });
    try {
      await repo.apply(stored, writes);
    } catch (error) {
      // Deleted meanwhile: nothing of this delete was stored.
      if (isRecordWriteTargetGone(error)) return notFound();
      throw error;
    }
    return publish(normalizeWriteFeedback({
      status: "success", operation, data: true, affectedEntities,
      affectedScopes: [{ module: moduleOfOwner(ownerType), reason: "FileRef metadata moved to recycle area." }],
      refreshKeys,
      messages: [{ severity: "success", message: "FileRef metadata moved to recycle area. The local file was not read or deleted." }, { severity: "info", message: notTouched }],
    }));
  }

  async function inspectFileRefAvailability(input: { path: string; resourceKind?: string; locationMode?: string; configuredRoot?: string | null }): Promise<Row> {
    const path = trimmed(input.path);
    if (path === "") return { status: "unavailable", errorCode: "empty_path", errorMessage: LOCAL_FILE_ERROR_MESSAGES.empty_path };
    if (!isDesktopRuntime()) return { status: "not_verified", errorCode: "not_desktop", errorMessage: LOCAL_FILE_ERROR_MESSAGES.not_desktop };
    try {
      const reply = await ports.inspectLocalPath({ path, expectedResourceKind: input.resourceKind ?? "file", configuredRoot: input.locationMode === "managed" ? input.configuredRoot ?? null : null });
      // The command names the kind found and the link flag actualResourceKind and symlinkDetected.
      return { ...reply, status: reply.status, actualKind: reply.actualResourceKind, canonicalPath: reply.canonicalPath, isSymlink: reply.symlinkDetected === true };
    } catch (error) {
      return { status: "unavailable", errorCode: "availability_check_failed", errorMessage: errorText(error) };
    }
  }

  async function inspectFileRefResource(id: string): Promise<Row> {
    const ref = await repo.getById(id);
    if (!ref) {
      if (await repo.getDeletedById(id)) return { status: "metadata_deleted", message: "FileRef metadata is deleted; resource availability was not checked." };
      return { status: "metadata_not_found", message: `FileRef metadata was not found: ${id}.` };
    }
    let configuredRoot: string | null = null;
    if (ref.locationMode === "managed") {
      const root = await ports.readManagedRoot();
      if (!root.root) return { status: "managed_placement_invalid", errorCode: root.problem ?? "managed_root_unconfigured", message: "Managed FileRef availability requires a valid configured managed root." };
      configuredRoot = root.root;
    }
    return inspectFileRefAvailability({ path: String(ref.path ?? ""), resourceKind: String(ref.resourceKind ?? "file"), locationMode: String(ref.locationMode ?? "external"), configuredRoot });
  }

  return {
    list: () => repo.list(),
    getById: (id: string) => repo.getById(id),
    getDeletedById: (id: string) => repo.getDeletedById(id),
    getFileRefsByOwner: (ownerType: string, ownerId: string) => byOwner(ownerType, ownerId),
    getFileRefsByOwnerIncludingDeleted: (ownerType: string, ownerId: string) => byOwner(ownerType, ownerId, true),
    getActiveManagedManuscriptPathConflicts: (ownerType: string, ownerId: string, path: string) => managedPathConflicts(ownerType, ownerId, path, true),
    getActiveManuscriptPathConflicts: (ownerType: string, ownerId: string, path: string) => managedPathConflicts(ownerType, ownerId, path, false),
    getCandidateFileRefsByRequestId: async (ownerType: string, ownerId: string, requestId: string) =>
      (await byOwner(ownerType, ownerId)).filter((ref) => ref.candidateRequestId === requestId),
    getFileRefPathSummariesByOwner: async (ownerType: string, ownerId: string) => (await byOwner(ownerType, ownerId)).map(buildFileRefPathSummary),
    buildFileRefPathSummary,
    registerFileRef,
    registerAndReadbackFileRef,
    replaceFileRefPath,
    updateFileRef,
    update: updateFileRef,
    deleteFileRefWithAudit,
    softDeleteMetadataPrimitive: (id: string) => repo.softDelete(id),
    hardDeleteMetadataPrimitive: async (id: string) => {
      if (!(await repo.getDeletedById(id))) return false;
      const removed = await repo.hardDelete(id);
      return removed && !(await repo.getById(id)) && !(await repo.getDeletedById(id));
    },
    getFileRefByIdentity: async (input: FileRefInput) => {
      const record = fileRefRecordOfInput(input);
      return (await all(true)).find((ref) => sameIdentity(ref, record));
    },
    inspectFileRefAvailability,
    inspectFileRefResource,
    inspectFileRefDeleteBoundary,
    toFileRefActionFeedback,
  };
}

export type FileRefService = ReturnType<typeof createFileRefService>;
