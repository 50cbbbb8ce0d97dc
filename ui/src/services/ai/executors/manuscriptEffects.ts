// A record suggestion that also asks for new manuscripts of the record: the record change runs first
// (when the suggestion asks for one), then each manuscript in order is written beside the record's
// current manuscript, and the suggestion is settled once with what happened to every requested
// effect. The first manuscript proven unwritten stops the rest; one whose outcome is unknown keeps
// the claim open, as a record change would.
import { utf8Bytes } from "../../../data/hashes";
import { NoEffectError, payloadFingerprint, type EffectReceipt, type StandardResultExecutor } from "../standardResults";
import { failureCode, receiptOf, targetOf } from "./kit";
import { bindingSnapshot, folderOf, writeCopyBeside, type NewManuscriptPorts } from "./manuscripts";
import type { ThreadStandardResult } from "../conversationSnapshot";
import type { OwnerKey } from "../../saveAs/lifecycle";
import type { Row } from "../../../data/row";

const MAX_EFFECTS = 2;
const MAX_BODY_BYTES = 45_000;

interface Effect {
  channel: string;
  body: string;
}

/** The requested manuscripts, or a refusal before anything is written. */
function effectsOf(payload: Row, code: string): Effect[] {
  const effects = payload.manuscriptEffects;
  if (!Array.isArray(effects) || effects.length === 0 || effects.length > MAX_EFFECTS) throw new NoEffectError(code, "The suggestion asks for manuscripts it may not ask for.");
  const seen = new Set<string>();
  return effects.map((effect: unknown) => {
    const { channel, body } = (effect ?? {}) as Row;
    if (typeof channel !== "string" || seen.has(channel) || typeof body !== "string" || body.trim() === "" || utf8Bytes(body).length > MAX_BODY_BYTES) {
      throw new NoEffectError(code, "A requested manuscript has no text, repeats a channel or is too long.");
    }
    seen.add(channel);
    return { channel, body };
  });
}

/** Writes one requested manuscript and reads back what the candidate receipt proves. */
async function writeEffect(ports: NewManuscriptPorts, result: ThreadStandardResult, ownerId: string, effect: Effect, authorizationId: string): Promise<EffectReceipt> {
  const target = targetOf(result);
  const code = failureCode(target.module, "NEW_MANUSCRIPT");
  const owner: OwnerKey = { ownerType: target.module, ownerId, channel: effect.channel };
  const effectResultId = `${result.id}:manuscript:${effect.channel}`;
  const before = await ports.ownerState(owner);
  if (!before) throw new NoEffectError(code, "The record has no current manuscript to save the new one beside.");
  const { op, fileRefId, physical, after } = await writeCopyBeside(ports, {
    owner, before, operationId: `${effectResultId}:${authorizationId}`, body: effect.body, code,
    handle: `suggestion:${effectResultId}`, consumerId: `suggestion:${target.module}:${ownerId}:${effectResultId}`,
  });
  const candidatePathIdentityKey = String(op.targetPathIdentityKey ?? "");
  const candidatePath = String(op.targetDisplayPath ?? "");
  const bodyFingerprint = payloadFingerprint(effect.body);
  const bindingPreserved = !!after && JSON.stringify(bindingSnapshot(owner, before)) === JSON.stringify(bindingSnapshot(owner, after));
  return receiptOf({ module: target.module, entityType: "fileRef", operation: "NEW_MANUSCRIPT", service: "candidateManuscriptService.saveCandidate" }, fileRefId, {
    projectId: target.projectId, parentAction: result.action, parentResultId: result.id, effectResultId, parseCallAttemptId: result.parseCallAttemptId,
    authorizationId, authorizationSource: "DERIVED_FROM_STANDARD_OPERATION_CONFIRMATION", ownerType: target.module, ownerId, manuscriptChannel: effect.channel,
    candidateRequestId: effectResultId, candidateFileRefId: fileRefId, candidatePath, candidatePathIdentityKey,
    candidateDirectoryPathIdentityKey: folderOf(candidatePathIdentityKey), defaultFolderFileRefId: before.defaultFolderFileRefId,
    bindingBefore: bindingSnapshot(owner, before), bindingAfter: after ? bindingSnapshot(owner, after) : null,
    currentFileRefIdBefore: before.currentFileRefId, currentFileRefIdAfter: after?.currentFileRefId ?? null,
    defaultManuscriptFileRefIdBefore: before.defaultManuscriptFileRefId || null, defaultManuscriptFileRefIdAfter: after ? after.defaultManuscriptFileRefId || null : null,
    currentPathBefore: before.currentPath, currentPathAfter: after?.currentPath ?? null, defaultPathBefore: before.defaultPath, defaultPathAfter: after?.defaultPath ?? null,
    currentExactBytesPreserved: after?.currentText === before.currentText, defaultExactBytesPreserved: after?.defaultText === before.defaultText,
    bindingPreserved, candidateDistinctFromCurrentAndDefault: candidatePath !== before.currentPath && candidatePath !== before.defaultPath,
    currentChanged: after?.currentFileRefId !== before.currentFileRefId, defaultChanged: after?.defaultManuscriptFileRefId !== before.defaultManuscriptFileRefId,
    formalSwitchInvoked: false, confirmedBodyFingerprint: bodyFingerprint, physicalBodyFingerprint: physical === undefined ? null : payloadFingerprint(physical),
    physicalEncoding: "utf-8", physicalSizeBytes: physical === undefined ? null : utf8Bytes(physical).length,
    bodyNormalization: "CRLF_TO_LF_AT_STANDARD_RESULT_ADMISSION", terminalCommitState: "POST_PUBLISH_FILE_REF_PHYSICAL_AND_PROTECTED_BYTES_CONFIRMED",
  });
}

