// The audit trail of a planning delete: its operation log and its recycle entry (which cannot be
// restored), stored together or not at all, then the recycle-bin refresh. A refusal never undoes the
// delete; it becomes a warning on the result, in the page's words.
import { applyRecordWrites, RecordWrites } from "../../data/collections/recordWrites";
import { nowIso } from "../../data/clock";
import { announceOperationLogRecorded } from "../../data/operationLogs";
import { newRefreshEventId, publishRefreshEvent } from "../../data/refreshEvents";
import { withFeedbackWarning, type WriteFeedback } from "../../data/writeFeedback";
import type { TextKey } from "../../i18n/types";
import { queueOperationLog } from "../../services/operationLogService";
import { queueRecycleEntry } from "../../services/recycleBinService";
import { refusalOf } from "../../shell/refusal";

export interface DeleteAuditInput {
  entityType: string; entityId: string; title: string; summary: string; description?: string; riskLevel: string;
  impactSummary: string[]; notRestorableText: string; deletedAt?: string;
  /** The page's words for the record deleted and its trail not saved, said with why. */
  trailNotSaved: string;
  /** The code of the audit warning; a project delete names its own. */
  auditWarningCode?: string;
}

export async function writeDeleteAuditTrail(feedback: WriteFeedback, input: DeleteAuditInput, t: (key: TextKey) => string): Promise<WriteFeedback> {
  const deletedAt = input.deletedAt ?? nowIso();
  const writes = new RecordWrites();
  const log = queueOperationLog(writes, {
    operationType: "delete", source: "user", module: "planning", status: feedback.status, riskLevel: input.riskLevel,
    target: { entityType: input.entityType, entityId: input.entityId, title: input.title }, summary: input.summary,
    relatedEntities: feedback.affectedEntities, impactSummary: input.impactSummary,
    confirmation: { required: true, confirmedByUser: true, confirmedAt: deletedAt },
    feedback: { status: feedback.status, warnings: feedback.warnings, errors: feedback.errors }, isRecoverable: false,
  });
  // The entry records when the entity was deleted; the entry itself stays live in the bin.
  queueRecycleEntry(writes, {
    entityType: input.entityType, entityId: input.entityId, title: input.title, summary: input.description ?? "", module: "planning", entityDeletedAt: deletedAt,
    deletedBy: "user", operationLogId: log.id, canRestore: false, cannotRestoreReason: input.notRestorableText, restoreStatus: "unsupported",
    knownImpactSummary: input.impactSummary, refreshKeys: feedback.refreshKeys,
  });
  try {
    await applyRecordWrites(writes);
  } catch (error) {
    const refusal = refusalOf(error, t, { stored: input.trailNotSaved });
    const code = input.auditWarningCode ?? "planning_delete_audit_trail_failed";
    // The person's sentence leads; the store's own words stay in the entry's details.
    const warned = withFeedbackWarning(feedback, refusal.text, code);
    return { ...warned, messages: [...warned.messages, { severity: "warning", message: refusal.words, code }] };
  }
  announceOperationLogRecorded();
  publishRefreshEvent({
    id: newRefreshEventId(), keys: ["recycleBin.changed"], affectedEntities: [], affectedScopes: [], source: "service.write", operation: feedback.operation,
    warnings: [], errors: [], skipped: [], createdAt: nowIso(),
  });
  return feedback;
}
