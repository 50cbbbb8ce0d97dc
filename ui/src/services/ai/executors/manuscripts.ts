// A suggested new manuscript of an owner: the suggestion's text is saved as a new managed file beside
// the owner's current manuscript through the window's save-as driver, under an operation id derived
// from the suggestion and its claim, so a repeated confirmation continues the same operation instead
// of writing a second copy. The owner's binding is never written.
import { sha256Hex, utf8Bytes } from "../../../data/hashes";
import { NoEffectError, payloadFingerprint, type StandardResultExecutor } from "../standardResults";
import { failureCode, nonBlankText, receiptOf, targetOf } from "./kit";
import type { SaveAsDriver } from "../../saveAs/driver";
import type { OwnerKey } from "../../saveAs/lifecycle";
import type { Row } from "../../../data/row";

/** The owner's manuscript binding and its current file as they are now. */
export interface OwnerManuscriptState {
  currentFileRefId: string;
  defaultManuscriptFileRefId: string;
  currentPath: string;
  currentPathIdentityKey: string;
  currentRevision: string;
  /** The copy is saved beside the current manuscript, so it lies where that one does. */
  currentLocationMode: "managed" | "external";
  bindingId: string;
  /** The binding's own row fields a receipt's binding snapshot carries. */
  bindingUpdatedAt: string;
  defaultFolderFileRefId: string | null;
  /** The current manuscript's text as it is on disk. */
  currentText: string;
  /** The default manuscript's place and text (the current one's when they are the same file). */
  defaultPath: string;
  defaultText: string;
  /** The owner's parent record, for owners that have one (a run's experiment). */
  parentId?: string;
  /** The owner's primary project, for owners that have one (literature). */
  primaryProjectId?: string | null;
}

export interface NewManuscriptPorts {
  driver: Pick<SaveAsDriver, "invoke" | "recover">;
  readOperation(operationId: string): Promise<Row | null>;
  /** Undefined when the owner has no current manuscript to place the copy beside. */
  ownerState(owner: OwnerKey): Promise<OwnerManuscriptState | undefined>;
  /** The registered file's text as it is on disk; undefined when it cannot be read. */
  physicalText(fileRefId: string): Promise<string | undefined>;
  /** How many manuscripts the owner's channel has registered. */
  manuscriptCount(owner: OwnerKey): Promise<number>;
}

/** What the road read back, for the owner's own readback keys. */
interface Facts {
  owner: OwnerKey;
  before: OwnerManuscriptState;
  after: OwnerManuscriptState | undefined;
  op: Row;
  physical: string | undefined;
  bodyFingerprint: string;
  authorizationId: string;
  /** The parent the suggestion names, when it names one. */
  namedParentId: string | undefined;
  targetNamesPrimaryProject: boolean;
  /** The other channel of a two-channel owner, before and after the effect. */
  sibling?: { owner: OwnerKey; before: OwnerManuscriptState | undefined; after: OwnerManuscriptState | undefined };
  counts: Record<string, number>;
}

interface Adapter {
  service: string;
  ownerIdKey: string;
  /** Operation key prefix (none: the suggestion's id is the operation) and readback state by channel. */
  channels: Readonly<Record<string, { operationPrefix?: string; readbackState: string }>>;
  siblingOf?: (channel: string) => string;
  readback: (facts: Facts) => Row;
}

/** The folder part of a path or path identity key: the text before its last "/". */
export const folderOf = (path: string): string => path.slice(0, path.lastIndexOf("/"));

const experimentReadback = ({ before, op }: Facts): Row => ({
  sourceFileRefId: before.currentFileRefId, sourcePathIdentityKey: before.currentPathIdentityKey, candidatePathIdentityKey: op.targetPathIdentityKey ?? null,
  sourceDirectoryPathIdentityKey: folderOf(before.currentPathIdentityKey), candidateDirectoryPathIdentityKey: folderOf(String(op.targetPathIdentityKey ?? "")),
});

const bindingView = (owner: OwnerKey, state: OwnerManuscriptState | undefined): Row | null =>
  state
    ? { id: state.bindingId, ownerType: owner.ownerType, ownerId: owner.ownerId, manuscriptChannel: owner.channel, currentFileRefId: state.currentFileRefId, defaultManuscriptFileRefId: state.defaultManuscriptFileRefId }
    : null;

const samePlace = (a: OwnerManuscriptState | undefined, b: OwnerManuscriptState | undefined): boolean =>
  !!a && !!b && a.currentFileRefId === b.currentFileRefId && a.defaultManuscriptFileRefId === b.defaultManuscriptFileRefId;

