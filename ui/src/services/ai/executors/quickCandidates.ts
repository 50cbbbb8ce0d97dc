// A new manuscript that a quick analysis suggested for an output record: claimed under the analysis
// run's own authorization, saved as a candidate beside the analysed manuscript through the save-as
// road (no picker), and read back with the source file, its folder and the binding unchanged.
import { utf8Bytes } from "../../../data/hashes";
import { readThreadSnapshot } from "../conversationSnapshot";
import { NoEffectError, payloadFingerprint, type StandardResultExecutor } from "../standardResults";
import { failureCode, nonBlankText, receiptOf, targetOf } from "./kit";
import { bindingSnapshot, folderOf, suggestedBody, writeCopyBeside, type NewManuscriptPorts } from "./manuscripts";
import type { ThreadStandardResult } from "../conversationSnapshot";
import type { OwnerKey } from "../../saveAs/lifecycle";
import type { Row } from "../../../data/row";

const RUN_AUTHORIZATION = "quick-analysis-run-authorization:";

const objectOf = (value: unknown): Row | undefined => (value && typeof value === "object" && !Array.isArray(value) ? (value as Row) : undefined);

/** The analysed owner and source files the suggestion was made for. */
const quickTargetOf = (result: ThreadStandardResult): Row | undefined => objectOf(objectOf(result.source)?.quickAnalysisTarget);

/** The runs of the conversation that analysed exactly this owner's source. */
function matchingRunIds(attempts: { contextSourceRefs: unknown }[], quick: Row): Set<string> {
  const runs = new Set<string>();
  for (const attempt of attempts) {
    for (const entry of Array.isArray(attempt.contextSourceRefs) ? attempt.contextSourceRefs : []) {
      const ref = objectOf(entry);
      if (ref?.field !== "quickAnalysisRunAuthorization") continue;
      const runId = nonBlankText(ref.quickAnalysisRunId);
      const same = ref.quickAnalysisOwnerType === quick.ownerType && ref.quickAnalysisOwnerId === quick.ownerId && ref.quickAnalysisChannel === quick.channel &&
        ref.quickAnalysisProjectId === quick.projectOrScopeId && ref.quickAnalysisSourceFileRefId === quick.sourceFileRefId &&
        ref.quickAnalysisSourceDirectoryFileRefId === quick.sourceDirectoryFileRefId && ref.quickAnalysisWhitelistFingerprint === quick.whitelistFingerprint;
      if (runId && same) runs.add(runId);
    }
  }
  return runs;
}

/** Saves a quick analysis's suggested manuscript of the output layer `module`. */
export function quickCandidateExecutor(module: string, ports: NewManuscriptPorts): StandardResultExecutor {
  const code = failureCode(module, "NEW_MANUSCRIPT");
  const executor: StandardResultExecutor = async (result, payload, claim) => {
    const target = targetOf(result);
    const quick = quickTargetOf(result);
    const channel = nonBlankText(target.raw.manuscriptChannel);
    const runId = claim.authorizationId.startsWith(RUN_AUTHORIZATION) ? claim.authorizationId.slice(RUN_AUTHORIZATION.length) : "";
    if (target.module !== module || target.entityType !== module || !target.entityId || channel !== "primary" || !quick || !runId) {
      throw new NoEffectError(code, "The suggestion names no manuscript this record can take.");
    }
    const body = suggestedBody(payload, code);
    const owner: OwnerKey = { ownerType: module, ownerId: target.entityId, channel };
    const before = await ports.ownerState(owner);
    if (!before) throw new NoEffectError(code, "The record has no current manuscript to save the new one beside.");
    // The candidate answers the manuscript that was analysed; once the record has another, it is stale.
    if (before.currentFileRefId !== quick.sourceFileRefId || before.defaultFolderFileRefId !== quick.sourceDirectoryFileRefId) {
      throw new NoEffectError("QUICK_ANALYSIS_SOURCE_STALE", "The record's manuscript changed after the analysis.");
    }
    const operationId = `qa-candidate:${result.id}:${claim.authorizationId}`;
    const { op, fileRefId, physical, after } = await writeCopyBeside(ports, {
      owner, before, operationId, body, code, handle: `suggestion:${result.id}`, consumerId: `suggestion:${module}:${target.entityId}:${result.id}`,
    });
    const sourceDirectory = folderOf(before.currentPathIdentityKey);
    const candidateDirectory = folderOf(String(op.targetPathIdentityKey ?? ""));
    const bindingBefore = bindingSnapshot(owner, before);
    const bindingAfter = after ? bindingSnapshot(owner, after) : null;
    const sourceFreshnessPreserved = !!after && after.currentRevision === before.currentRevision && after.currentText === before.currentText;
    const confirmedBodyFingerprint = payloadFingerprint(body);
    return receiptOf({ module, entityType: "fileRef", operation: "NEW_MANUSCRIPT", service: "candidateManuscriptService.saveCandidate" }, fileRefId, {
      ownerId: owner.ownerId, ownerType: module, projectId: target.projectId, manuscriptChannel: channel,
      resultId: result.id, authorizationId: claim.authorizationId, quickAnalysisRunId: runId, authorizationSource: "DERIVED_FROM_QUICK_ANALYSIS_RUN_AUTHORIZATION",
      operationId, candidateRequestId: result.id, fileRefId, resourceKind: "file", fileRole: "manuscript", locationMode: op.targetLocationMode ?? null,
      sourceFileRefId: before.currentFileRefId, sourceDirectoryFileRefId: before.defaultFolderFileRefId,
      sourceDirectoryPathIdentityKey: sourceDirectory, candidateDirectoryPathIdentityKey: candidateDirectory,
      candidateTerminalCommitState: physical === body ? "POST_PUBLISH_READBACK_CONFIRMED" : null, candidateDirectoryAgreement: candidateDirectory === sourceDirectory,
      sourceFreshnessTokenBefore: before.currentRevision, sourceFreshnessTokenAfter: after?.currentRevision ?? null, sourceFreshnessPreserved,
      bindingBefore, bindingAfter, literatureSiblingChannel: null, literatureSiblingBindingBefore: null, literatureSiblingBindingAfter: null,
      bindingPreserved: JSON.stringify(bindingBefore) === JSON.stringify(bindingAfter), literatureSiblingBindingPreserved: true,
      currentChanged: after?.currentFileRefId !== before.currentFileRefId, defaultChanged: after?.defaultManuscriptFileRefId !== before.defaultManuscriptFileRefId,
      formalSwitchInvoked: false, confirmedPayloadFingerprint: claim.fingerprint, confirmedBodyFingerprint,
      physicalBodyFingerprint: physical === undefined ? null : payloadFingerprint(physical), physicalEncoding: "utf-8",
      physicalSizeBytes: physical === undefined ? null : utf8Bytes(physical).length, readbackState: "CANDIDATE_FILE_REF_PHYSICAL_BODY_SOURCE_AND_BINDING_PRESERVED",
    });
  };
  // The store accepts the candidate only under the authorization of the run that made the suggestion.
  executor.claimAuthorization = async (conversationId, result, call) => {
    const quick = quickTargetOf(result);
    if (!quick) throw new NoEffectError(code, "The suggestion was not made by a quick analysis.");
    const snapshot = readThreadSnapshot(await call("db_read_ai_conversation", { conversationId }));
    const runs = matchingRunIds(snapshot.attempts, quick);
    if (runs.size !== 1) throw new NoEffectError(code, "The quick analysis that made the suggestion cannot be identified.");
    return `${RUN_AUTHORIZATION}${[...runs][0]}`;
  };
  return executor;
}
