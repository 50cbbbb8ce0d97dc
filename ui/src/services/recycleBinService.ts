// The recycle bin: the entries written beside soft deletes, the list of recently deleted entities,
// restore and permanent delete. Only metadata moves; files on disk are never touched.
import { nowIso } from "../data/clock";
import type { CollectionName } from "../data/collections/descriptors";
import { collectionRepository, type EntityRecord } from "../data/collections/repository";
import { RecordWrites } from "../data/collections/recordWrites";
import { newId } from "../data/ids";
import { errorText, normalizeWriteFeedback, skippedFeedback, withFeedbackWarning, type WriteFeedback } from "../data/writeFeedback";
import type { OperationLogInput } from "./operationLogService";
import type { Row } from "../data/row";

export const RECYCLE_BIN_CHANGED = "recycleBin.changed";

export interface RecycleEntityKind {
  module: string;
  refreshKeys: readonly string[];
  titleFields: readonly string[];
  collection: CollectionName;
}

export const RECYCLE_ENTITY_TABLE: Readonly<Record<string, RecycleEntityKind>> = {
  experiment: { module: "experiment", refreshKeys: ["experiment.changed"], titleFields: ["title", "experimentName"], collection: "experiments" },
  experimentRun: { module: "experiment", refreshKeys: ["experimentRun.changed", "experiment.changed"], titleFields: ["title", "runLabel"], collection: "experimentRuns" },
  resultMetric: { module: "experiment", refreshKeys: ["resultMetric.changed", "experiment.changed"], titleFields: ["name", "title"], collection: "resultMetrics" },
  fileRef: { module: "experiment", refreshKeys: ["fileRef.changed", "experiment.changed"], titleFields: ["title", "path"], collection: "fileRefs" },
  literature: { module: "literature", refreshKeys: ["literature.changed"], titleFields: ["title"], collection: "literatures" },
  literatureLink: { module: "literature", refreshKeys: ["literatureLink.changed", "literature.changed"], titleFields: ["description", "targetType", "targetId"], collection: "literatureLinks" },
  resultItem: { module: "outputConversion", refreshKeys: ["output.resultItem.changed"], titleFields: ["title"], collection: "resultItems" },
  finding: { module: "outputConversion", refreshKeys: ["output.finding.changed"], titleFields: ["title"], collection: "findings" },
  outputCandidate: { module: "outputConversion", refreshKeys: ["output.candidate.changed"], titleFields: ["title"], collection: "outputCandidates" },
  outputGap: { module: "outputConversion", refreshKeys: ["output.gap.changed"], titleFields: ["title"], collection: "outputGaps" },
  output: { module: "output", refreshKeys: ["output.researchOutput.changed"], titleFields: ["outputName", "title"], collection: "outputs" },
};

/** The five output layers: listed here, but restored and deleted only through their own delete-safety flow. */
export const OUTPUT_LAYER_TYPES: ReadonlySet<string> = new Set(["resultItem", "finding", "outputCandidate", "outputGap", "output"]);

export interface DeletedEntitySummary {
  recycleEntryId?: string;
  entityType: string;
  entityId: string;
  title: string;
  summary: string;
  module: string;
  deletedAt: string;
  deletedBy?: string;
  operationLogId?: string;
  canRestore: boolean;
  cannotRestoreReason?: string;
  knownImpactSummary: string[];
  restoreStatus: string;
  refreshKeys: string[];
}

export interface RecycleFilter {
  entityType?: string;
  entityId?: string;
  module?: string;
  canRestore?: boolean;
  from?: string;
  to?: string;
  limit?: number;
}

const firstText = (record: Row, fields: readonly string[]): string | undefined =>
  fields.map((field) => record[field]).find((value): value is string => typeof value === "string" && value.trim() !== "");

export function titleOfEntity(entityType: string, record: Row): string {
  return firstText(record, RECYCLE_ENTITY_TABLE[entityType]?.titleFields ?? ["title"]) ?? String(record.id ?? "");
}

export const summaryOfEntity = (record: Row): string => firstText(record, ["summary", "description", "conclusion", "resultSummary"]) ?? "";

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : typeof value === "string" && value ? [value] : []);