/** The keys of a written copy that runs and literature report alike. */
const writtenCopyKeys = ({ op, physical, bodyFingerprint, authorizationId }: Facts, preservationProofMode: string): Row => ({
  authorizationFingerprint: payloadFingerprint(authorizationId), targetIdentityDigest: payloadFingerprint(op.targetPathIdentityKey ?? null),
  artifactAssociation: "INDEPENDENT_MANAGED_MANUSCRIPT", latestVisibleSourceBodyFingerprint: bodyFingerprint,
  physicalSizeBytes: physical === undefined ? null : utf8Bytes(physical).length, bodyNormalization: "CRLF_TO_LF",
  documentTerminalNewline: "one LF for the complete Vorlix Markdown document", preservationProofMode,
  preservationOperationSourceFileRefId: op.sourceFileRefId ?? null,
});

const literatureReadback = (facts: Facts): Row => {
  const { owner, before, after, sibling, counts, targetNamesPrimaryProject } = facts;
  const channels = { [owner.channel]: { owner, before, after }, [sibling!.owner.channel]: sibling! };
  const outline = channels.literature_outline!;
  const notes = channels.dedicated_notes!;
  return {
    // Compared with the target's, which names one only in its full form.
    ...(targetNamesPrimaryProject ? { primaryProjectId: before.primaryProjectId ?? null } : {}),
    ...writtenCopyKeys(facts, "CANONICAL_OPERATION_CONTRACT_NO_BINDING_WRITE_PLUS_DUAL_CHANNEL_EXACT_READBACK"),
    outlineBindingReadback: bindingView(outline.owner, outline.after), dedicatedNotesBindingReadback: bindingView(notes.owner, notes.after),
    previousOutlineCurrentFileRefId: outline.before?.currentFileRefId ?? null, previousDedicatedNotesCurrentFileRefId: notes.before?.currentFileRefId ?? null,
    previousOutlineCurrentBodyFingerprint: outline.before ? payloadFingerprint(outline.before.currentText) : null,
    previousDedicatedNotesCurrentBodyFingerprint: notes.before ? payloadFingerprint(notes.before.currentText) : null,
    outlineManuscriptCount: counts.literature_outline ?? 0, dedicatedNotesManuscriptCount: counts.dedicated_notes ?? 0,
    preEffectBaselineSource: "CANONICAL_NO_BINDING_WRITE_OPERATION_PROOF", firstProvisioningDisposition: "NOT_APPLICABLE_WITH_CURRENT_CONTRACT",
    outlineBindingPreserved: samePlace(outline.before, outline.after), dedicatedNotesPreserved: samePlace(notes.before, notes.after),
  };
};

const runReadback = (facts: Facts): Row => {
  const { owner, before, after, namedParentId } = facts;
  return {
    // The settlement compares the parent with the target's, which names one only in its full form.
    ...(namedParentId ? { parentExperimentId: before.parentId ?? null } : {}),
    ...writtenCopyKeys(facts, "CANONICAL_OPERATION_CONTRACT_NO_BINDING_WRITE_PLUS_EXACT_OPERATION_READBACK"),
    previousCurrentFileRefId: before.currentFileRefId,
    bindingReadback: bindingView(owner, after),
    previousCurrentBodyFingerprint: payloadFingerprint(before.currentText), preEffectBaselineSource: "CANONICAL_NO_BINDING_WRITE_OPERATION_PROOF",
    firstProvisioningDisposition: "NOT_APPLICABLE_WITH_CURRENT_RUN_CREATION_CONTRACT",
  };
};

/** The owners whose new manuscripts this window can write, by target module. */
export const NEW_MANUSCRIPT_ADAPTERS: Readonly<Record<string, Adapter>> = {
  experiment: {
    service: "experimentManuscriptSaveAsAdapter.saveAs", ownerIdKey: "experimentId", readback: experimentReadback,
    channels: { primary: { operationPrefix: "a11-exp-man", readbackState: "AUTHORITATIVE_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED" } },
  },
  experimentRun: {
    service: "experimentRunManuscriptSaveAsAdapter.saveAs", ownerIdKey: "runId", readback: runReadback,
    channels: { primary: { operationPrefix: "a14-run-man", readbackState: "AUTHORITATIVE_RUN_FILE_REF_LIST_PHYSICAL_BODY_BINDING_PRESERVED" } },
  },
  review: {
    service: "reviewCandidateService.saveCandidate", ownerIdKey: "reviewId", readback: experimentReadback,
    channels: { primary: { readbackState: "AUTHORITATIVE_REVIEW_FILE_REF_PHYSICAL_BODY_BINDING_PRESERVED" } },
  },
  literature: {
    service: "literatureManuscriptSaveAsAdapter.saveAs", ownerIdKey: "literatureId", readback: literatureReadback,
    channels: {
      dedicated_notes: { operationPrefix: "a18-lit-notes-man", readbackState: "AUTHORITATIVE_LITERATURE_DEDICATED_NOTES_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_BINDING_PRESERVED" },
      literature_outline: { operationPrefix: "a17-lit-outline-man", readbackState: "AUTHORITATIVE_LITERATURE_OUTLINE_FILE_REF_LIST_PHYSICAL_BODY_DUAL_CHANNEL_BINDING_PRESERVED" },
    },
    siblingOf: (channel) => (channel === "dedicated_notes" ? "literature_outline" : "dedicated_notes"),
  },
};
const stemOf = (path: string): string => path.slice(path.lastIndexOf("/") + 1).replace(/\.(md|markdown)$/i, "") || "manuscript";

