// The audit trail of a planning delete: an operation log, then a recycle entry that cannot be
// restored, then the recycle-bin refresh. A failure here never undoes the delete; it becomes a
// warning on the result.
import { nowIso } from "../../data/clock";
import { newRefreshEventId, publishRefreshEvent } from "../../data/refreshEvents";
import { createOperationLog } from "../../services/operationLogService";
import { recycleBinService } from "../../services/windowRecycleBin";
import { errorText, withFeedbackWarning, type WriteFeedback } from "../../data/writeFeedback";

export interface DeleteAuditInput {
  entityType: string; entityId: string; title: string; summary: string; description?: string; riskLevel: string;
  impactSummary: string[]; notRestorableText: string; auditWarningText: string; deletedAt?: string;
  /** The code of the audit warning; a project delete names its own. */
  auditWarningCode?: string;
}

export async function writeDeleteAuditTrail(feedback: WriteFeedback, input: DeleteAuditInput): Promise<WriteFeedback> {
  const deletedAt = input.deletedAt ?? nowIso();
  try {
    const log = await createOperationLog({
      operationType: "delete", source: "user", module: "planning", status: feedback.status, riskLevel: input.riskLevel,
      target: { entityType: input.entityType, entityId: input.entityId, title: input.title }, summary: input.summary,
      relatedEntities: feedback.affectedEntities, impactSummary: input.impactSummary,
      confirmation: { required: true, confirmedByUser: true, confirmedAt: deletedAt },
      feedback: { status: feedback.status, warnings: feedback.warnings, errors: feedback.errors }, isRecoverable: false,
    });
    // The entry records when the entity was deleted; the entry itself stays live in the bin.
    await recycleBinService.recordRecycleEntry({
      entityType: input.entityType, entityId: input.entityId, title: input.title, summary: input.description ?? "", module: "planning", entityDeletedAt: deletedAt,
      deletedBy: "user", operationLogId: log.id, canRestore: false, cannotRestoreReason: input.notRestorableText, restoreStatus: "unsupported",
      knownImpactSummary: input.impactSummary, refreshKeys: feedback.refreshKeys,
    });
    publishRefreshEvent({
      id: newRefreshEventId(), keys: ["recycleBin.changed"], affectedEntities: [], affectedScopes: [], source: "service.write", operation: feedback.operation,
      warnings: [], errors: [], skipped: [], createdAt: nowIso(),
    });
    return feedback;
  } catch (error) {
    return withFeedbackWarning(feedback, `${input.auditWarningText}: ${errorText(error)}`, input.auditWarningCode ?? "planning_delete_audit_trail_failed");
  }
}
