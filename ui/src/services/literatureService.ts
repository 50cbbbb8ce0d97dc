// Literature entries: create (with both manuscripts provisioned), update with merge and
// compare-and-set, archive and restore, delete with its audit companions, queries, and the
// operation-bound create and update used when an AI standard result is applied.
import { nowIso } from "../data/clock";
import { RecordWrites } from "../data/collections/recordWrites";
import { isBlank, trimWhiteSpace } from "../data/paths/text";
import { errorText, normalizeWriteFeedback, type WriteFeedback } from "../data/writeFeedback";
import { LITERATURE_CHANNELS, type LiteratureChannel } from "../manuscript/literature/literatureCodec";
import type { LiteratureProvisioningResult } from "./literatureManuscriptService";
import {
  boundUpdatedAt,
  checkOperationBinding,
  LiteratureOperationConflictError,
  operationLiteratureId,
  recordMatchesBinding,
  type LiteratureOperationBinding,
} from "./literatureOperationBinding";
import { authorNames, isLiveRecord, textOf } from "./literatureRecords";
import { queueOperationLog } from "./operationLogService";
import { queueRecycleEntry } from "./recycleBinService";
import type { Row } from "../data/row";

export type LiteratureRecord = Row & { id: string; createdAt: string; updatedAt: string };

export interface LiteratureStore {
  list(): Promise<LiteratureRecord[]>;
  /** The live entries whose field holds one of the values, in the whole list's order. */
  listMatching(field: string, values: readonly string[]): Promise<LiteratureRecord[]>;
  getById(id: string): Promise<LiteratureRecord | undefined>;
  create(record: Row): Promise<LiteratureRecord>;
  createIfAbsent?(record: Row, options: { id: string; createdAt?: string }): Promise<{ created: boolean; entity: LiteratureRecord }>;
  updateWithExpectedUpdatedAt?(id: string, patch: Row, options: { expectedUpdatedAt?: string; nextUpdatedAt?: string }): Promise<LiteratureRecord | undefined>;
  update(id: string, patch: Row): Promise<LiteratureRecord | undefined>;
}

export interface LiteratureServicePorts {
  literatures: LiteratureStore;
  /** Live planning projects. */
  projects(): Promise<Row[]>;
  provision(literatureId: string): Promise<LiteratureProvisioningResult>;
  lifecycleDecision(literatureId: string, channel: LiteratureChannel): Promise<{ canWrite: boolean; reasonCode?: string }>;
  /** Closes the entry's clean manuscript sessions; false when one holds unsaved edits. */
  closeCleanSessions(literatureId: string): Promise<boolean>;
  /** Stores the writes of one action together, or none of them. */
  applyWrites(writes: RecordWrites): Promise<unknown>;
  publish(feedback: WriteFeedback): WriteFeedback;
  now?: () => string;
}

export const LITERATURE_REFRESH_KEYS = ["literature.changed", "fileRef.changed", "reviewContext.changed", "aiContext.changed"];
const UPDATE_SCOPES = [
  { module: "literature", reason: "Literature metadata changed." }, { module: "review", reason: "Review context may include this literature." },
  { module: "ai", reason: "AI literature context may change." },
];
const FORBIDDEN_UNDER_BINDING = ["primaryProjectId", "aiMetadata", "source"];
const NEVER_PATCHED = ["id", "createdAt", "updatedAt", "deletedAt"];

export interface LiteratureCreateAnswer {
  status: "success" | "skipped" | "partial" | "error";
  literature?: LiteratureRecord;
  literatureId?: string;
  provisioning?: LiteratureProvisioningResult;
  completedSteps: string[];
  failedStep: string | null;
  retryable: boolean;
  warnings: string[];
  errors: { code: string; message: string }[];
}

export interface LiteratureFilter {
  archiveStatus?: string;
  includeArchived?: boolean;
  readingStatus?: string;
  importance?: string;
  primaryProjectId?: string;
  yearFrom?: number;
  yearTo?: number;
  publicationType?: string;
  source?: string;
  tags?: string[];
  tag?: string;
  keyword?: string;
}

