// Audit logs of interrupted save-as incidents. Each log has a fixed id, so a detection is logged once
// however often the scan finds the same operation, and a user action once per application session.
import { COLLECTIONS } from "../data/collections/descriptors";
import { EntityCollectionRepository } from "../data/collections/repository";
import { announceOperationLogRecorded, OPERATION_LOG_CHANGED } from "../data/operationLogs";
import type { Row } from "../data/row";
import { mapInOrder, SCAN_COMMANDS_IN_FLIGHT } from "./inOrderPool";

export type IncidentAction = "detected" | "cancel" | "confirm_preserve_existing_target";
export type ScanTrigger = "startup" | "pending_scan" | "explicit_retry";

/** What an audit log needs to know about the incident it records. */
export interface IncidentAuditSubject {
  operationId: string;
  receiptId: string;
  ownerType: string;
  ownerId: string;
  channel: string;
  sourceFileRefId: string;
  targetFileRefId: string;
  processGeneration: string;
}

export interface IncidentAuditInput {
  action: IncidentAction;
  trigger: ScanTrigger;
  appSessionId: string;
  subject: IncidentAuditSubject;
  /** When the user confirmed; only the confirm action carries it. */
  confirmedAt?: string;
}

export interface OperationLogStore {
  getById(id: string): Promise<Row | undefined>;
  getDeletedById(id: string): Promise<Row | undefined>;
  create(record: Row, options: { id: string }): Promise<Row>;
  update(id: string, patch: Row): Promise<Row | undefined>;
}

const ACTIONS: Record<IncidentAction, { status: string; summary: string; result: string }> = {
  detected: {
    status: "success",
    summary: "Cross-process Save As interruption was contained for explicit reconciliation.",
    result: "INTERRUPTED_MANUAL_RECONCILIATION_REQUIRED",
  },
  cancel: {
    status: "skipped",
    summary: "Interrupted Save As reconciliation was canceled without durable mutation.",
    result: "NO_EFFECT",
  },
  confirm_preserve_existing_target: {
    status: "partial",
    summary: "User confirmed preservation of the existing Save As target; controlled reconciliation is pending.",
    result: "CONFIRMATION_RECORDED_RECONCILIATION_PENDING",
  },
};

const OUTPUT_CONVERSION_OWNERS = new Set(["resultItem", "finding", "outputCandidate", "outputGap"]);

export function auditModuleOfOwner(ownerType: string): string {
  if (ownerType === "literature") return "literature";
  if (ownerType === "researchOutput") return "output";
  if (OUTPUT_CONVERSION_OWNERS.has(ownerType)) return "outputConversion";
  if (ownerType === "review") return "review";
  return "experiment";
}

export function incidentAuditLogId(action: IncidentAction, appSessionId: string, operationId: string): string {
  return action === "detected"
    ? `save-as-interrupted-${operationId}`
    : `save-as-reconcile-${action}-${appSessionId}-${operationId}`;
}

