// The operation log: one record per user-visible business operation, newest first. Writing a log
// never changes the outcome of the write it describes; a failed log becomes a warning on it.
import { nowIso } from "../data/clock";
import type { RecordWrites } from "../data/collections/recordWrites";
import { byNewestCreated, collectionRepository, type EntityRecord } from "../data/collections/repository";
import { newId } from "../data/ids";
import { announceOperationLogRecorded, OPERATION_LOG_CHANGED } from "../data/operationLogs";
import { errorText, withFeedbackWarning, type WriteFeedback } from "../data/writeFeedback";
import type { Row } from "../data/row";

export interface OperationLogTarget {
  entityType: string;
  entityId: string;
  title?: string;
}

export interface OperationLogInput extends Row {
  id?: string;
  operationType: string;
  source?: string;
  module?: string;
  status?: string;
  riskLevel?: string;
  target?: OperationLogTarget;
  summary?: string;
  impactSummary?: unknown;
  confirmation?: Row;
  feedback?: Row;
  isRecoverable?: boolean;
  relatedEntities?: unknown[];
  refreshKeys?: string[];
}

export interface OperationLogFilter {
  module?: string;
  source?: string;
  status?: string;
  riskLevel?: string;
  operationType?: string;
  entityType?: string;
  entityId?: string;
  from?: string;
  to?: string;
  limit?: number;
}

export class OperationLogError extends Error {
  readonly code: string;
  constructor(code: string, detail: string) {
    super(`${code}: ${detail}`);
    this.name = "OperationLogError";
    this.code = code;
  }
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);

/** The impact part of an entry: the preview's summary lines, or the text as it is. */
export function summarizeImpactPreviewForOperationLog(impact: unknown): string[] {
  if (typeof impact === "string") return impact.trim() ? [impact] : [];
  if (Array.isArray(impact)) return texts(impact);
  if (impact && typeof impact === "object") {
    const preview = impact as Row;
    const items = Array.isArray(preview.affectedItems) ? (preview.affectedItems as Row[]) : [];
    return [
      ...(typeof preview.summary === "string" && preview.summary ? [preview.summary] : []),
      ...items.map((item) => [item.title, item.description].filter((part) => typeof part === "string" && part).join(": ")).filter((line) => line !== ""),
      ...texts(preview.warnings),
    ];
  }
  return [];
}

/** The feedback part of an entry. */
export function summarizeFeedbackForOperationLog(feedback: Partial<WriteFeedback> | undefined): Row {
  if (!feedback) return {};
  return {
    status: feedback.status,
    operation: feedback.operation,
    message: feedback.messages?.find((message) => message.severity !== "warning")?.message ?? feedback.messages?.[0]?.message,
    warnings: feedback.warnings ?? [],
    errors: feedback.errors ?? [],
    skipped: feedback.skipped ?? [],
  };
}

/** A complete entry with the defaults filled in; nothing is stored. */
export function createOperationLogEntry(input: OperationLogInput, now: string = nowIso()): Row {
  const feedback = (input.feedback ?? {}) as Row;
  return {
    ...input,
    id: input.id ?? newId("operation-log"),
    relatedEntities: input.relatedEntities ?? [],
    warnings: texts(input.warnings ?? feedback.warnings),
    errors: texts(input.errors ?? feedback.errors),
    skipped: texts(input.skipped ?? feedback.skipped),
    actorId: "local_user",
    actorLabel: "Local user",
    refreshKeys: [...new Set([...(input.refreshKeys ?? []), OPERATION_LOG_CHANGED])],
    schemaVersion: 1,
    createdAt: now,
    updatedAt: now,
    deletedAt: null,
  };
}

const logs = () => collectionRepository("operationLogs");

/** Entries that pass every given member of the filter. */
export function matchesOperationLogFilter(log: Row, filter: OperationLogFilter): boolean {
  const target = (log.target ?? {}) as Row;
  const equal = (value: unknown, wanted: string | undefined) => wanted === undefined || wanted === "" || value === wanted;
  const created = String(log.createdAt ?? "");
  return (
    equal(log.module, filter.module) && equal(log.source, filter.source) && equal(log.status, filter.status) && equal(log.riskLevel, filter.riskLevel) &&
    equal(log.operationType, filter.operationType) && equal(target.entityType, filter.entityType) && equal(target.entityId, filter.entityId) &&
    (!filter.from || created >= filter.from) && (!filter.to || created <= filter.to)
  );
}

const onlyLimited = (filter: OperationLogFilter): boolean =>
  Object.entries(filter).every(([key, value]) => key === "limit" || value === undefined || value === "");

export async function listOperationLogs(filter: OperationLogFilter = {}): Promise<EntityRecord[]> {
  // The newest few of every entry (the log grows by thousands a year) are read alone.
  if (Number.isInteger(filter.limit) && (filter.limit as number) >= 0 && (filter.limit as number) <= 0xffffffff && onlyLimited(filter)) return logs().listNewest(filter.limit as number);
  const matching = (await logs().list()).filter((log) => matchesOperationLogFilter(log, filter)).sort(byNewestCreated);
  return filter.limit !== undefined && filter.limit >= 0 ? matching.slice(0, filter.limit) : matching;
}

export const getOperationLog = (id: string): Promise<EntityRecord | undefined> => logs().getById(id);

/** An entry's fields with its identity and creation stamp apart, as a create takes them. */
function entryToCreate(input: OperationLogInput): { fields: Row; options: { id: string; createdAt: string } } {
  const { id, createdAt, ...fields } = createOperationLogEntry(input) as Row & { id: string; createdAt: string };
  return { fields, options: { id, createdAt } };
}

/** Stores an entry and announces it; the stored record is answered. */
export async function createOperationLog(input: OperationLogInput): Promise<EntityRecord> {
  const { fields, options } = entryToCreate(input);
  const stored = await logs().create(fields, options);
  announceOperationLogRecorded();
  return stored;
}

/**
 * Adds an entry to the writes of the action it describes, so both are stored together or not at
 * all; answers the entry as it will be stored. The action's feedback carries the log's refresh.
 */
export function queueOperationLog(writes: RecordWrites, input: OperationLogInput): EntityRecord {
  const { fields, options } = entryToCreate(input);
  return writes.create("operationLogs", fields, options);
}

export async function updateOperationLog(id: string, patch: Row): Promise<EntityRecord> {
  const updated = await logs().update(id, patch);
  if (!updated) throw new OperationLogError("OPERATION_LOG_NOT_FOUND", `Operation log not found: ${id}.`);
  return updated;
}

/** Logs a write result and answers it; a failing log adds a warning instead of failing the write. */
export async function appendOperationLogFromFeedback(result: WriteFeedback, entry: OperationLogInput): Promise<WriteFeedback> {
  try {
    await createOperationLog({ ...entry, status: entry.status ?? result.status, feedback: entry.feedback ?? summarizeFeedbackForOperationLog(result) });
    return result;
  } catch (error) {
    return withFeedbackWarning(result, `Operation log write failed: ${errorText(error)}`, "operation_log_write_failed");
  }
}

export const operationLogService = {
  listOperationLogs,
  getOperationLog,
  createOperationLog,
  updateOperationLog,
  appendOperationLogFromFeedback,
  createOperationLogEntry,
  summarizeImpactPreviewForOperationLog,
  summarizeFeedbackForOperationLog,
};
