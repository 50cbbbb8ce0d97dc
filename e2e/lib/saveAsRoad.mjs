// A manuscript save-as driven command by command through marlune-headless on a profile, the way
// the interface's driver sends them, stopped where a crash would leave it: after the presentation
// outcome was recorded, or with the atomic commit's outcome unknown. The process is then killed,
// so the next start of the window finds the operations of an earlier process.
import { createHash } from "node:crypto";

export { startHeadless } from "./headless.mjs";

const IDENTITY_KEYS = [
  "operationGeneration", "producerProcessGeneration", "ownerType", "ownerId", "channel", "sourceWindowRole", "sourceFileRefId",
  "sourcePathIdentityKey", "sourceRevision", "sourceRuntimeGeneration", "snapshotSha256", "snapshotByteLength", "encodingContractVersion",
  "newlineContractVersion", "targetDisplayPath", "targetPathIdentityKey", "targetLocationMode", "targetParentPathIdentityKey",
  "targetParentPhysicalIdentityHash",
];
const STATE_KEYS = [
  "revision", "commitFenceRevision", "stage", "d1CommitState", "d2CommitState", "reconciliationState", "claimToken", "claimRevision",
  "claimProcessGeneration", "observationGeneration", "observationRevision",
];
const pick = (row, keys) => Object.fromEntries(keys.map((k) => [k, row[k] ?? null]));
const expectation = (op) => ({ ...pick(op, STATE_KEYS), identity: pick(op, IDENTITY_KEYS) });

/**
 * Writes `source.text` to `targetPath` as a save-as of `owner`'s manuscript and drives it to
 * `until`: "presented" (the presentation outcome recorded, finalization not begun), "d2" (the
 * copy written and registered, nothing activated) or "d2_unknown" (the copy written, its
 * registration's outcome unknown). Answers the operation row.
 */
export async function driveSaveAs(invoke, { operationId, owner, source, targetPath, until }) {
  const { processGeneration } = await invoke("observe_save_as_process_generation");
  const observed = await invoke("observe_save_as_target_candidate", { targetPath });
  const target = {
    displayPath: targetPath, normalizedPath: observed.normalizedTargetPath, pathIdentityKey: observed.proposedTargetPathIdentity,
    parentPathIdentityKey: observed.canonicalParentPathIdentity, parentPhysicalIdentityHash: observed.parentPhysicalIdentityHash,
    normalizedFinalFilename: observed.normalizedFinalFilename, locationMode: "external",
  };
  const { proof } = await invoke("acquire_save_as_target_guard", { operationId, operationGeneration: 1, target });
  const bytes = Buffer.from(source.text, "utf8");
  const identity = {
    sourceFileRefId: source.fileRefId, sourcePathIdentityKey: source.pathIdentityKey, sourceRevision: source.revision ?? "source-revision-1",
    sourceRuntimeGeneration: 1,
  };
  const snapshot = {
    snapshotSha256: createHash("sha256").update(bytes).digest("hex"), snapshotByteLength: bytes.length,
    encodingContractVersion: "utf-8-v1", newlineContractVersion: "lf-v1",
  };
  const at = new Date().toISOString();
  let op = await invoke("create_save_as_operation", {
    record: {
      operationId, revision: 0, commitFenceRevision: 0, operationGeneration: 1, producerProcessGeneration: processGeneration,
      stage: "pre_d1_claimed", d1CommitState: "not_started", d2CommitState: "not_started", reconciliationState: "not_required",
      claimToken: `claim-${operationId}`, claimRevision: 0, claimProcessGeneration: processGeneration, observationGeneration: 0,
      observationRevision: 0, createdAt: at, updatedAt: at, ...owner, sourceWindowRole: "current", ...identity, ...snapshot,
      targetDisplayPath: targetPath, targetPathIdentityKey: target.pathIdentityKey, targetLocationMode: "external",
      targetParentPathIdentityKey: target.parentPathIdentityKey, targetParentPhysicalIdentityHash: target.parentPhysicalIdentityHash,
    },
  });
  await invoke("save_as_create_new_with_readback", {
    input: {
      source: { operationId, operationGeneration: 1, processGeneration, ...identity, ...snapshot },
      target, j0Revision: op.revision,
      claimIdentity: {
        claimToken: op.claimToken, claimRevision: op.claimRevision, claimProcessGeneration: op.claimProcessGeneration,
        observationGeneration: op.observationGeneration, observationRevision: op.observationRevision,
      },
      guardProof: proof, frozenRawText: source.text,
    },
  });
  const read = () => invoke("readback_save_as_operation", { operationId });
  const transition = async (intent) => invoke("transition_save_as_operation", { input: { operationId, expected: expectation(await read()), mutation: { intent } } });
  if (until === "d2_unknown") {
    // The commit's answer was lost: the operation says so and waits for a successor.
    await transition("enter_d2_commit_unknown");
    return read();
  }
  const d2 = await invoke("atomic_commit_save_as_d2", { input: { operationId, expected: expectation(await read()) } });
  if (until === "d2") return read();
  await transition("enter_r3_activation_pending");
  op = await read();
  let custody = await invoke("plan_save_as_candidate_custody", {
    input: { operationId, expectedOperationRevision: op.revision, candidateFileRefId: op.targetFileRefId ?? d2.fileRef.id, runtimeConsumerId: `consumer-${operationId}` },
  });
  custody = await invoke("record_save_as_candidate_activation", {
    input: { operationId, expectedCustodyRevision: custody.revision, receiptId: custody.receiptId, runtimeHandle: `handle-${operationId}`, runtimeGeneration: 1 },
  });
  await transition("enter_p4_presentation_pending");
  custody = await invoke("transfer_save_as_candidate_custody", {
    input: { operationId, expectedCustodyRevision: custody.revision, receiptId: custody.receiptId, nextAuthority: "outputs_adapter" },
  });
  op = await read();
  await invoke("record_save_as_presentation_completed", {
    input: {
      operationId, expectedOperationRevision: op.revision, receiptId: custody.receiptId, permitId: `permit-${operationId}`,
      operationGeneration: op.operationGeneration, processGeneration: op.producerProcessGeneration,
      terminalOutcomeId: `outcome:${operationId}`, terminalOutcomeCode: "TERMINAL_SUCCESS", terminalOutcomeRevision: 1,
    },
  });
  return read();
}