/** The operation log record of one incident action, without its id and timestamps. */
export function buildIncidentAuditLog(input: IncidentAuditInput): Row {
  const { action, trigger, appSessionId, subject } = input;
  const detected = action === "detected";
  const { status, summary, result } = ACTIONS[action];
  const skipped = action === "cancel" ? ["reconciliation_cancelled"] : [];
  const confirmed = action === "confirm_preserve_existing_target";
  const confirmation: Row = { required: !detected, confirmedByUser: confirmed };
  if (confirmed && input.confirmedAt !== undefined) confirmation.confirmedAt = input.confirmedAt;
  if (action === "cancel") confirmation.cancelledByUser = true;
  const feedback: Row = {
    status,
    message: "Save As interruption audit recorded.",
    ...(action === "cancel" ? { skipped } : {}),
    refreshKeys: [OPERATION_LOG_CHANGED],
    details: {
      confirmationSource: detected ? "startup_or_pending_scan" : "owner_local_reconciliation_ui",
      appSessionId,
      processGeneration: subject.processGeneration,
      selectedAction: action,
      trigger,
      operationId: subject.operationId,
      receiptId: subject.receiptId,
      ownerType: subject.ownerType,
      ownerId: subject.ownerId,
      channel: subject.channel,
      sourceFileRefId: subject.sourceFileRefId,
      targetFileRefId: subject.targetFileRefId,
      result,
    },
  };
  return {
    operationType: "custom",
    source: detected ? "system" : "user",
    module: auditModuleOfOwner(subject.ownerType),
    status,
    riskLevel: "high",
    target: { entityType: "manuscriptSaveAsOperation", entityId: subject.operationId, title: "Interrupted Save As reconciliation" },
    summary,
    relatedEntities: [],
    confirmation,
    feedback,
    warnings: [],
    errors: [],
    skipped,
    isRecoverable: !confirmed,
    actorId: detected ? "local_system" : "local_user",
    actorLabel: detected ? "Local system" : "Local user",
    refreshKeys: [OPERATION_LOG_CHANGED],
    schemaVersion: 1,
  };
}

export const operationLogCollection: OperationLogStore = new EntityCollectionRepository(COLLECTIONS.operationLogs);

const auditLogIdOf = (input: IncidentAuditInput): string => incidentAuditLogId(input.action, input.appSessionId, input.subject.operationId);

/** The log stored under an action's id, live or deleted. */
async function storedIncidentAudit(input: IncidentAuditInput, store: OperationLogStore): Promise<Row | undefined> {
  const id = auditLogIdOf(input);
  return (await store.getById(id)) ?? (await store.getDeletedById(id));
}

/** Stores the audit log of an incident action unless a log exists under its id; answers the log and whether it is new. */
async function storeIncidentAudit(input: IncidentAuditInput, store: OperationLogStore): Promise<{ log: Row; created: boolean }> {
  const existing = await storedIncidentAudit(input, store);
  if (existing) return { log: existing, created: false };
  return { log: await store.create(buildIncidentAuditLog(input), { id: auditLogIdOf(input) }), created: true };
}

/** Records the audit log of an incident action; a log already stored under its id is returned as it is. */
export async function recordIncidentAudit(input: IncidentAuditInput, store: OperationLogStore = operationLogCollection): Promise<Row> {
  const { log, created } = await storeIncidentAudit(input, store);
  if (created) announceOperationLogRecorded();
  return log;
}

/**
 * Records the logs of one scan's detections, a failed one skipped (a later scan logs it). The pages
 * that show the log reload once for all of them: with many incidents, one reload per log would
 * keep a page reloading through the whole start-up.
 */
export async function recordDetectedAudits(
  inputs: readonly IncidentAuditInput[],
  store: OperationLogStore = operationLogCollection,
  inFlight: number = SCAN_COMMANDS_IN_FLIGHT,
): Promise<void> {
  // The detection stands when its log cannot be read or written; the next scan that finds it logs it.
  const unlogged = await mapInOrder(inputs, inFlight, async (input) => {
    try {
      return (await storedIncidentAudit(input, store)) ? undefined : input;
    } catch {
      return undefined;
    }
  });
  // The new logs are written in the order of the detections.
  const missing = unlogged.filter((input): input is IncidentAuditInput => input !== undefined);
  const written = await mapInOrder(missing, inFlight, async (input) => {
    try {
      await store.create(buildIncidentAuditLog(input), { id: auditLogIdOf(input) });
      return true;
    } catch {
      return false;
    }
  });
  if (written.includes(true)) announceOperationLogRecorded();
}

/** Changes an incident's audit log after the reconciliation it announced has ended; a failure is ignored. */
export async function updateIncidentAudit(id: string, patch: Row, store: OperationLogStore = operationLogCollection): Promise<void> {
  try {
    if (await store.update(id, patch)) announceOperationLogRecorded();
  } catch {
    // The backend's outcome stands whether or not its audit trail could be amended.
  }
}