const newestFirst = <T extends Row>(rows: T[]): T[] =>
  [...rows].sort((a, b) => textOf(b.updatedAt).localeCompare(textOf(a.updatedAt)) || textOf(b.createdAt).localeCompare(textOf(a.createdAt)));

/** Entries that pass the filter, newest first; the keyword is plain text, matched without case. */
export function filterLiteratures<T extends Row>(rows: readonly T[], filter: LiteratureFilter = {}): T[] {
  const keyword = trimWhiteSpace(filter.keyword ?? "").toLowerCase();
  const tags = [...(filter.tags ?? []), ...(filter.tag ? [filter.tag] : [])].filter((tag) => tag !== "");
  const archived = (row: Row) => row.isArchived === true;
  const archiveFits = (row: Row): boolean =>
    filter.archiveStatus === "archived" ? archived(row) : filter.archiveStatus === "all" ? true : filter.archiveStatus === "active" ? !archived(row) : !!filter.includeArchived || !archived(row);
  const list = (value: unknown): string[] => (Array.isArray(value) ? value.map(textOf) : []);
  const year = (row: Row): number | undefined => (typeof row.year === "number" ? row.year : undefined);
  const haystack = (row: Row): string[] => [textOf(row.title), ...authorNames(row), textOf(row.abstract), textOf(row.venue), textOf(row.doi), ...list(row.keywords)];
  return newestFirst(rows.filter((row) =>
    archiveFits(row)
    && (!filter.readingStatus || row.readingStatus === filter.readingStatus)
    && (!filter.importance || row.importance === filter.importance)
    && (!filter.primaryProjectId || row.primaryProjectId === filter.primaryProjectId)
    && (filter.yearFrom === undefined || (year(row) ?? 0) >= filter.yearFrom)
    && (filter.yearTo === undefined || year(row) === undefined || year(row)! <= filter.yearTo)
    && (!filter.publicationType || row.publicationType === filter.publicationType)
    && (!filter.source || row.source === filter.source || (Array.isArray(row.externalIds) && (row.externalIds as Row[]).some((entry) => entry?.source === filter.source)))
    && (tags.length === 0 || list(row.tags).some((tag) => tags.includes(tag)))
    && (keyword === "" || haystack(row).some((text) => text.toLowerCase().includes(keyword)))));
}

const provisioningErrors = (result: LiteratureProvisioningResult | undefined) => result?.errors ?? [];

