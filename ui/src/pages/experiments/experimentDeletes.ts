// The shared soft-delete sequence of an experiment, a run or a metric after the user confirmed: the
// delete, its write result and its trail (the operation log unless the lifecycle wrote one, and the
// recycle entry). A metric's trail is stored in the delete's own list. An experiment's or run's
// delete is its lifecycle's transaction; its trail follows as one list, and a refused trail leaves
// the delete done and the result partial, with a warning for each record of the trail not stored.
import { applyRecordWrites, RecordWrites } from "../../data/collections/recordWrites";
import { nowIso } from "../../data/clock";
import { lifecycleFailureText } from "../../data/lifecycle/lifecycleCodes";
import { errorText, normalizeWriteFeedback, withFeedbackWarning, type WriteFeedback } from "../../data/writeFeedback";
import { queueOperationLog } from "../../services/operationLogService";
import { queueRecycleEntry } from "../../services/recycleBinService";
import type { DeletePlan } from "./experimentsModel";
import type { Row } from "../../data/row";

/** What a delete action answered: changed or not, and the lifecycle's log, warnings and instant. */
export interface DeleteOutcome {
  changed: boolean;
  operationLogId?: string;
  warnings?: string[];
  occurredAt?: string;
  /** The trail went into the delete's own list. */
  trailStored?: boolean;
}

type Entity = { type: string; id: string; title: string };

export interface DeleteTexts {
  success: string;
  skipped: string;
  /** Leads the warning of a log not stored; the store's words follow. */
  logFailed: string;
  /** Leads the warning of a recycle entry not stored. */
  recycleFailed: string;
  /** What the person reads may name the record's owner; the log keeps the plain text. */
  said?: (message: string) => string;
}

/** A lifecycle reply as an outcome; a reply with status "error" throws "CODE: the store's words". */
export function outcomeOfLifecycleReply(reply: Row): DeleteOutcome {
  if (reply.status === "error") {
    const error = (reply.error ?? {}) as { code?: string; message?: string };
    throw new Error(lifecycleFailureText({ code: error.code ?? "LIFECYCLE_TRANSACTION_FAILED", ...(error.message ? { message: error.message } : {}) }));
  }
  const outcome: DeleteOutcome = { changed: reply.changed === true };
  if (typeof reply.operationLogId === "string" && reply.operationLogId) outcome.operationLogId = reply.operationLogId;
  if (Array.isArray(reply.warnings)) outcome.warnings = reply.warnings.filter((w): w is string => typeof w === "string");
  if (typeof reply.occurredAt === "string") outcome.occurredAt = reply.occurredAt;
  return outcome;
}

const refreshKeysOf = (plan: DeletePlan) => [...new Set([...plan.refreshKeys, "operationLog.changed", "recycleBin.changed", "reviewContext.changed", "aiContext.changed"])];

function deleteFeedback(entity: Entity, plan: DeletePlan, outcome: DeleteOutcome, texts: DeleteTexts): WriteFeedback {
  let feedback = normalizeWriteFeedback({
    status: outcome.changed ? "success" : "skipped", operation: plan.operation, data: outcome.changed,
    affectedEntities: [{ type: entity.type, id: entity.id, relation: outcome.changed ? "deleted" : "skipped", ...(entity.title ? { label: entity.title } : {}) }],
    affectedScopes: [{ module: "experiment", reason: `${entity.type} soft deleted from Experiments page` }],
    refreshKeys: refreshKeysOf(plan), skipped: outcome.changed ? [] : ["entity_not_found_or_already_deleted"],
    messages: [{ severity: outcome.changed ? "success" : "warning", message: (texts.said ?? String)(outcome.changed ? texts.success : texts.skipped) }],
  });
  for (const warning of outcome.warnings ?? []) feedback = withFeedbackWarning(feedback, warning, "experiment_lifecycle_companion_warning");
  return feedback;
}

/** Queues the delete's operation log (unless the lifecycle wrote `operationLogId`) and its recycle entry. */
function queueDeleteTrail(writes: RecordWrites, entity: Entity, plan: DeletePlan, feedback: WriteFeedback, summary: string, deletedAt: string, operationLogId?: string): void {
  const refreshKeys = feedback.refreshKeys;
  const logId = operationLogId ?? queueOperationLog(writes, {
    operationType: "delete", source: "user", module: "experiment", status: feedback.status, riskLevel: plan.riskLevel,
    target: { entityType: entity.type, entityId: entity.id, title: entity.title }, summary, relatedEntities: feedback.affectedEntities,
    impactSummary: plan.impactSummary, confirmation: { required: true, confirmedByUser: true, confirmedAt: deletedAt },
    feedback: { status: feedback.status, warnings: feedback.warnings, errors: feedback.errors }, isRecoverable: true, refreshKeys,
  }).id;
  queueRecycleEntry(writes, {
    entityType: entity.type, entityId: entity.id, title: entity.title, summary: plan.recycleSummary, module: "experiment", entityDeletedAt: deletedAt,
    deletedBy: "user", operationLogId: logId, canRestore: true, restoreStatus: "not_started", knownImpactSummary: plan.impactSummary, refreshKeys,
  });
}

/** The trail a delete that writes its own list (a metric's) adds to it: stored with the delete or not at all. */
export function deleteTrail(entity: Entity, plan: DeletePlan, texts: DeleteTexts): (writes: RecordWrites) => void {
  return (writes) => queueDeleteTrail(writes, entity, plan, deleteFeedback(entity, plan, { changed: true }, texts), texts.success, nowIso());
}

/**
 * The answer of a confirmed delete. A delete whose trail was not in its own list (an experiment's
 * or run's lifecycle) gets it written now, as one list; refused, the delete stands and the result
 * says what was not stored.
 */
export async function recordSoftDelete(
  entity: Entity, plan: DeletePlan, outcome: DeleteOutcome, texts: DeleteTexts,
  apply: (writes: RecordWrites) => Promise<unknown> = applyRecordWrites,
): Promise<WriteFeedback> {
  const feedback = deleteFeedback(entity, plan, outcome, texts);
  if (!outcome.changed || outcome.trailStored) return feedback;
  const writes = new RecordWrites();
  queueDeleteTrail(writes, entity, plan, feedback, texts.success, outcome.occurredAt ?? nowIso(), outcome.operationLogId);
  try {
    await apply(writes);
    return feedback;
  } catch (error) {
    // The list is whole or absent: the log (unless the lifecycle wrote it) and the entry are both missing.
    const words = errorText(error);
    const warned = outcome.operationLogId ? feedback : withFeedbackWarning(feedback, `${texts.logFailed}${words}`, "experiment_delete_operation_log_failed");
    return withFeedbackWarning(warned, `${texts.recycleFailed}${words}`, "experiment_delete_recycle_entry_failed");
  }
}
