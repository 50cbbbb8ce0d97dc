// The confirmed soft delete of an output object: owner, operation log and recycle entry written in
// one commit (the backend transaction, or the local twin's all-or-nothing key batch).
import type { Row } from "../data/row";
import { toDatabaseRow } from "../data/collections/columnMap";
import { COLLECTION_DATASET_VERSION, COLLECTIONS } from "../data/collections/descriptors";
import { nowIso, parseIsoInstant } from "../data/clock";
import { getEffectiveDataSourceMode } from "../data/dataSourceMode";
import { randomUuid } from "../data/ids";
import { resolveMountedManuscriptLifecycleDecision, type LifecycleReaders } from "../data/lifecycle/mountedManuscript";
import { windowManuscriptSessions, type ManuscriptSessionTable } from "../data/lifecycle/manuscriptSessionTable";
import { closeOwnerCleanSessions } from "../data/lifecycle/sessionRegistry";
import { localStore } from "../data/storage";
import { publishRefreshEvent } from "../data/refreshEvents";
import { errorText } from "../data/writeFeedback";
import { call } from "../bridge/bridge";
import { ownerLifecycleReaders } from "./authority";
import { buildOutputDeletePreview, defaultDeletePreviewPorts, LOCAL_FILE_SAFETY_NOTICE, type DeletePreviewPorts, type OutputDeleteConfirmation, type OutputDeletePreview } from "./outputDeletePreview";
import { OUTPUT_LAYER_SPECS, type OutputLayer } from "./outputLayers";

export interface OutputLifecycleCommitRequest {
  mode: "softDelete";
  layer: OutputLayer;
  ownerId: string;
  occurredAt: string;
  operationLog: Row;
  recycleEntry: Row;
}

export interface OutputLifecycleCommitResult {
  committed: boolean;
  ownerDeletedAt: string | null;
  operationLogId: string;
  recycleEntryId: string;
  recycleRestoreStatus: "not_started";
  recycleCanRestore: boolean;
  durableReadbackConfirmed: boolean;
}

export interface OutputSoftDeleteResult {
  ok: true;
  status: "success" | "partial";
  operation: "softDelete";
  layer: OutputLayer;
  id: string;
  title: string;
  operationLogId: string;
  recycleBinId: string;
  refreshHints: Record<"refreshLists" | "refreshDetail" | "refreshChains" | "refreshRelations" | "refreshFileRefs" | "refreshRecycleBin", true>;
  warnings: string[];
  skipped: string[];
}

// ---- Local twin --------------------------------------------------------------------------------

const VERSION_SUFFIX = ".datasetVersion";

/** A local collection as the twin reads it: empty unless its dataset version is the current one. */
function readLocalCollection(storage: Storage, key: string): Row[] {
  if (storage.getItem(`${key}${VERSION_SUFFIX}`) !== COLLECTION_DATASET_VERSION) return [];
  const text = storage.getItem(key);
  if (!text) return [];
  const parsed = JSON.parse(text) as unknown;
  return Array.isArray(parsed) ? (parsed as Row[]) : [];
}

const isLive = (record: Row | undefined): boolean => !!record && (record.deletedAt === undefined || record.deletedAt === null || record.deletedAt === "");

/** Writes every key or, on a failure, puts every key back as it was. */
export function writeKeyBatch(storage: Storage, values: ReadonlyMap<string, string>): void {
  const previous = new Map<string, string | null>();
  for (const key of values.keys()) previous.set(key, storage.getItem(key));
  try {
    for (const [key, value] of values) storage.setItem(key, value);
  } catch (writeError) {
    try {
      for (const [key, value] of previous) {
        if (value === null) storage.removeItem(key);
        else storage.setItem(key, value);
      }
    } catch (rollbackError) {
      throw new Error(`OUTPUT_LIFECYCLE_LOCAL_TRANSACTION_ROLLBACK_FAILED: write=${errorText(writeError)}; rollback=${errorText(rollbackError)}`);
    }
    throw writeError;
  }
}

