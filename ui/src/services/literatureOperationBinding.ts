// The binding of an applied AI standard result to the literature record it creates or updates:
// its exact shape, how it is stored on the record, and whether a record already carries it.
import { parseIsoInstant } from "../data/clock";
import { trimWhiteSpace } from "../data/paths/text";
import type { Row } from "../data/row";

export interface LiteratureOperationBinding {
  version: 1;
  action: "CREATE" | "UPDATE";
  operationKey: string;
  resultId: string;
  authorizationId: string;
  confirmedPayloadFingerprint: string;
  occurredAt: string;
}

export class LiteratureOperationConflictError extends Error {
  constructor(readonly code: string, message: string) {
    super(`${code}: ${message}`);
    this.name = "LiteratureOperationConflictError";
  }
}

const OPERATION_KEY = /^a16-lit-(create|update):[A-Za-z0-9:._-]+$/;
const RESULT_ID = /^[A-Za-z0-9._-]{1,128}$/;
const BOUNDED_FIELDS = ["resultId", "authorizationId", "confirmedPayloadFingerprint"] as const;
const isBoundedText = (value: unknown, limit: number): value is string => typeof value === "string" && trimWhiteSpace(value) !== "" && Array.from(value).length <= limit;

/** The binding when it has the exact shape for `action`; throws LITERATURE_OPERATION_BINDING_INVALID otherwise. */
export function checkOperationBinding(value: unknown, action: "CREATE" | "UPDATE"): LiteratureOperationBinding {
  const binding = (value && typeof value === "object" ? value : {}) as Row;
  const valid = binding.version === 1 && binding.action === action
    && typeof binding.operationKey === "string" && binding.operationKey.length <= 190 && OPERATION_KEY.exec(binding.operationKey)?.[1] === action.toLowerCase()
    && BOUNDED_FIELDS.every((field) => isBoundedText(binding[field], 200))
    && typeof binding.occurredAt === "string" && parseIsoInstant(binding.occurredAt) !== undefined;
  if (!valid) throw new LiteratureOperationConflictError("LITERATURE_OPERATION_BINDING_INVALID", "The Literature operation requires one exact bounded application-owned Result binding.");
  const { version, operationKey, resultId, authorizationId, confirmedPayloadFingerprint, occurredAt } = binding as unknown as LiteratureOperationBinding;
  return { version, action, operationKey, resultId, authorizationId, confirmedPayloadFingerprint, occurredAt };
}

/** The record id an operation-bound create uses. */
export function operationLiteratureId(binding: LiteratureOperationBinding): string {
  if (!RESULT_ID.test(binding.resultId)) throw new LiteratureOperationConflictError("LITERATURE_OPERATION_IDENTITY_INVALID", "The Literature operation Result identity is not a bounded record identity.");
  return `literature-${binding.resultId}`;
}

export const storedBinding = (record: Row | undefined): Row | undefined => {
  const metadata = record?.aiMetadata;
  const stored = metadata && typeof metadata === "object" ? (metadata as Row).standardResultOperation : undefined;
  return stored && typeof stored === "object" ? (stored as Row) : undefined;
};

/** Whether the record carries exactly this binding (an update also at the record's present updatedAt). */
export function recordMatchesBinding(record: Row | undefined, binding: LiteratureOperationBinding): boolean {
  const stored = storedBinding(record);
  if (!stored) return false;
  const same = (["version", "action", "operationKey", "resultId", "authorizationId", "confirmedPayloadFingerprint"] as const).every((field) => stored[field] === binding[field]);
  return same && (binding.action === "CREATE" || stored.appliedUpdatedAt === record?.updatedAt);
}

/** The updatedAt of an operation-bound update: the later of the binding's time and one millisecond after the reviewed token. */
export function boundUpdatedAt(binding: LiteratureOperationBinding, expectedUpdatedAt: string): string {
  const occurred = parseIsoInstant(binding.occurredAt);
  const expected = parseIsoInstant(expectedUpdatedAt);
  if (occurred === undefined || expected === undefined) throw new LiteratureOperationConflictError("LITERATURE_UPDATE_TIMESTAMP_INVALID", "Literature UPDATE requires exact canonical timestamp tokens.");
  return new Date(Math.max(occurred, expected + 1)).toISOString();
}
