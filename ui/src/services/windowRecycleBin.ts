// The window's recycle bin: restores and permanent deletes go through each type's own door (the
// experiment lifecycle client, the guarded file reference writer, the output lifecycle commit).
import { applyRecordWrites } from "../data/collections/recordWrites";
import { collectionRepository } from "../data/collections/repository";
import { windowManuscriptSessions } from "../data/lifecycle/manuscriptSessionTable";
import { closeOwnerCleanSessions } from "../data/lifecycle/sessionRegistry";
import { lifecycleFailureText, type LifecycleErrorResult } from "../data/lifecycle/lifecycleCodes";
import { publishWriteFeedback } from "../data/refreshEvents";
import { mountedManuscriptLifecycle } from "./authority";
import { experimentRunLifecycleService } from "./experimentRunLifecycle";
import { fileRefRepository } from "./fileRefRepository";
import { createRecycleBinService, RECYCLE_ENTITY_TABLE } from "./recycleBinService";
import type { Row } from "../data/row";

const collectionOf = (entityType: string) => collectionRepository(RECYCLE_ENTITY_TABLE[entityType]?.collection ?? "recycleEntries");

const isError = (reply: unknown): reply is LifecycleErrorResult => !!reply && typeof reply === "object" && (reply as Row).status === "error";
const lifecycleFailure = (reply: LifecycleErrorResult) => new Error(lifecycleFailureText(reply.error));

async function assertWritable(entityType: string, record: Row): Promise<void> {
  if (entityType === "resultMetric") await mountedManuscriptLifecycle.assertWritable(String(record.runId ?? ""));
  if (entityType === "fileRef" && record.ownerType === "experimentRun") await mountedManuscriptLifecycle.assertWritable(String(record.ownerId ?? ""));
  if (entityType === "literature") {
    for (const manuscriptChannel of ["literature_outline", "dedicated_notes"]) {
      const decision = await mountedManuscriptLifecycle.resolveMountedManuscriptLifecycleDecision({ ownerType: "literature", ownerId: String(record.id), manuscriptChannel });
      if (!decision.canRestore) throw new Error(`MOUNTED_MANUSCRIPT_LIFECYCLE_DENIED: literature/${String(record.id)}/${manuscriptChannel}.`);
    }
    // Sessions still open on the deleted entry would keep it read-only after the restore.
    if (!(await closeOwnerCleanSessions(windowManuscriptSessions, "literature", String(record.id)))) {
      throw new Error("LITERATURE_MANUSCRIPT_SESSION_DIRTY: A Literature manuscript has unsaved edits; save or discard them first.");
    }
  }
}

export const recycleBinService = createRecycleBinService({
  entries: collectionRepository("recycleEntries"),
  collection: collectionOf,
  assertWritable,
  lifecycleRestore: async (entityType, entityId) => {
    const reply = entityType === "experiment"
      ? await experimentRunLifecycleService.restoreExperimentMetadata(entityId)
      : await experimentRunLifecycleService.restoreExperimentRunMetadata(entityId);
    if (isError(reply)) throw lifecycleFailure(reply);
    const warnings = Array.isArray(reply.warnings) ? (reply.warnings as unknown[]).filter((w): w is string => typeof w === "string") : [];
    return { restored: reply.changed !== false, ...(typeof reply.operationLogId === "string" && reply.operationLogId ? { operationLogId: reply.operationLogId } : {}), warnings };
  },
  lifecycleHardDelete: async (entityType, entityId) => {
    const preflight = entityType === "experiment"
      ? await experimentRunLifecycleService.preflightExperimentHardMetadataDelete(entityId)
      : await experimentRunLifecycleService.preflightExperimentRunHardMetadataDelete(entityId);
    if (preflight.status !== "ready") throw lifecycleFailure(preflight as LifecycleErrorResult);
    const reply = await experimentRunLifecycleService.confirmExperimentHardMetadataDelete(preflight.preflightToken);
    if (isError(reply)) throw lifecycleFailure(reply);
    return reply.changed !== false;
  },
  applyWrites: (entityType, record, writes) => (entityType === "fileRef" ? fileRefRepository.apply(record, writes) : applyRecordWrites(writes)),
  publish: (feedback) => publishWriteFeedback(feedback),
});
