// The shared soft-delete sequence of an experiment, a run or a metric after the user confirmed:
// the delete, the write result, and the bookkeeping (operation log unless the lifecycle wrote one,
// recycle entry). Failed bookkeeping leaves the delete done and the result partial.
import { nowIso } from "../../data/clock";
import { lifecycleFailureText } from "../../data/lifecycle/lifecycleCodes";
import { errorText, normalizeWriteFeedback, withFeedbackWarning, type WriteFeedback } from "../../data/writeFeedback";
import type { OperationLogInput } from "../../services/operationLogService";
import type { RecycleEntryInput } from "../../services/recycleBinService";
import type { DeletePlan } from "./experimentsModel";
import type { Row } from "../../data/row";

/** What a delete action answered: changed or not, and the lifecycle's log, warnings and instant. */
export interface DeleteOutcome {
  changed: boolean;
  operationLogId?: string;
  warnings?: string[];
  occurredAt?: string;
}

export interface BookkeepingPorts {
  createLog(entry: OperationLogInput): Promise<{ id: string }>;
  recordRecycleEntry(entry: RecycleEntryInput): Promise<unknown>;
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

export async function recordSoftDelete(
  entity: { type: string; id: string; title: string },
  plan: DeletePlan,
  outcome: DeleteOutcome,
  texts: { success: string; skipped: string; logFailed: string; recycleFailed: string; said?: (message: string) => string },
  ports: BookkeepingPorts,
): Promise<WriteFeedback> {
  const refreshKeys = [...new Set([...plan.refreshKeys, "operationLog.changed", "recycleBin.changed", "reviewContext.changed", "aiContext.changed"])];
  let feedback = normalizeWriteFeedback({
    status: outcome.changed ? "success" : "skipped", operation: plan.operation, data: outcome.changed,
    affectedEntities: [{ type: entity.type, id: entity.id, relation: outcome.changed ? "deleted" : "skipped", ...(entity.title ? { label: entity.title } : {}) }],
    affectedScopes: [{ module: "experiment", reason: `${entity.type} soft deleted from Experiments page` }],
    refreshKeys, skipped: outcome.changed ? [] : ["entity_not_found_or_already_deleted"],
    // What the person reads may name the record's owner; the log keeps the plain text.
    messages: [{ severity: outcome.changed ? "success" : "warning", message: (texts.said ?? String)(outcome.changed ? texts.success : texts.skipped) }],
  });
  for (const warning of outcome.warnings ?? []) feedback = withFeedbackWarning(feedback, warning, "experiment_lifecycle_companion_warning");
  if (!outcome.changed) return feedback;
  const deletedAt = outcome.occurredAt ?? nowIso();
  let operationLogId = outcome.operationLogId;
  if (!operationLogId) {
    try {
      operationLogId = (await ports.createLog({
        operationType: "delete", source: "user", module: "experiment", status: feedback.status, riskLevel: plan.riskLevel,
        target: { entityType: entity.type, entityId: entity.id, title: entity.title }, summary: texts.success, relatedEntities: feedback.affectedEntities,
        impactSummary: plan.impactSummary, confirmation: { required: true, confirmedByUser: true, confirmedAt: deletedAt },
        feedback: { status: feedback.status, warnings: feedback.warnings, errors: feedback.errors }, isRecoverable: true, refreshKeys,
      })).id;
    } catch (error) {
      feedback = withFeedbackWarning(feedback, `${texts.logFailed}${errorText(error)}`, "experiment_delete_operation_log_failed");
    }
  }
  try {
    await ports.recordRecycleEntry({
      entityType: entity.type, entityId: entity.id, title: entity.title, summary: plan.recycleSummary, module: "experiment", entityDeletedAt: deletedAt,
      deletedBy: "user", ...(operationLogId ? { operationLogId } : {}), canRestore: true, restoreStatus: "not_started", knownImpactSummary: plan.impactSummary, refreshKeys,
    });
  } catch (error) {
    feedback = withFeedbackWarning(feedback, `${texts.recycleFailed}${errorText(error)}`, "experiment_delete_recycle_entry_failed");
  }
  return feedback;
}