/** A name the operation alone decides, so every attempt of one operation targets the same file. */
const targetPathOf = (sourcePath: string, operationId: string): string =>
  `${folderOf(sourcePath)}/${stemOf(sourcePath)}.ai-${payloadFingerprint(operationId).slice(-8)}.md`;

/** What the write of one copy read back: the operation, the new file and the owner afterwards. */
export interface WrittenCopy {
  op: Row;
  fileRefId: string;
  physical: string | undefined;
  after: OwnerManuscriptState | undefined;
}

/**
 * Writes `body` as a new managed file beside the owner's current manuscript (`before`) under
 * `operationId`, or continues that operation when an earlier attempt started it, and reads it back.
 * A failure proven to have written nothing is a NoEffectError with `code`.
 */
export async function writeCopyBeside(
  ports: NewManuscriptPorts, input: { owner: OwnerKey; before: OwnerManuscriptState; operationId: string; body: string; consumerId: string; handle: string; code: string },
): Promise<WrittenCopy> {
  const { owner, before, operationId, body, code } = input;
  // The store settles only a copy in the record's managed folder.
  if (before.currentLocationMode !== "managed") throw new NoEffectError(code, "The record's current manuscript is not in its managed folder.");
  const existing = await ports.readOperation(operationId);
  if (!existing) {
    const identity = { sourceFileRefId: before.currentFileRefId, sourcePathIdentityKey: before.currentPathIdentityKey, sourceRevision: before.currentRevision, sourceRuntimeGeneration: 0 };
    const answer = await ports.driver.invoke({
      owner, operationId, sourceWindowRole: "current", sourceRuntimeHandle: input.handle,
      freeze: async () => ({
        snapshotId: operationId, rawText: body, snapshotSha256: await sha256Hex(body), snapshotByteLength: utf8Bytes(body).length,
        encodingContractVersion: "utf-8", newlineContractVersion: body.includes("\n") ? "lf" : "none", sourcePath: before.currentPath, identity,
      }),
      currentSourceIdentity: () => identity,
      ownerWritable: () => true,
      selectTarget: async () => ({ status: "selected", path: targetPathOf(before.currentPath, operationId), requestToken: operationId, placement: "source-folder", suggestedFilename: "" }),
      classifyTarget: async () => ({ ok: true }), targetLocationMode: "managed",
      createConsumerId: () => input.consumerId,
      // The copy is only registered; the user opens it from the record's manuscripts.
      present: () => true,
    });
    if (answer.status === "canceled") throw new NoEffectError(code, "The manuscript was not saved.");
    if (answer.status === "failed" && answer.failure.writeApplied === false) throw new NoEffectError(answer.failure.code, `The manuscript could not be saved (${answer.failure.code}).`);
    // A written copy whose road did not finish keeps the claim; the next confirmation resumes it.
    if (answer.status !== "success") throw new Error(answer.status === "failed" ? answer.failure.code : answer.errorCode);
  } else if (existing.stage !== "completed") {
    const recovered = await ports.driver.recover({ operationId, expectedOwner: owner, ownerWritable: true });
    if (recovered.status !== "success") throw new Error(recovered.status === "contained" ? recovered.blockingCode : recovered.errorCode);
  }
  const op = await ports.readOperation(operationId);
  const fileRefId = nonBlankText(op?.targetFileRefId);
  if (!op || op.stage !== "completed" || !fileRefId) throw new Error("SAVE_AS_OPERATION_STALE");
  return { op, fileRefId, physical: await ports.physicalText(fileRefId), after: await ports.ownerState(owner) };
}

/** The suggestion's manuscript text as it is written: LF line ends and one final LF. */
export function suggestedBody(payload: unknown, code: string): string {
  const proposed = (payload as { body?: unknown } | null)?.body;
  if (typeof proposed !== "string" || proposed.trim() === "") throw new NoEffectError(code, "The suggestion carries no manuscript text.");
  return proposed.replace(/\r\n/g, "\n").replace(/\n*$/, "\n");
}