export function commitOutputLifecycleLocally(request: OutputLifecycleCommitRequest, storage: Storage | undefined = localStore()): OutputLifecycleCommitResult {
  if (!storage) throw new Error("OUTPUT_LIFECYCLE_LOCAL_STORAGE_UNAVAILABLE");
  const ownerKey = COLLECTIONS[OUTPUT_LAYER_SPECS[request.layer].collection].storageKey;
  const logKey = COLLECTIONS.operationLogs.storageKey;
  const entryKey = COLLECTIONS.recycleEntries.storageKey;
  const owners = readLocalCollection(storage, ownerKey);
  const logs = readLocalCollection(storage, logKey);
  const entries = readLocalCollection(storage, entryKey);
  let found = false;
  const nextOwners = owners.map((owner) => {
    if (owner.id !== request.ownerId || !isLive(owner) || found) return owner;
    found = true;
    return { ...owner, updatedAt: request.occurredAt, deletedAt: request.occurredAt };
  });
  if (!found) throw new Error("OUTPUT_LIFECYCLE_OWNER_NOT_ACTIVE");
  const { recycleEntry: entry, operationLog: log } = request;
  if (entry.entityType !== OUTPUT_LAYER_SPECS[request.layer].recycleType || entry.entityId !== request.ownerId || entry.operationLogId !== log.id) {
    throw new Error("OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_MISMATCH");
  }
  writeKeyBatch(storage, new Map([
    [ownerKey, JSON.stringify(nextOwners)], [`${ownerKey}${VERSION_SUFFIX}`, COLLECTION_DATASET_VERSION],
    [logKey, JSON.stringify([...logs, log])], [`${logKey}${VERSION_SUFFIX}`, COLLECTION_DATASET_VERSION],
    [entryKey, JSON.stringify([...entries, entry])], [`${entryKey}${VERSION_SUFFIX}`, COLLECTION_DATASET_VERSION],
  ]));
  const owner = readLocalCollection(storage, ownerKey).find((record) => record.id === request.ownerId && !isLive(record));
  const storedLog = readLocalCollection(storage, logKey).find((record) => record.id === log.id);
  const storedEntry = readLocalCollection(storage, entryKey).find((record) => record.id === entry.id);
  if (!owner || !storedLog || !storedEntry || storedEntry.restoreStatus !== "not_started" || storedEntry.canRestore !== true) {
    throw new Error("OUTPUT_LIFECYCLE_LOCAL_READBACK_FAILED");
  }
  return {
    committed: true, ownerDeletedAt: String(owner.deletedAt), operationLogId: String(log.id), recycleEntryId: String(entry.id),
    recycleRestoreStatus: "not_started", recycleCanRestore: true, durableReadbackConfirmed: true,
  };
}

function commitThroughBackend(request: OutputLifecycleCommitRequest): Promise<OutputLifecycleCommitResult> {
  return call<OutputLifecycleCommitResult>("commit_output_lifecycle_transaction", {
    input: {
      mode: request.mode, ownerType: request.layer, ownerId: request.ownerId, occurredAt: request.occurredAt,
      operationLogRecord: toDatabaseRow("operation_logs", request.operationLog), recycleEntryRecord: toDatabaseRow("recycle_entries", request.recycleEntry),
    },
  });
}

export const commitOutputLifecycle = (request: OutputLifecycleCommitRequest): Promise<OutputLifecycleCommitResult> =>
  getEffectiveDataSourceMode() === "sqlite" ? commitThroughBackend(request) : Promise.resolve().then(() => commitOutputLifecycleLocally(request));

// ---- Soft delete -------------------------------------------------------------------------------

export interface SoftDeletePorts extends DeletePreviewPorts {
  readers: LifecycleReaders;
  sessions: ManuscriptSessionTable;
  commit: (request: OutputLifecycleCommitRequest) => Promise<OutputLifecycleCommitResult>;
  now: () => string;
  publish: typeof publishRefreshEvent;
}