/** The summary of a soft-deleted record that has no recycle entry: restorable. */
export function createDeletedEntitySummary(entityType: string, record: Row): DeletedEntitySummary {
  const kind = RECYCLE_ENTITY_TABLE[entityType];
  return {
    entityType, entityId: String(record.id ?? ""), title: titleOfEntity(entityType, record), summary: summaryOfEntity(record), module: kind?.module ?? "global",
    deletedAt: String(record.deletedAt ?? ""), canRestore: true, knownImpactSummary: [], restoreStatus: "not_started",
    refreshKeys: [...(kind?.refreshKeys ?? []), RECYCLE_BIN_CHANGED],
  };
}

const entryDeletedAt = (entry: Row): string => String(entry.entityDeletedAt ?? entry.createdAt ?? "");

export function summaryOfEntry(entry: Row): DeletedEntitySummary {
  const summary: DeletedEntitySummary = {
    recycleEntryId: String(entry.id), entityType: String(entry.entityType ?? ""), entityId: String(entry.entityId ?? ""), title: String(entry.title ?? entry.entityId ?? ""),
    summary: String(entry.summary ?? ""), module: String(entry.module ?? ""), deletedAt: entryDeletedAt(entry), canRestore: entry.canRestore === true,
    knownImpactSummary: texts(entry.knownImpactSummary), restoreStatus: String(entry.restoreStatus ?? "not_started"), refreshKeys: texts(entry.refreshKeys),
  };
  if (typeof entry.deletedBy === "string") summary.deletedBy = entry.deletedBy;
  if (typeof entry.operationLogId === "string") summary.operationLogId = entry.operationLogId;
  if (typeof entry.cannotRestoreReason === "string" && entry.cannotRestoreReason) summary.cannotRestoreReason = entry.cannotRestoreReason;
  return summary;
}

function passes(summary: DeletedEntitySummary, filter: RecycleFilter): boolean {
  return (
    (!filter.entityType || summary.entityType === filter.entityType) && (!filter.entityId || summary.entityId === filter.entityId) &&
    (!filter.module || summary.module === filter.module) && (filter.canRestore === undefined || summary.canRestore === filter.canRestore) &&
    (!filter.from || summary.deletedAt >= filter.from) && (!filter.to || summary.deletedAt <= filter.to)
  );
}

const newestFirst = (a: DeletedEntitySummary, b: DeletedEntitySummary): number => b.deletedAt.localeCompare(a.deletedAt);

/**
 * The recycle entries (newest deletion of each entity) and every soft-deleted record of the table's
 * types that has no entry, newest first, cut to the limit.
 */