export function createLiteratureService(ports: LiteratureServicePorts) {
  const store = ports.literatures;
  const now = ports.now ?? nowIso;

  async function checkProject(projectId: unknown): Promise<void> {
    if (projectId === undefined || projectId === null) return;
    if (isBlank(projectId)) throw new Error("Literature Project assignment cannot be empty.");
    const id = trimWhiteSpace(String(projectId));
    if (!(await ports.projects()).some((project) => project.id === id && isLiveRecord(project))) throw new Error(`Project not found: ${id}.`);
  }

  function publishCreate(answer: LiteratureCreateAnswer): void {
    const id = answer.literatureId;
    ports.publish(normalizeWriteFeedback({
      status: answer.status, operation: "literature.createLiterature", data: answer.literature,
      affectedEntities: id ? [{ type: "literature", id, relation: "created" }] : [],
      affectedScopes: [{ module: "literature", ...(id ? { literatureId: id } : {}), reason: "Literature was created." }],
      refreshKeys: LITERATURE_REFRESH_KEYS, warnings: answer.warnings,
      errors: answer.status === "error" ? answer.errors.map((error) => `${error.code}: ${error.message}`) : [],
      messages: answer.status === "partial" ? answer.errors.map((error) => ({ severity: "warning" as const, message: `${error.code}: ${error.message}`, code: error.code })) : [],
    }));
  }

  async function provisionAnswer(literature: LiteratureRecord, replayed: boolean): Promise<LiteratureCreateAnswer> {
    let provisioning: LiteratureProvisioningResult;
    try {
      provisioning = await ports.provision(literature.id);
    } catch (error) {
      provisioning = { status: "error", retryable: true, failedStep: "provisioning", errors: [{ code: "PROVISIONING_UNEXPECTED", message: errorText(error) }] };
    }
    const failed = provisioning.status === "error" || provisioning.status === "partial";
    return {
      status: failed ? "partial" : provisioning.status === "skipped" || replayed ? "skipped" : "success",
      literature, literatureId: literature.id, provisioning,
      completedSteps: ["literature", ...(provisioning.completedSteps ?? [])], failedStep: failed ? provisioning.failedStep ?? "provisioning" : null,
      retryable: failed ? provisioning.retryable ?? true : false, warnings: provisioning.warnings ?? [], errors: provisioningErrors(provisioning),
    };
  }

  function newRecord(input: Row): Row {
    const record: Row = { ...input };
    for (const field of NEVER_PATCHED) delete record[field];
    return {
      authors: [], keywords: [], tags: [], externalIds: [], customFields: [], readingStatus: "unread", isArchived: false, archivedAt: null,
      source: "user", primaryProjectId: null, ...record, schemaVersion: 2,
    };
  }

  async function createWithOperation(input: Row, rawBinding: unknown): Promise<LiteratureCreateAnswer> {
    const binding = checkOperationBinding(rawBinding, "CREATE");
    const id = operationLiteratureId(binding);
    if (!store.createIfAbsent) throw new LiteratureOperationConflictError("LITERATURE_CREATE_ATOMIC_OWNER_UNAVAILABLE", "The canonical Literature repository lacks atomic create-if-absent.");
    const record = newRecord({
      ...input, primaryProjectId: null, source: "ai",
      aiMetadata: { generatedByAi: true, generatedAt: binding.occurredAt, userConfirmed: true, confirmedAt: binding.occurredAt, standardResultOperation: { ...binding } },
    });
    const { created, entity } = await store.createIfAbsent(record, { id });
    if (!created && !recordMatchesBinding(entity, binding)) throw new LiteratureOperationConflictError("LITERATURE_CREATE_OPERATION_CONFLICT", "A Literature record with this Result identity was created by another operation.");
    const answer = await provisionAnswer(entity, !created);
    publishCreate(answer);
    return answer;
  }

  async function createLiterature(input: Row, binding?: unknown): Promise<LiteratureCreateAnswer> {
    if (binding !== undefined && binding !== null) return createWithOperation(input, binding);
    try {
      await checkProject(input.primaryProjectId);
    } catch (error) {
      const answer: LiteratureCreateAnswer = {
        status: "error", completedSteps: [], failedStep: "project-validation", retryable: false, warnings: [], errors: [{ code: "LITERATURE_PROJECT_INVALID", message: errorText(error) }],
      };
      publishCreate(answer);
      return answer;
    }
    const created = await store.create(newRecord(input));
    const answer = await provisionAnswer(created, false);
    publishCreate(answer);
    return answer;
  }

  function publishUpdate(record: LiteratureRecord, operation = "literature.updateLiterature"): void {
    ports.publish(normalizeWriteFeedback({
      status: "success", operation, data: record, affectedEntities: [{ type: "literature", id: record.id, relation: "updated" }],
      affectedScopes: UPDATE_SCOPES.map((scope) => ({ ...scope, literatureId: record.id })), refreshKeys: LITERATURE_REFRESH_KEYS,
    }));
  }

  const cleanPatch = (patch: Row): Row => Object.fromEntries(Object.entries(patch).filter(([key]) => !NEVER_PATCHED.includes(key)));

  async function updateWithOperation(id: string, patch: Row, expectedUpdatedAt: unknown, rawBinding: unknown): Promise<LiteratureRecord | undefined> {
    const binding = checkOperationBinding(rawBinding, "UPDATE");
    if (FORBIDDEN_UNDER_BINDING.some((field) => field in patch)) {
      throw new LiteratureOperationConflictError("LITERATURE_UPDATE_DOMAIN_AUTHORITY_FORGED", "A Standard Result cannot control Literature Project or operation metadata authority.");
    }
    const stored = await store.getById(id);
    if (!stored) return skippedUpdate(id);
    if (recordMatchesBinding(stored, binding)) return stored;
    if (typeof expectedUpdatedAt !== "string" || isBlank(expectedUpdatedAt) || expectedUpdatedAt.length > 80) {
      throw new LiteratureOperationConflictError("LITERATURE_UPDATE_EXPECTED_TOKEN_INVALID", "Literature UPDATE requires one exact reviewed updatedAt token.");
    }
    const nextUpdatedAt = boundUpdatedAt(binding, expectedUpdatedAt);
    const applied = await compareAndSet(id, {
      ...cleanPatch(patch), aiMetadata: { ...((stored.aiMetadata as Row) ?? {}), standardResultOperation: { ...binding, appliedUpdatedAt: nextUpdatedAt } },
    }, expectedUpdatedAt, nextUpdatedAt);
    if (!applied) throw new LiteratureOperationConflictError("LITERATURE_UPDATE_STALE_CONFLICT", "The canonical Literature changed after review; re-review is required.");
    const back = await store.getById(id);
    if (!recordMatchesBinding(back, binding)) throw new LiteratureOperationConflictError("LITERATURE_UPDATE_OPERATION_READBACK_MISMATCH", "The updated Literature does not carry the applied Result binding.");
    publishUpdate(back!);
    return back;
  }

  async function compareAndSet(id: string, patch: Row, expectedUpdatedAt: string, nextUpdatedAt?: string): Promise<LiteratureRecord | undefined> {
    if (!store.updateWithExpectedUpdatedAt) throw new Error("The canonical Literature repository lacks its bounded atomic update guard.");
    return store.updateWithExpectedUpdatedAt(id, patch, { expectedUpdatedAt, ...(nextUpdatedAt ? { nextUpdatedAt } : {}) });
  }

  function skippedUpdate(id: string): undefined {
    ports.publish(normalizeWriteFeedback({
      status: "skipped", operation: "literature.updateLiterature", skipped: ["literature_not_found"],
      messages: [{ severity: "warning", message: `Literature not found: ${id}`, code: "literature_not_found" }],
    }));
    return undefined;
  }

  async function updateLiterature(id: string, patch: Row, options: { expectedUpdatedAt?: string; operation?: unknown } = {}): Promise<LiteratureRecord | undefined> {
    if (options.operation !== undefined && options.operation !== null) return updateWithOperation(id, patch, options.expectedUpdatedAt, options.operation);
    const stored = await store.getById(id);
    if (!stored) return skippedUpdate(id);
    const clean = cleanPatch(patch);
    if ("primaryProjectId" in clean && clean.primaryProjectId !== stored.primaryProjectId) await checkProject(clean.primaryProjectId);
    const updated = options.expectedUpdatedAt !== undefined ? await compareAndSet(id, clean, options.expectedUpdatedAt) : await store.update(id, clean);
    if (!updated) return undefined;
    const back = (await store.getById(id)) ?? updated;
    publishUpdate(back);
    return back;
  }

  async function deleteLiterature(id: string): Promise<WriteFeedback> {
    const operation = "literature.deleteLiterature";
    const stored = await store.getById(id);
    if (!stored) {
      return ports.publish(normalizeWriteFeedback({ status: "skipped", operation, skipped: ["literature_not_found"], messages: [{ severity: "warning", message: `Literature not found: ${id}`, code: "literature_not_found" }] }));
    }
    for (const channel of LITERATURE_CHANNELS) {
      const decision = await ports.lifecycleDecision(id, channel);
      if (!decision.canWrite) throw new Error(`LITERATURE_MANUSCRIPT_LIFECYCLE_DELETE_DENIED: ${channel} ${decision.reasonCode ?? "UNKNOWN"}`);
    }
    if (!(await ports.closeCleanSessions(id))) throw new Error("LITERATURE_MANUSCRIPT_SESSION_DIRTY: A Literature manuscript has unsaved edits; save or discard them first.");
    const title = textOf(stored.title) || id;
    const refreshKeys = [...LITERATURE_REFRESH_KEYS, "literatureLink.changed", "operationLog.changed", "recycleBin.changed"];
    const notes = ["The literature record is moved to the recycle area.", "Literature links are not cascade-deleted.", "Local PDF or file paths are not read, uploaded, moved, or deleted."];
    const summary = `${title} moved to the literature recycle area.`;
    const deletedAt = now();
    // The delete, its log and its recycle entry: all three stored, or none.
    const writes = new RecordWrites();
    writes.softDelete("literatures", id);
    const log = queueOperationLog(writes, {
      operationType: "delete", source: "user", module: "literature", status: "success", riskLevel: "high", target: { entityType: "literature", entityId: id, title },
      summary, impactSummary: notes, confirmation: { required: true, confirmedByUser: true, confirmedAt: deletedAt }, isRecoverable: true, refreshKeys,
      feedback: { status: "success", warnings: notes },
    });
    queueRecycleEntry(writes, {
      entityType: "literature", entityId: id, title, summary, module: "literature", entityDeletedAt: deletedAt, deletedBy: "user",
      operationLogId: log.id, canRestore: true, knownImpactSummary: notes, refreshKeys,
    });
    await ports.applyWrites(writes);
    return ports.publish(normalizeWriteFeedback({
      status: "success", operation, data: true, affectedEntities: [{ type: "literature", id, relation: "deleted" }],
      affectedScopes: [{ module: "literature", literatureId: id, reason: "Literature moved to the recycle area." }], refreshKeys,
      messages: notes.map((message) => ({ severity: "info" as const, message })),
    }));
  }

  async function setArchived(id: string, archived: boolean): Promise<LiteratureRecord | undefined> {
    const stored = await store.getById(id);
    if (!stored) return skippedUpdate(id);
    const updated = await store.update(id, { isArchived: archived, archivedAt: archived ? now() : null });
    if (!updated) return undefined;
    const back = (await store.getById(id)) ?? updated;
    publishUpdate(back);
    return back;
  }

  return {
    createLiterature,
    createLiteratureWithOperation: (input: Row, binding: unknown) => createWithOperation(input, binding),
    updateLiterature,
    updateLiteratureWithExpectedUpdatedAtAndOperation: (id: string, patch: Row, expectedUpdatedAt: string, binding: unknown) => updateWithOperation(id, patch, expectedUpdatedAt, binding),
    archiveLiterature: (id: string) => setArchived(id, true),
    restoreLiterature: (id: string) => setArchived(id, false),
    deleteLiterature,
    // One project's entries are read alone: a page that lists them reads just those.
    queryLiteratures: async (filter: LiteratureFilter = {}) =>
      filterLiteratures(await (filter.primaryProjectId ? store.listMatching("primaryProjectId", [filter.primaryProjectId]) : store.list()), filter),
    getLiteratureById: (id: string) => store.getById(id),
    getLiteratureByStandardResultOperation: async (request: { operation: unknown; entityId?: string }) => {
      const binding = checkOperationBinding(request.operation, ((request.operation as Row | undefined)?.action as "CREATE" | "UPDATE") ?? "CREATE");
      const record = await store.getById(request.entityId ?? operationLiteratureId(binding));
      return recordMatchesBinding(record, binding) ? record : undefined;
    },
  };
}

export type LiteratureRecordService = ReturnType<typeof createLiteratureService>;
export type { LiteratureOperationBinding };