export const defaultSoftDeletePorts: SoftDeletePorts = {
  ...defaultDeletePreviewPorts, readers: ownerLifecycleReaders, sessions: windowManuscriptSessions, commit: commitOutputLifecycle, now: nowIso, publish: publishRefreshEvent,
};

const newRecordId = (prefix: string): string => `${prefix}-${randomUuid() ?? `${Date.now()}-${Math.random().toString(36).slice(2, 10)}`}`;

function confirmationIsComplete(confirmation: Partial<OutputDeleteConfirmation> | undefined, layer: OutputLayer, id: string): boolean {
  return !!confirmation && confirmation.confirmedByUser === true && confirmation.localFileSafetyAcknowledged === true && confirmation.mode === "softDelete"
    && confirmation.layer === layer && confirmation.id === id && typeof confirmation.previewHash === "string" && confirmation.previewHash !== ""
    && typeof confirmation.confirmedAt === "string" && parseIsoInstant(confirmation.confirmedAt) !== undefined;
}

function operationLogOf(preview: OutputDeletePreview, confirmation: OutputDeleteConfirmation, now: string): Row {
  const module = OUTPUT_LAYER_SPECS[preview.layer].module;
  return {
    id: newRecordId("operation-log"), operationType: "delete", source: "user", module, status: "success", riskLevel: preview.canDelete ? preview.severity : "critical",
    target: { entityType: preview.layer, entityId: preview.id, title: preview.title },
    summary: `${preview.mode} completed for ${preview.layer} metadata. Local files were not accessed or deleted.`,
    relatedEntities: preview.affectedItems.map((item) => ({ type: item.type, id: item.id, relation: item.relation ?? item.action, label: item.title ?? item.summary })),
    impactSummary: { severity: preview.severity, affectedCounts: preview.affectedCounts, warnings: preview.warnings, fileRefWarnings: preview.fileRefWarnings },
    confirmation: {
      required: true, confirmedByUser: true, confirmedAt: confirmation.confirmedAt, confirmationId: confirmation.previewHash, previewHash: confirmation.previewHash,
      localFileSafetyAcknowledged: true, metadataOnly: true,
    },
    warnings: [LOCAL_FILE_SAFETY_NOTICE], errors: [], skipped: [], isRecoverable: true, actorId: "local_user", actorLabel: "Local user",
    refreshKeys: ["operationLog.changed", "recycleBin.changed"], schemaVersion: 1, createdAt: now, updatedAt: now, deletedAt: null,
  };
}

function recycleEntryOf(preview: OutputDeletePreview, logId: string, now: string): Row {
  const spec = OUTPUT_LAYER_SPECS[preview.layer];
  const c = preview.affectedCounts;
  return {
    id: newRecordId("recycle-entry"), entityType: spec.recycleType, entityId: preview.id, title: preview.title,
    summary: JSON.stringify({
      layer: preview.layer, affectedCounts: c,
      relationSnapshotSummary: preview.affectedItems.filter((item) => item.relation !== undefined).map((item) => ({ type: item.type, id: item.id, relation: item.relation, action: item.action })),
      fileRefMetadataSummary: { count: c.fileRefs, metadataOnly: true },
      manuscriptMetadataSummary: { bindings: c.manuscriptBindings, manuscripts: c.manuscripts, candidates: c.manuscriptCandidates, attachments: c.attachments },
      structuredSummaryExists: c.structuredSummaries > 0, localFileSafetyNotice: LOCAL_FILE_SAFETY_NOTICE,
    }),
    module: spec.module, entityDeletedAt: now, deletedBy: "user", operationLogId: logId, canRestore: true,
    knownImpactSummary: { severity: preview.severity, affectedCounts: c }, restoreStatus: "not_started", refreshKeys: ["operationLog.changed", "recycleBin.changed"],
    schemaVersion: 1, createdAt: now, updatedAt: now, deletedAt: null, revision: 0,
  };
}

