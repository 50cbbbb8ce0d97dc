// What every record executor shares: the proposal's fields as a service input, the target it acts
// on, and the rule that turns a service failure into "nothing was written" only when that is proven.
import type { ThreadStandardResult } from "../conversationSnapshot";
import { NoEffectError, type EffectReceipt } from "../standardResults";
import type { Row } from "../../../data/row";

export interface ExecutorTarget {
  module: string;
  entityType: string;
  projectId: string;
  entityId?: string;
  expectedUpdatedAt?: string;
  parentExperimentId?: string;
  primaryProjectId?: string | null;
  raw: Row;
}

/** The field's text when it holds a string that is not blank, else undefined. */
export const nonBlankText = (value: unknown): string | undefined => (typeof value === "string" && value.trim() !== "" ? value : undefined);

export const messageOf = (error: unknown): string => (error instanceof Error ? error.message : typeof error === "string" ? error : "The service refused the change.");

export function targetOf(result: ThreadStandardResult): ExecutorTarget {
  const raw = (result.target && typeof result.target === "object" ? result.target : {}) as Row;
  return {
    module: nonBlankText(raw.module) ?? "", entityType: nonBlankText(raw.entityType) ?? "", projectId: nonBlankText(raw.projectId) ?? "",
    entityId: nonBlankText(raw.entityId), expectedUpdatedAt: nonBlankText(raw.expectedUpdatedAt), parentExperimentId: nonBlankText(raw.parentExperimentId),
    primaryProjectId: "primaryProjectId" in raw ? (raw.primaryProjectId as string | null) : undefined, raw,
  };
}

/** The refusal code of a module and action, such as ROUTE_UPDATE_FAILED. */
export const failureCode = (module: string, action: string): string =>
  `${module.replace(/[A-Z]/g, (letter) => `_${letter}`).toUpperCase()}_${action}_FAILED`;

/**
 * The payload as a service input: the proposal envelope and the record identity stay out, a
 * change of project is refused, and manuscript effects (settled with their own receipts) are not
 * run here. Every refusal happens before any service is called.
 */
export function proposalFields(result: ThreadStandardResult, payload: unknown, target: ExecutorTarget): Row {
  if (!payload || typeof payload !== "object" || Array.isArray(payload)) {
    throw new NoEffectError(failureCode(target.module, result.action), "The suggestion carries no fields to apply.");
  }
  const { _vorlix: _envelope, id: _id, manuscriptEffects, ...fields } = payload as Row;
  if (Array.isArray(manuscriptEffects) && manuscriptEffects.length > 0) {
    throw new NoEffectError("STANDARD_RESULT_EFFECT_UNSUPPORTED", "Manuscripts requested together with a record change cannot be executed here.");
  }
  if (!target.projectId) throw new NoEffectError(failureCode(target.module, result.action), "The suggestion names no project.");
  if ("projectId" in fields && fields.projectId !== target.projectId) {
    throw new NoEffectError(failureCode(target.module, result.action), "The suggestion cannot move the record to another project.");
  }
  if (result.action === "UPDATE") {
    if (!target.entityId) throw new NoEffectError(failureCode(target.module, "UPDATE"), "The suggestion names no record to update.");
    delete fields.projectId;
  }
  return fields;
}

export interface ReceiptHead {
  module: string;
  entityType: string;
  operation: string;
  service: string;
}

export const receiptOf = (head: ReceiptHead, entityId: string, canonicalReadback: Row): EffectReceipt => ({ ...head, entityId, canonicalReadback });

/**
 * Runs a create whose service checks everything before it writes and writes in one step, so a
 * refusal wrote nothing; `afterWrite` names the failures the service raises once the record exists.
 */
export async function runCreate<T>(code: string, write: () => Promise<T>, afterWrite: (error: unknown) => boolean = () => false): Promise<T> {
  try {
    return await write();
  } catch (error) {
    if (afterWrite(error)) throw error;
    throw new NoEffectError(code, messageOf(error));
  }
}

/**
 * Runs an update and, when it fails, proves from a fresh read that the record is as it was; only
 * then is the failure "nothing written". A record that moved, or one that cannot be read, leaves
 * the outcome open.
 */
export async function runUpdate<T>(code: string, target: ExecutorTarget, read: () => Promise<Row | undefined>, write: () => Promise<T>): Promise<T> {
  const before = await read().catch(() => undefined);
  if (!before) throw new NoEffectError(code, "The record to update was not found.");
  // The store settles only an effect inside the suggestion's project.
  if (typeof before.projectId === "string" && before.projectId !== target.projectId) throw new NoEffectError(code, "The record belongs to another project than the suggestion.");
  try {
    return await write();
  } catch (error) {
    const after = await read().catch(() => undefined);
    if (after && after.updatedAt === before.updatedAt && JSON.stringify(after) === JSON.stringify(before)) throw new NoEffectError(code, messageOf(error));
    throw error;
  }
}

/** The record the write answered with, or NoEffectError when the service reports it skipped. */
export function writtenRecord(code: string, record: Row | undefined, reason?: string): Row & { id: string } {
  if (!record || typeof record.id !== "string") throw new NoEffectError(code, reason || "The service made no change.");
  return record as Row & { id: string };
}

/** Values of `keys` from the record, null where it has none, so the readback has one fixed shape. */
export const pick = (record: Row, keys: readonly string[]): Row => Object.fromEntries(keys.map((key) => [key, record[key] ?? null]));