/** The owner's binding as a receipt carries it, before or after the effect. */
export const bindingSnapshot = (owner: OwnerKey, state: OwnerManuscriptState): Row => ({
  id: state.bindingId, ownerType: owner.ownerType, ownerId: owner.ownerId, manuscriptChannel: owner.channel, defaultFolderFileRefId: state.defaultFolderFileRefId,
  defaultManuscriptFileRefId: state.defaultManuscriptFileRefId || null, currentFileRefId: state.currentFileRefId, updatedAt: state.bindingUpdatedAt,
});

export function newManuscriptExecutor(module: string, ports: NewManuscriptPorts): StandardResultExecutor {
  const adapter = NEW_MANUSCRIPT_ADAPTERS[module]!;
  return async (result, payload, claim) => {
    const target = targetOf(result);
    const code = failureCode(module, "NEW_MANUSCRIPT");
    const channel = nonBlankText(target.raw.manuscriptChannel);
    const form = channel ? adapter.channels[channel] : undefined;
    if (target.module !== module || target.entityType !== module || !target.entityId || !channel || !form) {
      throw new NoEffectError(code, "The suggestion names no manuscript this record can take.");
    }
    const body = suggestedBody(payload, code);
    const owner: OwnerKey = { ownerType: module, ownerId: target.entityId, channel };
    // A review's candidate is named by the suggestion alone; the others by the suggestion and its claim.
    const operationId = form.operationPrefix ? `${form.operationPrefix}:${result.id}:${claim.authorizationId}` : result.id;
    const siblingOwner = adapter.siblingOf ? { ...owner, channel: adapter.siblingOf(channel) } : undefined;

    const before = await ports.ownerState(owner);
    if (!before) throw new NoEffectError(code, "The record has no current manuscript to save the new one beside.");
    const siblingBefore = siblingOwner ? await ports.ownerState(siblingOwner) : undefined;
    if (siblingOwner && !siblingBefore) throw new NoEffectError(code, "The record's other manuscript channel could not be read.");
    if (module === "literature" && "primaryProjectId" in target.raw && (before.primaryProjectId ?? null) !== target.primaryProjectId) {
      throw new NoEffectError(code, "The record belongs to another project than the suggestion names.");
    }
    if (target.parentExperimentId && before.parentId !== target.parentExperimentId) throw new NoEffectError(code, "The record belongs to another parent than the suggestion names.");
    const { op, fileRefId, physical, after } = await writeCopyBeside(ports, {
      owner, before, operationId, body, code, handle: `suggestion:${result.id}`, consumerId: `suggestion:${module}:${target.entityId}:${result.id}`,
    });
    const sibling = siblingOwner ? { owner: siblingOwner, before: siblingBefore, after: await ports.ownerState(siblingOwner) } : undefined;
    const counts: Record<string, number> = {};
    for (const key of siblingOwner ? [owner, siblingOwner] : []) counts[key.channel] = await ports.manuscriptCount(key);
    const bodyFingerprint = payloadFingerprint(body);
    return receiptOf({ module, entityType: "fileRef", operation: "NEW_MANUSCRIPT", service: adapter.service }, fileRefId, {
      [adapter.ownerIdKey]: owner.ownerId, projectId: target.projectId, manuscriptChannel: channel, resultId: result.id, authorizationId: claim.authorizationId,
      operationId, operationGeneration: op.operationGeneration,
      candidateRequestId: form.operationPrefix ? `${operationId}:${String(op.operationGeneration)}` : operationId,
      candidateOccurredAt: String(op.updatedAt ?? ""), fileRefId,
      resourceKind: "file", fileRole: "manuscript", targetLocationMode: op.targetLocationMode ?? null, operationStage: op.stage,
      d1CommitState: op.d1CommitState, d2CommitState: op.d2CommitState,
      confirmedPayloadFingerprint: claim.fingerprint, confirmedBodyFingerprint: bodyFingerprint,
      physicalBodyFingerprint: physical === undefined ? null : payloadFingerprint(physical), physicalEncoding: "utf-8",
      documentLineEnding: "LF",
      bindingPreserved: samePlace(before, after), currentChanged: after?.currentFileRefId !== before.currentFileRefId, defaultChanged: after?.defaultManuscriptFileRefId !== before.defaultManuscriptFileRefId,
      formalSwitchInvoked: false, readbackState: form.readbackState,
      ...adapter.readback({ owner, before, after, op, physical, bodyFingerprint, authorizationId: claim.authorizationId, namedParentId: target.parentExperimentId, targetNamesPrimaryProject: "primaryProjectId" in target.raw, counts, ...(sibling ? { sibling } : {}) }),
    });
  };
}