export function mergeRecentlyDeleted(entries: readonly Row[], deletedByType: Readonly<Record<string, readonly Row[]>>, filter: RecycleFilter = {}): DeletedEntitySummary[] {
  const seen = new Set<string>();
  const fromEntries = entries.map(summaryOfEntry).filter((summary) => passes(summary, filter)).sort(newestFirst).filter((summary) => {
    const key = `${summary.entityType}\u0000${summary.entityId}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  const withEntry = new Set(entries.map((entry) => `${entry.entityType}\u0000${entry.entityId}`));
  const orphans = Object.entries(deletedByType).flatMap(([type, records]) =>
    records.filter((record) => !withEntry.has(`${type}\u0000${record.id}`)).map((record) => createDeletedEntitySummary(type, record)).filter((summary) => passes(summary, filter)),
  );
  const merged = [...fromEntries, ...orphans].sort(newestFirst);
  return filter.limit !== undefined && filter.limit >= 0 ? merged.slice(0, filter.limit) : merged;
}

export interface RecycleEntryInput extends Row {
  entityType: string;
  entityId: string;
  title: string;
  summary?: string;
  module?: string;
  entityDeletedAt?: string;
  deletedBy?: string;
  operationLogId?: string;
  canRestore?: boolean;
  cannotRestoreReason?: string;
  knownImpactSummary?: string[];
  restoreStatus?: string;
  refreshKeys?: string[];
}

/** A complete entry with its defaults; nothing is stored. */
export function createRecycleEntry(input: RecycleEntryInput): Row {
  return {
    ...input,
    id: typeof input.id === "string" ? input.id : newId("recycle-entry"),
    summary: input.summary ?? "",
    module: input.module ?? RECYCLE_ENTITY_TABLE[input.entityType]?.module ?? "global",
    entityDeletedAt: input.entityDeletedAt ?? nowIso(),
    deletedBy: input.deletedBy ?? "user",
    canRestore: input.canRestore ?? true,
    knownImpactSummary: input.knownImpactSummary ?? [],
    restoreStatus: input.restoreStatus ?? "not_started",
    refreshKeys: [...new Set([...(input.refreshKeys ?? []), RECYCLE_BIN_CHANGED])],
    revision: typeof input.revision === "number" ? input.revision : 0,
    schemaVersion: 1,
  };
}

/** Adds an entry to the writes of the delete it records, so both are stored or neither; answers it as it will be stored. */
export function queueRecycleEntry(writes: RecordWrites, input: RecycleEntryInput): EntityRecord {
  const { id, ...rest } = createRecycleEntry(input) as Row & { id: string };
  return writes.create("recycleEntries", rest, { id });
}

export interface RestoreRequest {
  entityType: string;
  entityId: string;
  recycleEntryId?: string;
  confirmedByUser?: boolean;
}

/** What restore and permanent delete need of the rest of the window; replaced in tests. */
export interface RecycleBinPorts {
  entries: Pick<ReturnType<typeof collectionRepository>, "list" | "getById" | "create" | "update">;
  collection: (entityType: string) => Pick<ReturnType<typeof collectionRepository>, "getById" | "getDeletedById" | "listDeleted" | "restore" | "hardDelete">;
  /** Throws when the entity may not be written (a deleted run's metric, a run owner's file reference). */
  assertWritable: (entityType: string, record: Row) => Promise<void>;
  /** Experiments and runs: the lifecycle client's restore; its reply may name the log it wrote. */
  lifecycleRestore: (entityType: string, entityId: string) => Promise<{ restored: boolean; operationLogId?: string; warnings: string[] }>;
  /** Experiments and runs: the hard-delete preflight and its token, through the lifecycle client. */
  lifecycleHardDelete: (entityType: string, entityId: string) => Promise<boolean>;
  /** Output layers: the restore commit with its log; answers whether it committed. */
  /** Other types: the type's own restore, else the collection's. */
  restore: (entityType: string, entityId: string) => Promise<Row | undefined>;
  hardDelete: (entityType: string, entityId: string) => Promise<boolean>;
  createLog: (entry: OperationLogInput) => Promise<unknown>;
  publish: (feedback: WriteFeedback) => WriteFeedback;
}

const RESTORE = "recycleBin.restore";
const PERMANENT = "recycleBin.permanentlyDelete";

const skip = (operation: string, code: string, message: string): WriteFeedback =>
  skippedFeedback({ operation, skipped: [code], messages: [{ severity: "warning", message, code }] });

const ALREADY_RESTORED = "Entity has already been restored.";

export function createRecycleBinService(ports: RecycleBinPorts) {
  const entryOf = async (id: string) => (await ports.entries.getById(id)) as Row | undefined;

  async function latestEntryFor(entityType: string, entityId: string): Promise<Row | undefined> {
    const matching = (await ports.entries.list()).filter((entry) => entry.entityType === entityType && entry.entityId === entityId);
    return matching.sort((a, b) => entryDeletedAt(b).localeCompare(entryDeletedAt(a)))[0];
  }

  async function listRecentlyDeleted(filter: RecycleFilter = {}): Promise<DeletedEntitySummary[]> {
    const types = Object.keys(RECYCLE_ENTITY_TABLE).filter((type) => !filter.entityType || type === filter.entityType);
    const [entries, ...deleted] = await Promise.all([ports.entries.list(), ...types.map((type) => ports.collection(type).listDeleted())]);
    return mergeRecentlyDeleted(entries, Object.fromEntries(types.map((type, index) => [type, deleted[index] ?? []])), filter);
  }

  /** The checks both actions share; a skipped result, or the deleted record and its entry. */
  async function admit(operation: string, request: RestoreRequest, texts: { confirm: string; output: string; unsupported: string }) {
    // Both actions answer the same codes; only the texts name the action.
    if (request.confirmedByUser !== true) return { refused: skip(operation, "restore_requires_user_confirmation", texts.confirm) };
    if (!RECYCLE_ENTITY_TABLE[request.entityType]) return { refused: skip(operation, "restore_entity_type_unsupported", texts.unsupported) };
    // The output layers come back only through their own delete-safety flow, never from here.
    if (OUTPUT_LAYER_TYPES.has(request.entityType)) return { refused: skip(operation, "output_delete_safety_confirmation_required", texts.output) };
    let entry: Row | undefined;
    if (request.recycleEntryId) {
      entry = await entryOf(request.recycleEntryId);
      if (!entry || entry.entityType !== request.entityType || entry.entityId !== request.entityId || (operation === RESTORE && entry.canRestore !== true)) {
        return { refused: skip(operation, "recycle_entry_identity_or_state_mismatch", "The selected recycle entry no longer authorizes this exact restore target.") };
      }
    }
    const record = await ports.collection(request.entityType).getDeletedById(request.entityId);
    if (!record) return { refused: skip(operation, "deleted_entity_not_found", "Entity does not exist or is not currently deleted.") };
    return { record: record as Row, entry };
  }

  async function restoreDeletedEntity(request: RestoreRequest): Promise<WriteFeedback> {
    const admitted = await admit(RESTORE, request, {
      confirm: "Restore requires explicit user confirmation.",
      output: "Output five-layer restore requires the VX8-6-C preview-hash confirmation contract.",
      unsupported: "This entity type is not supported by VX1-4 restore.",
    });
    if (admitted.refused) return admitted.refused;
    const { entityType, entityId } = request;
    const kind = RECYCLE_ENTITY_TABLE[entityType]!;
    const title = titleOfEntity(entityType, admitted.record!);
    const entry = admitted.entry ?? (await latestEntryFor(entityType, entityId));
    const summaryText = `${title} restored from recycle bin.`;
    const logInput: OperationLogInput = {
      operationType: "restore", source: "user", module: kind.module, status: "success", riskLevel: "high", target: { entityType, entityId, title },
      summary: summaryText, confirmation: { required: true, confirmedByUser: true, confirmedAt: nowIso() }, isRecoverable: true,
      refreshKeys: [...kind.refreshKeys, RECYCLE_BIN_CHANGED],
    };
    const warnings: { message: string; code: string }[] = [];
    let logged = false;
    try {
      await ports.assertWritable(entityType, admitted.record!);
      if (entityType === "experiment" || entityType === "experimentRun") {
        const reply = await ports.lifecycleRestore(entityType, entityId);
        if (!reply.restored) return skip(RESTORE, "restore_failed", "Restore failed.");
        logged = !!reply.operationLogId;
        for (const warning of reply.warnings) warnings.push({ message: warning, code: "RESTORE_LIFECYCLE_COMPANION_WARNING" });
      } else if (!(await ports.restore(entityType, entityId))) {
        return skip(RESTORE, "restore_failed", "Restore failed.");
      }
    } catch (error) {
      return normalizeWriteFeedback({ status: "error", operation: RESTORE, errors: [errorText(error)], messages: [{ severity: "error", message: errorText(error) }] });
    }
    const back = await ports.collection(entityType).getById(entityId);
    if (!back) {
      return normalizeWriteFeedback({ status: "error", operation: RESTORE, errors: ["RESTORE_AUTHORITATIVE_READBACK_FAILED"], messages: [{ severity: "error", message: "RESTORE_AUTHORITATIVE_READBACK_FAILED", code: "RESTORE_AUTHORITATIVE_READBACK_FAILED" }] });
    }
    let feedback = normalizeWriteFeedback({
      status: "success", operation: RESTORE, data: back, affectedEntities: [{ type: entityType, id: entityId, relation: "restored" }],
      affectedScopes: [{ module: kind.module, reason: "Entity restored from recycle bin." }],
      refreshKeys: [...kind.refreshKeys, RECYCLE_BIN_CHANGED, "operationLog.changed"], messages: [{ severity: "success", message: `${title} restored.` }],
    });
    for (const warning of warnings) feedback = withFeedbackWarning(feedback, warning.message, warning.code);
    if (entry) {
      try {
        await ports.entries.update(String(entry.id), { restoreStatus: "restored", canRestore: false, cannotRestoreReason: ALREADY_RESTORED, revision: Number(entry.revision ?? 0) + 1 });
      } catch {
        feedback = withFeedbackWarning(feedback, "The entity was restored and verified, but its recycle entry status could not be updated.", "RECYCLE_ENTRY_UPDATE_FAILED_AFTER_RESTORE");
      }
    }
    if (!logged) {
      try {
        await ports.createLog({ ...logInput, status: feedback.status });
      } catch {
        feedback = withFeedbackWarning(feedback, "The entity was restored and verified, but the companion operation log could not be recorded.", "OPERATION_LOG_FAILED_AFTER_RESTORE");
      }
    }
    return ports.publish(feedback);
  }

  async function permanentlyDeleteEntity(request: RestoreRequest): Promise<WriteFeedback> {
    const admitted = await admit(PERMANENT, request, {
      confirm: "Permanent delete requires explicit user confirmation.",
      output: "Output five-layer permanent delete requires the VX8-6-C preview-hash confirmation contract.",
      unsupported: "This entity type is not supported by VX1-4 permanent delete.",
    });
    if (admitted.refused) return admitted.refused;
    const { entityType, entityId } = request;
    const kind = RECYCLE_ENTITY_TABLE[entityType]!;
    const title = titleOfEntity(entityType, admitted.record!);
    try {
      await ports.assertWritable(entityType, admitted.record!);
      const deleted = entityType === "experiment" || entityType === "experimentRun" ? await ports.lifecycleHardDelete(entityType, entityId) : await ports.hardDelete(entityType, entityId);
      if (!deleted) return skip(PERMANENT, "permanent_delete_failed", "Permanent delete failed.");
    } catch (error) {
      return normalizeWriteFeedback({ status: "error", operation: PERMANENT, errors: [errorText(error)], messages: [{ severity: "error", message: errorText(error) }] });
    }
    const warning = "Only Marlune structured metadata was deleted. Local files referenced by paths were not touched.";
    let feedback = normalizeWriteFeedback({
      status: "success", operation: PERMANENT, data: { entityType, entityId, state: "permanently_deleted", message: "Entity metadata has been permanently deleted from Marlune." },
      affectedEntities: [{ type: entityType, id: entityId, relation: "permanently_deleted" }], affectedScopes: [{ module: kind.module, reason: "Entity permanently deleted." }],
      refreshKeys: [...kind.refreshKeys, RECYCLE_BIN_CHANGED], messages: [{ severity: "success", message: `${title} permanently deleted from Marlune metadata.` }, { severity: "info", message: warning }],
    });
    const entry = admitted.entry ?? (await latestEntryFor(entityType, entityId));
    if (entry) {
      try {
        // The store keeps a terminal entry only with the action that ended it and its time.
        await ports.entries.update(String(entry.id), {
          restoreStatus: "permanently_deleted", canRestore: false, cannotRestoreReason: "Entity metadata has been permanently deleted from Marlune.", revision: Number(entry.revision ?? 0) + 1,
          terminalLifecycleActionId: newId("recycle-permanent-delete"), terminal_at: nowIso(),
        });
      } catch {
        feedback = withFeedbackWarning(feedback, "The entity was permanently deleted, but its recycle entry status could not be updated.", "RECYCLE_ENTRY_UPDATE_FAILED_AFTER_PERMANENT_DELETE");
      }
    }
    return ports.publish(feedback);
  }

  return {
    createDeletedEntitySummary,
    createRecycleEntry,
    recordRecycleEntry: async (input: RecycleEntryInput): Promise<EntityRecord> => {
      const { id, ...rest } = createRecycleEntry(input) as Row & { id: string };
      const stored = await ports.entries.create(rest, { id });
      return stored;
    },
    getRecycleEntry: entryOf,
    updateRecycleEntry: (id: string, patch: Row) => ports.entries.update(id, patch),
    updateLatestRecycleEntryForEntity: async (entityType: string, entityId: string, patch: Row) => {
      const latest = await latestEntryFor(entityType, entityId);
      return latest ? ports.entries.update(String(latest.id), patch) : undefined;
    },
    listRecycleEntries: async (filter: RecycleFilter = {}) => (await ports.entries.list()).filter((entry) => passes(summaryOfEntry(entry), filter)),
    listRecentlyDeleted,
    getDeletedEntitySummary: async (entityType: string, entityId: string): Promise<DeletedEntitySummary | undefined> =>
      (await listRecentlyDeleted({ entityType, entityId }))[0],
    restoreDeletedEntity,
    permanentlyDeleteEntity,
  };
}

export type RecycleBinService = ReturnType<typeof createRecycleBinService>;