/** Deletes after a matching confirmation; nothing is written before every check has passed. */
export async function softDeleteOutputEntity(
  layer: OutputLayer, id: string, confirmation: OutputDeleteConfirmation | undefined, ports: SoftDeletePorts = defaultSoftDeletePorts,
): Promise<OutputSoftDeleteResult> {
  if (!confirmation || !confirmationIsComplete(confirmation, layer, id)) throw new Error("A complete user deletion confirmation object is required.");
  const preview = await buildOutputDeletePreview(layer, id, ports);
  if (!preview.canDelete) throw new Error(preview.warnings.join(" ") || "Output delete operation is blocked.");
  if (preview.previewHash !== confirmation.previewHash) throw new Error("Output delete impact preview is stale; generate and confirm a new preview.");
  const decision = await resolveMountedManuscriptLifecycleDecision(ports.readers, { ownerType: layer, ownerId: id, manuscriptChannel: "primary" });
  if (!decision.canWrite) throw new Error(`OUTPUT_MANUSCRIPT_LIFECYCLE_DELETE_DENIED: ${decision.reasonCode ?? "UNKNOWN"}`);
  if (!decision.entity) throw new Error(`OUTPUT_MANUSCRIPT_OWNER_NOT_WRITABLE: ${decision.reasonCode ?? "UNKNOWN"}.`);
  if (!(await closeOwnerCleanSessions(ports.sessions, layer, id, "primary"))) throw new Error("OUTPUT_MANUSCRIPT_SESSION_DIRTY");
  const now = ports.now();
  const operationLog = operationLogOf(preview, confirmation, now);
  const recycleEntry = recycleEntryOf(preview, String(operationLog.id), now);
  const committed = await ports.commit({ mode: "softDelete", layer, ownerId: id, occurredAt: now, operationLog, recycleEntry });
  if (!committed.durableReadbackConfirmed || !committed.ownerDeletedAt) throw new Error("OUTPUT_DELETE_AUTHORITATIVE_READBACK_FAILED");
  const warnings = [LOCAL_FILE_SAFETY_NOTICE];
  try {
    await ports.sessions.transitionToReadOnlySessions(
      (session) => session.logicalIdentity.ownerType === layer && session.logicalIdentity.ownerId === id && session.logicalIdentity.channel === "primary",
      "OUTPUT_MANUSCRIPT_OWNER_DELETED",
    );
  } catch {
    warnings.push("Deletion was committed, but mounted session projection cleanup needs retry.");
  }
  const spec = OUTPUT_LAYER_SPECS[layer];
  try {
    ports.publish({
      id: `output-lifecycle-softDelete-${layer}-${id}-${Date.parse(now) || Date.now()}`,
      keys: [spec.refreshKey, "fileRef.changed", "recycleBin.changed", "operationLog.changed"],
      affectedEntities: [{ type: layer, id, relation: "deleted" }],
      affectedScopes: [{ module: spec.module, reason: "Outputs softDelete authoritative readback completed." }],
      source: "service.write", operation: "output.lifecycle.softDelete", reason: "Mounted Outputs lifecycle mutation committed and was read back authoritatively.",
      writeFeedbackStatus: warnings.length > 1 ? "partial" : "success", warnings: [...warnings], errors: [], skipped: [], createdAt: now,
    });
  } catch {
    warnings.push("Deletion was committed, but lifecycle refresh publication needs retry.");
  }
  return {
    ok: true, status: warnings.length > 1 ? "partial" : "success", operation: "softDelete", layer, id, title: preview.title,
    operationLogId: committed.operationLogId, recycleBinId: committed.recycleEntryId,
    refreshHints: { refreshLists: true, refreshDetail: true, refreshChains: true, refreshRelations: true, refreshFileRefs: true, refreshRecycleBin: true },
    warnings, skipped: [],
  };
}