interface Outcome {
  effectResultId: string;
  channel: string;
  outcome: "PROVEN_SUCCESS" | "PROVEN_NO_EFFECT_FAILURE" | "NOT_REACHED";
  receipt: EffectReceipt | null;
  failureCode: string | null;
  failureMessage: string | null;
}

/**
 * Wraps a record executor so that a suggestion carrying `manuscriptEffects` also writes them. A
 * suggestion without any runs the record executor unchanged.
 */
export function withManuscriptEffects(business: StandardResultExecutor, ports: NewManuscriptPorts): StandardResultExecutor {
  return async (result, payload, claim) => {
    const fields = (payload && typeof payload === "object" && !Array.isArray(payload) ? payload : {}) as Row;
    if (!("manuscriptEffects" in fields)) return business(result, payload, claim);
    const target = targetOf(result);
    const effects = effectsOf(fields, failureCode(target.module, result.action));
    const { manuscriptEffects: _effects, ...recordFields } = fields;
    // An update that asks only for manuscripts leaves the record itself alone.
    const requestedBusinessEffect = result.action === "CREATE" || Object.keys(recordFields).length > 0;
    if (!requestedBusinessEffect && (result.action !== "UPDATE" || !target.entityId)) {
      throw new NoEffectError(failureCode(target.module, result.action), "The suggestion names no record for its manuscripts.");
    }
    const record = requestedBusinessEffect ? await business(result, recordFields, claim) : undefined;
    const ownerId = record ? record.entityId : target.entityId!;

    const outcomes: Outcome[] = [];
    let stopped = false;
    for (const effect of effects) {
      const effectResultId = `${result.id}:manuscript:${effect.channel}`;
      if (stopped) {
        outcomes.push({ effectResultId, channel: effect.channel, outcome: "NOT_REACHED", receipt: null, failureCode: null, failureMessage: null });
        continue;
      }
      try {
        const receipt = await writeEffect(ports, result, ownerId, effect, claim.authorizationId);
        outcomes.push({ effectResultId, channel: effect.channel, outcome: "PROVEN_SUCCESS", receipt, failureCode: null, failureMessage: null });
      } catch (error) {
        if (!(error instanceof NoEffectError)) throw error;
        stopped = true;
        outcomes.push({ effectResultId, channel: effect.channel, outcome: "PROVEN_NO_EFFECT_FAILURE", receipt: null, failureCode: error.code, failureMessage: error.message });
      }
    }
    const proven = outcomes.filter((outcome) => outcome.outcome === "PROVEN_SUCCESS");
    // Nothing at all was written: the suggestion fails as a whole.
    if (!record && proven.length === 0) {
      const failed = outcomes.find((outcome) => outcome.failureCode)!;
      throw new NoEffectError(failed.failureCode!, failed.failureMessage!);
    }
    const settledTarget = result.action === "CREATE" ? { ...target.raw, entityId: ownerId } : target.raw;
    const head = record ?? receiptOf(
      { module: target.module, entityType: target.entityType, operation: "UPDATE", service: "aiStandardResultAdapterService.aggregateParentReceipt" }, ownerId,
      { projectId: target.projectId, parentResultId: result.id, parentAction: "UPDATE", parentTarget: settledTarget, requestedBusinessEffect: false },
    );
    return {
      ...head,
      standardResultParentSettlement: {
        parentResultId: result.id, productAction: result.action, settledTarget,
        outcomeClass: proven.length === effects.length ? "FULL_SUCCESS" : "PROVEN_PARTIAL",
        requestedBusinessEffect, businessOutcome: record ? "PROVEN_SUCCESS" : "NOT_REQUESTED",
        requestedManuscriptEffects: effects.map((effect) => effect.channel), settledEffectCount: (record ? 1 : 0) + proven.length,
        businessReceipt: record ?? null, manuscriptReceipts: proven.map((outcome) => ({ channel: outcome.channel, receipt: outcome.receipt })),
        manuscriptOutcomes: outcomes,
      },
    };
  };
}
