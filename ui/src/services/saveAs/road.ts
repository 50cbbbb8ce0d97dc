// The save-as road after the operation exists: each step is chosen from the rows read back, never
// from the answer of the previous command, so a lost answer and a crash resume the same way.
import { nowIso } from "../../data/clock";
import { sha256Hex, utf8Bytes } from "../../data/hashes";
import { fileRefRepository } from "../fileRefRepository";
import { verifyInterruptedTarget, type SaveAsOperationView } from "../interruptedSaveAsVerification";
import { readConfiguredManagedRoot } from "../managedRoot";
import { passThrough } from "../markdownFileClient";
import type { OwnerKey, SaveAsLifecycleRegistry, SaveAsPresentation } from "./lifecycle";
import type { Row } from "../../data/row";

/** Sends one backend command; a rejection throws the backend's value (code text or object). */
export interface SaveAsBackend {
  send(command: string, payload: Record<string, unknown>): Promise<unknown>;
}

/** The desktop bridge: replies and rejections exactly as the backend sent them. */
export const bridgeSaveAsBackend: SaveAsBackend = { send: passThrough };

/** The written target's file reference and physical identity against what D1 recorded. */
export async function verifyWrittenTarget(op: Row): Promise<string | null> {
  const verified = await verifyInterruptedTarget(op as unknown as SaveAsOperationView, {
    readFileRef: (id) => fileRefRepository.getById(id),
    observeTarget: async (targetPath) => (await passThrough("observe_save_as_target_candidate", { targetPath })) as Row,
  });
  return verified.verificationError;
}

const EXPLICIT_READ_LIMIT = 1_048_576;

/**
 * The target of a first write in doubt, read as the editor reads a manuscript and observed before
 * and after the read. A target larger than the explicit read allows cannot be inspected.
 */
export async function inspectWrittenD1Target(op: Row): Promise<D1Inspection> {
  const path = String(op.targetDisplayPath ?? "");
  const observe = async () => (await passThrough("observe_save_as_target_candidate", { targetPath: path })) as Row;
  const before = await observe();
  if (before.targetExists !== true) return { kind: "absent" };
  const managed = op.targetLocationMode === "managed";
  const root = managed ? (await readConfiguredManagedRoot()).root : undefined;
  if (managed && !root) return { kind: "unknown", code: "SAVE_AS_D1_READBACK_FAILED" };
  const read = (await passThrough("read_explicit_manuscript_file", {
    filePath: path, expectedPathIdentity: op.targetPathIdentityKey, expectedFileName: path.slice(path.lastIndexOf("/") + 1),
    locationMode: managed ? "managed" : "external", configuredRoot: root ?? null,
  })) as Row;
  if (read.status !== "success") {
    // The frozen text is valid UTF-8 and, when it fits, within the read's limit: such a file is not it.
    const notIt = read.errorCode === "MANUSCRIPT_ENCODING_INVALID"
      || (read.errorCode === "MANUSCRIPT_FILE_TOO_LARGE" && num(op, "snapshotByteLength") <= EXPLICIT_READ_LIMIT);
    return notIt ? { kind: "mismatch" } : { kind: "unknown", code: "SAVE_AS_D1_READBACK_FAILED" };
  }
  const after = await observe();
  const hash = before.targetPhysicalIdentityHash;
  if (typeof hash !== "string" || after.targetPhysicalIdentityHash !== hash) return { kind: "unknown", code: "SAVE_AS_D1_READBACK_FAILED" };
  const content = String(read.content ?? "");
  const readbackSha256 = await sha256Hex(content);
  const byteLength = utf8Bytes(content).length;
  if (readbackSha256 !== op.snapshotSha256 || byteLength !== op.snapshotByteLength) return { kind: "mismatch" };
  return { kind: "exact", physicalIdentityHash: hash, readbackSha256, readbackRevision: String(read.revision ?? ""), byteLength };
}

export type Activated = { ok: true; handle: string; sessionKey: string; runtimeGeneration: number } | { ok: false; code: string };

/** The manuscript runtime as the road needs it: activate the copy, know and close its binding. */
export interface CandidateRuntime {
  activate(input: { operationId: string; operationGeneration: number; processGeneration: string; receiptId: string; consumerId: string; owner: OwnerKey; fileRefId: string; targetPath: string }): Promise<Activated>;
  hasBinding(receiptId: string): boolean;
  close(receiptId: string): Promise<"closed" | "already_absent" | "blocked">;
}

export interface Rows { op: Row | null; custody: Row | null; fin: Row | null }

export interface RoadContext {
  backend: SaveAsBackend;
  runtime: CandidateRuntime;
  registry: SaveAsLifecycleRegistry;
  presentation: SaveAsPresentation;
  operationId: string;
  owner: OwnerKey;
  consumerId: string;
  consumerGeneration: number;
  /** The step before the operation exists and D1; only a fresh request has them. */
  create?: () => Promise<void>;
  d1?: (op: Row) => Promise<void>;
  /** Containment policy for a copy whose runtime binding is gone before presentation. */
  windowPPolicyId?: string;
  /** Only a recovery inspects a first write whose outcome is unknown; a fresh request never does. */
  inspectD1?: (op: Row) => Promise<D1Inspection>;
  /**
   * Set when a finalization coordinator takes the lifecycle decision: the road stops "presented"
   * before it, and goes on once `memo.decision` holds the coordinator's answer.
   */
  awaitDecision?: boolean;
  memo: {
    handle?: string; sessionKey?: string; runtimeGeneration?: number; permitId?: string; fileRefId?: string; d1Outcome?: string; decision?: "prepared" | "rejected";
    /** D1's proof, kept once its read-back text matched it; false when the reply did not hold together. */
    d1Proof?: Row | false;
  };
}

/** What the target of a first write in doubt holds: exactly the frozen text, nothing, something else, or unreadable. */
export type D1Inspection =
  | { kind: "exact"; physicalIdentityHash: string; readbackSha256: string; readbackRevision: string; byteLength: number }
  | { kind: "absent" }
  | { kind: "mismatch" }
  | { kind: "unknown"; code: string };

export type RoadEnd =
  | { status: "success"; rows: Rows; handle?: string; sessionKey?: string }
  | { status: "presented"; rows: Rows }
  | { status: "failed"; code: string; writeApplied: boolean | "unknown"; rows: Rows }
  | { status: "recovery-required" | "presentation-recovery-required" | "blocked"; code: string; rows: Rows }
  | { status: "contained"; code: string; rows: Rows; policyId: string; contained: unknown };

const text = (row: Row | null, key: string): string | undefined => (typeof row?.[key] === "string" ? (row[key] as string) : undefined);
const num = (row: Row | null, key: string): number => (typeof row?.[key] === "number" ? (row[key] as number) : 0);

/**
 * D1's answer as the interface keeps it: the proof only when the read-back text has exactly the
 * proof's SHA-256 and UTF-8 length; anything else is false (never taken for a good write).
 */
export async function acceptD1Reply(reply: unknown): Promise<Row | false> {
  const { proof, readbackText } = (reply ?? {}) as { proof?: Row; readbackText?: unknown };
  if (!proof || typeof readbackText !== "string") return false;
  const bytes = utf8Bytes(readbackText).length;
  return (await sha256Hex(readbackText)) === proof.d1ReadbackSha256 && bytes === proof.byteLength ? proof : false;
}

/** Before D2: a kept proof must still be what the row's first-phase columns say (a lost reply keeps none). */
function d1ProofHolds(proof: Row | false | undefined, op: Row): boolean {
  if (proof === undefined) return true;
  return proof !== false && proof.physicalTargetIdentityHash === op.d1PhysicalIdentityHash && proof.d1ReadbackSha256 === op.d1ReadbackSha256
    && proof.byteLength === op.d1ByteLength && proof.encodingContractVersion === op.encodingContractVersion && proof.newlineContractVersion === op.newlineContractVersion;
}

/** The code of a rejection: a bare code text, a structured rejection's code, else unknown. */
export function codeOf(rejection: unknown): string {
  const raw = typeof rejection === "string" ? rejection : (rejection as { code?: unknown } | null)?.code;
  const code = typeof raw === "string" ? /^[A-Z0-9_]+/.exec(raw)?.[0] : undefined;
  return code ?? "SAVE_AS_RESPONSE_UNKNOWN";
}

const IDENTITY_KEYS = [
  "operationGeneration", "producerProcessGeneration", "ownerType", "ownerId", "channel", "sourceWindowRole", "sourceFileRefId",
  "sourcePathIdentityKey", "sourceRevision", "sourceRuntimeGeneration", "snapshotSha256", "snapshotByteLength", "encodingContractVersion",
  "newlineContractVersion", "targetDisplayPath", "targetPathIdentityKey", "targetLocationMode", "targetParentPathIdentityKey",
  "targetParentPhysicalIdentityHash",
] as const;
const STATE_KEYS = [
  "revision", "commitFenceRevision", "stage", "d1CommitState", "d2CommitState", "reconciliationState", "claimToken", "claimRevision",
  "claimProcessGeneration", "observationGeneration", "observationRevision",
] as const;

const pick = (row: Row, keys: readonly string[]): Row => Object.fromEntries(keys.map((k) => [k, row[k] ?? null]));

/** The expected state a transition or commit names: built from the row just read, never remembered. */
export function expectationOf(op: Row): Row {
  return { ...pick(op, STATE_KEYS), identity: pick(op, IDENTITY_KEYS) };
}

export async function readRows(backend: SaveAsBackend, operationId: string): Promise<Rows> {
  const [op, custody, fin] = await Promise.all([
    backend.send("readback_save_as_operation", { operationId }),
    backend.send("readback_save_as_candidate_custody", { operationId }),
    backend.send("readback_save_as_finalization", { operationId }),
  ]);
  return { op: (op as Row | null) ?? null, custody: (custody as Row | null) ?? null, fin: (fin as Row | null) ?? null };
}

const fingerprint = (r: Rows): string =>
  JSON.stringify([r.op?.revision, r.op?.stage, r.custody?.revision, r.custody?.custodyState, r.custody?.currentCustodyAuthority, r.fin?.revision, r.fin?.finalizationState]);

type Step = { run: () => Promise<void> } | { end: RoadEnd };

const transition = (ctx: RoadContext, op: Row, intent: string) =>
  ctx.backend.send("transition_save_as_operation", { input: { operationId: ctx.operationId, expected: expectationOf(op), mutation: { intent } } });

const transferCustody = (ctx: RoadContext, custody: Row, nextAuthority: string) =>
  ctx.backend.send("transfer_save_as_candidate_custody", {
    input: { operationId: ctx.operationId, expectedCustodyRevision: custody.revision, receiptId: custody.receiptId, nextAuthority },
  });

/** Opens the copy in this process's manuscript runtime; the road keeps its handle. */
async function activateInRuntime(ctx: RoadContext, op: Row, custody: Row): Promise<{ handle: string; runtimeGeneration: number }> {
  const activated = await ctx.runtime.activate({
    operationId: ctx.operationId, operationGeneration: num(op, "operationGeneration"), processGeneration: text(op, "producerProcessGeneration") ?? "",
    receiptId: String(custody.receiptId), consumerId: ctx.consumerId, owner: ctx.owner, fileRefId: String(custody.candidateFileRefId ?? ""),
    targetPath: text(op, "targetDisplayPath") ?? "",
  });
  if (!activated.ok) throw activated.code;
  Object.assign(ctx.memo, { handle: activated.handle, sessionKey: activated.sessionKey, runtimeGeneration: activated.runtimeGeneration });
  return activated;
}

async function activate(ctx: RoadContext, op: Row, custody: Row, recovery: boolean): Promise<void> {
  const receiptId = String(custody.receiptId);
  const activated = await activateInRuntime(ctx, op, custody);
  const fresh = { runtimeHandle: activated.handle, runtimeGeneration: activated.runtimeGeneration };
  if (!recovery) {
    await ctx.backend.send("record_save_as_candidate_activation", { input: { operationId: ctx.operationId, expectedCustodyRevision: custody.revision, receiptId, ...fresh } });
    return;
  }
  await ctx.backend.send("record_save_as_candidate_recovery_activation", {
    input: {
      operationId: ctx.operationId, receiptId, expectedCustodyRevision: custody.revision, ...ctx.owner, candidateFileRefId: custody.candidateFileRefId,
      expectedRuntimeHandle: custody.runtimeHandle ?? null, expectedRuntimeConsumerId: custody.runtimeConsumerId,
      expectedRuntimeGeneration: custody.runtimeGeneration ?? null, ...fresh, runtimeConsumerId: ctx.consumerId,
    },
  });
}

async function present(ctx: RoadContext, op: Row, custody: Row): Promise<void> {
  if (!ctx.memo.permitId) {
    const runtime = { sessionHandle: ctx.memo.handle ?? String(custody.runtimeHandle ?? ""), sessionKey: ctx.memo.sessionKey ?? "" };
    const issued = ctx.presentation.issue({ operationId: ctx.operationId, consumerId: ctx.consumerId, consumerGeneration: ctx.consumerGeneration, runtime });
    if (!issued.ok) throw issued.failure.code;
    ctx.memo.permitId = issued.value.permitId;
  }
  const handed = await ctx.presentation.transfer(ctx.memo.permitId);
  if (!handed.ok) throw handed.failure.code;
  if (custody.currentCustodyAuthority !== "outputs_adapter") await transferCustody(ctx, custody, "outputs_adapter");
  await ctx.backend.send("record_save_as_presentation_completed", {
    input: {
      operationId: ctx.operationId, expectedOperationRevision: op.revision, receiptId: custody.receiptId, permitId: ctx.memo.permitId,
      operationGeneration: op.operationGeneration, processGeneration: op.producerProcessGeneration,
      terminalOutcomeId: `outcome:${ctx.operationId}`, terminalOutcomeCode: "TERMINAL_SUCCESS", terminalOutcomeRevision: 1,
    },
  });
}

function decisionReceipt(ctx: RoadContext, fin: Row, decision: string): Row {
  return {
    decisionVersion: 1, lifecycleDecisionId: `${decision === "revoked" ? "revoke" : "decision"}:${ctx.operationId}`, finalizationRequestId: fin.finalizationRequestId,
    acknowledgementNonce: fin.acknowledgementNonce, operationId: ctx.operationId, receiptId: fin.receiptId, ownerType: fin.ownerType,
    ownerId: fin.ownerId, channel: fin.channel, candidateFileRefId: fin.candidateFileRefId, ownerInstanceToken: fin.ownerInstanceToken,
    mountToken: fin.mountToken, leaseToken: fin.leaseToken, mountGeneration: fin.mountGeneration, replacementGeneration: fin.replacementGeneration,
    provisionalInstallId: `install:${ctx.operationId}`, decision, decisionCreatedAt: nowIso(),
  };
}

function finalizationStep(ctx: RoadContext, op: Row, custody: Row, fin: Row): Step {
  const send = (command: string, input: Row) => ({ run: async () => void (await ctx.backend.send(command, { input })) });
  const claim = { expectedFinalizationRevision: fin.revision, claimToken: fin.claimToken };
  switch (fin.finalizationState) {
    case "presentation_completed": {
      const lease = ctx.registry.mount(ctx.owner);
      return send("issue_save_as_finalization_request", { operationId: ctx.operationId, expectedFinalizationRevision: fin.revision, receiptId: fin.receiptId, ...lease });
    }
    case "lifecycle_install_pending": {
      if (!fin.claimToken) {
        return send("claim_save_as_finalization", { operationId: ctx.operationId, expectedFinalizationRevision: fin.revision, finalizationRequestId: fin.finalizationRequestId, claimGeneration: 1 });
      }
      if (ctx.awaitDecision && !ctx.memo.decision) return { end: { status: "presented", rows: { op, custody, fin } } };
      const handle = ctx.memo.handle ?? text(custody, "runtimeHandle");
      const lease = { leaseToken: String(fin.leaseToken ?? "") };
      const decision = ctx.memo.decision ?? (ctx.registry.decide(ctx.operationId, ctx.owner, lease, handle) === "installed" ? "prepared" : "rejected");
      return send("record_save_as_lifecycle_decision", { ...claim, receipt: decisionReceipt(ctx, fin, decision) });
    }
    case "lifecycle_rejected":
      return send("record_save_as_revoked_decision", { ...claim, receipt: decisionReceipt(ctx, fin, "revoked") });
    case "lifecycle_prepared":
      if (custody.currentCustodyAuthority === "outputs_adapter") return { run: async () => void (await transferCustody(ctx, custody, "outputs_lifecycle")) };
      return send("record_save_as_lifecycle_decision", { ...claim, receipt: decisionReceipt(ctx, fin, "installed") });
    case "lifecycle_installed":
      return send("finalize_save_as_operation", {
        operationId: ctx.operationId, ...claim, lifecycleDecisionId: fin.lifecycleDecisionId, provisionalInstallId: fin.provisionalInstallId,
      });
    case "revoked":
      return compensationStep(ctx, custody, fin);
    default:
      return { end: { status: "blocked", code: text(op, "blockingCode") ?? "SAVE_AS_FINALIZATION_STATE_CONFLICT", rows: { op, custody, fin } } };
  }
}

function compensationStep(ctx: RoadContext, custody: Row, fin: Row): Step {
  const receiptId = String(custody.receiptId);
  const state = custody.custodyState;
  if (state === "cleanup_resolved" || state === "process_generation_retired" || state === "cleanup_blocked") {
    const command = state === "cleanup_blocked" ? "block_save_as_finalization" : "complete_save_as_finalization_compensation";
    return { run: async () => void (await ctx.backend.send(command, { input: { operationId: ctx.operationId, expectedFinalizationRevision: fin.revision, claimToken: fin.claimToken } })) };
  }
  // Only a receipt left over by an earlier attempt is claimed; a copy still held is closed and
  // recorded by the automatic cycle, which takes no claim (the backend refuses to claim it).
  if (state === "residual_unclaimed" || state === "cleanup_retryable") {
    return { run: async () => void (await ctx.backend.send("claim_save_as_candidate_cleanup", { input: { operationId: ctx.operationId, expectedCustodyRevision: custody.revision } })) };
  }
  const explicit = state === "cleanup_claimed";
  return {
    run: async () => {
      const { result, errorCode } = await cleanupAttempt(ctx, custody, !explicit);
      ctx.registry.complete(ctx.operationId, "revoked");
      await ctx.backend.send("record_save_as_candidate_cleanup", {
        input: {
          operationId: ctx.operationId, expectedCustodyRevision: custody.revision, receiptId, cleanupClaimToken: explicit ? custody.cleanupClaimToken ?? null : null,
          cycle: explicit ? "explicit" : "automatic", result, errorCode,
        },
      });
    },
  };
}

/**
 * One cleanup attempt of a copy no longer wanted, classified as the receipt allows: a copy never
 * activated, a copy of a process that is gone, a copy this runtime holds no binding for (blocked:
 * closing it is not possible from here), else the runtime's own close.
 */
async function cleanupAttempt(ctx: RoadContext, custody: Row, automatic: boolean): Promise<{ result: string; errorCode: string | null }> {
  const receiptId = String(custody.receiptId);
  const bound = ctx.runtime.hasBinding(receiptId);
  const current = ((await ctx.backend.send("observe_save_as_process_generation", {})) as { processGeneration?: string } | null)?.processGeneration;
  const ownProcess = typeof custody.processGeneration !== "string" || custody.processGeneration === current;
  if (automatic && custody.custodyState === "activation_planned" && !bound && ownProcess) return { result: "not_activated", errorCode: null };
  if (!ownProcess) {
    // A recovery re-opened the earlier process's copy here: its session goes too, the record says retired.
    if (bound) await ctx.runtime.close(receiptId).catch(() => undefined);
    return { result: "process_generation_retired", errorCode: null };
  }
  if (!bound) return { result: "cleanup_blocked", errorCode: "SAVE_AS_CUSTODY_RUNTIME_BINDING_MISSING" };
  const closed = await ctx.runtime.close(receiptId);
  return closed === "blocked" ? { result: "cleanup_blocked", errorCode: "SAVE_AS_CLEANUP_BLOCKED" } : { result: closed, errorCode: null };
}

function nextStep(ctx: RoadContext, rows: Rows): Step {
  const { op, custody, fin } = rows;
  if (!op) return ctx.create ? { run: ctx.create } : { end: { status: "failed", code: "SAVE_AS_OPERATION_STALE", writeApplied: false, rows } };
  const stage = text(op, "stage");
  switch (stage) {
    case "pre_d1_claimed":
      return ctx.d1 ? { run: () => ctx.d1!(op) } : { end: { status: "recovery-required", code: "SAVE_AS_OPERATION_STALE", rows } };
    case "d1_commit_unknown":
      const inspect = ctx.inspectD1;
      if (!inspect) return { end: { status: "failed", code: "SAVE_AS_D1_COMMIT_UNKNOWN", writeApplied: "unknown", rows } };
      if (ctx.memo.d1Outcome) return { end: { status: "recovery-required", code: ctx.memo.d1Outcome, rows } };
      return { run: () => reconcileD1(ctx, op, inspect) };
    case "d1_confirmed":
      if (!d1ProofHolds(ctx.memo.d1Proof, op)) return { end: { status: "recovery-required", code: "SAVE_AS_D1_READBACK_MISMATCH", rows } };
      return {
        run: async () => {
          const d2 = (await ctx.backend.send("atomic_commit_save_as_d2", { input: { operationId: ctx.operationId, expected: expectationOf(op) } })) as { fileRef?: { id?: string } } | null;
          if (d2?.fileRef?.id) ctx.memo.fileRefId = d2.fileRef.id;
        },
      };
    case "d2_commit_unknown":
      return { end: { status: "recovery-required", code: "SAVE_AS_D2_COMMIT_UNKNOWN", rows } };
    case "d2_confirmed":
      return { run: async () => void (await transition(ctx, op, "enter_r3_activation_pending")) };
    case "r3_activation_pending":
      if (!custody) {
        return {
          run: async () => void (await ctx.backend.send("plan_save_as_candidate_custody", {
            input: { operationId: ctx.operationId, expectedOperationRevision: op.revision, candidateFileRefId: op.targetFileRefId ?? ctx.memo.fileRefId ?? null, runtimeConsumerId: ctx.consumerId },
          })),
        };
      }
      if (custody.custodyState === "activation_planned") return { run: () => activate(ctx, op, custody, false) };
      return heldStep(ctx, rows, () => transition(ctx, op, "enter_p4_presentation_pending"));
    case "p4_presentation_pending":
      if (!custody) return { end: { status: "recovery-required", code: "SAVE_AS_CUSTODY_NOT_FOUND", rows } };
      if (!fin) return heldStep(ctx, rows, () => present(ctx, op, custody));
      return finalizationStep(ctx, op, custody, fin);
    case "completed":
      if (custody && custody.currentCustodyAuthority !== "installed_session") return { run: async () => void (await transferCustody(ctx, custody, "installed_session")) };
      ctx.registry.complete(ctx.operationId, "installed");
      return { end: { status: "success", rows, handle: ctx.memo.handle ?? text(custody, "runtimeHandle"), sessionKey: ctx.memo.sessionKey } };
    case "finalization_compensated":
      return { end: { status: "failed", code: text(op, "blockingCode") ?? "SAVE_AS_FINALIZATION_COMPENSATED", writeApplied: true, rows } };
    default:
      return { end: { status: "blocked", code: text(op, "blockingCode") ?? "SAVE_AS_OPERATION_STALE", rows } };
  }
}

// Seeded once per interface instance; every observation takes a generation above the row's own.
let observationGeneration = Date.now();
function nextObservationGeneration(op: Row): number {
  observationGeneration = Math.max(observationGeneration + 2, num(op, "observationGeneration") + 2);
  return observationGeneration;
}

const sameObservation = (a: Row | null, b: Row | null): boolean =>
  !!a && !!b && (["operationId", "operationGeneration", "revision", "stage", "updatedAt"] as const).every((k) => a[k] === b[k]);

/**
 * A first write whose outcome is unknown: observed twice alike, claimed for this process, then
 * settled from what its target holds. The exact frozen text confirms it (the road goes on to the
 * registration); anything else written is blocked as a mismatch; nothing there, or a target that
 * cannot be read, leaves the row as it is with the reason.
 */
async function reconcileD1(ctx: RoadContext, op: Row, inspect: (op: Row) => Promise<D1Inspection>): Promise<void> {
  ctx.memo.d1Outcome = "SAVE_AS_OPERATION_STALE";
  const generation = nextObservationGeneration(op);
  const read = async () => ((await ctx.backend.send("readback_save_as_operation", { operationId: ctx.operationId })) as Row | null) ?? null;
  const first = await read();
  const second = await read();
  if (!sameObservation(first, second) || !sameObservation(op, second)) return;
  let row = second as Row;
  if (row.reconciliationState === "pending" || row.reconciliationState === "claimed") {
    try {
      row = (await ctx.backend.send("claim_save_as_operation_observation", {
        input: { operationId: ctx.operationId, expected: expectationOf(row), observationGeneration: generation + 1 },
      })) as Row;
    } catch {
      ctx.memo.d1Outcome = "SAVE_AS_J0_CLAIM_CONFLICT";
      return;
    }
  }
  const seen = await inspect(row).catch((): D1Inspection => ({ kind: "unknown", code: "SAVE_AS_D1_READBACK_FAILED" }));
  const settle = async (mutation: Row, outcome: string | undefined) => {
    try {
      await ctx.backend.send("transition_save_as_operation", { input: { operationId: ctx.operationId, expected: expectationOf(row), mutation } });
      ctx.memo.d1Outcome = outcome;
    } catch {
      ctx.memo.d1Outcome = "SAVE_AS_J0_CAS_CONFLICT";
    }
  };
  switch (seen.kind) {
    case "absent":
      ctx.memo.d1Outcome = "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN";
      return;
    case "unknown":
      ctx.memo.d1Outcome = seen.code;
      return;
    case "mismatch":
      return settle({ intent: "block_reconciliation", blocking_code: "SAVE_AS_D1_READBACK_MISMATCH" }, "SAVE_AS_D1_READBACK_MISMATCH");
    default:
      if (!seen.readbackRevision) {
        ctx.memo.d1Outcome = "SAVE_AS_D1_READBACK_MISMATCH";
        return;
      }
      return settle({
        intent: "confirm_d1", d1_physical_identity_hash: seen.physicalIdentityHash, d1_readback_sha256: seen.readbackSha256,
        d1_readback_revision: seen.readbackRevision, d1_byte_length: seen.byteLength, d1_proof_generation: num(row, "operationGeneration"),
      }, undefined);
  }
}

/**
 * A held copy whose runtime binding this process does not have (a restart). Before the
 * presentation phase it is re-activated and its custody taken over by shared recovery. Once the
 * operation waits for its presentation the backend accepts no recovery activation: a copy still
 * held by its activating process is contained through window P when the caller gives a policy;
 * otherwise the copy is opened again in this runtime and the presentation goes on from there.
 */
function heldStep(ctx: RoadContext, rows: Rows, next: () => Promise<unknown>): Step {
  const { op, custody } = rows as { op: Row; custody: Row };
  const receiptId = String(custody.receiptId);
  if (ctx.memo.handle || ctx.runtime.hasBinding(receiptId)) return { run: async () => void (await next()) };
  if (text(op, "stage") !== "p4_presentation_pending") return { run: () => activate(ctx, op, custody, true) };
  const strandedInWindowP = custody.custodyState === "activated_held" && custody.currentCustodyAuthority === "r3_authority";
  if (ctx.windowPPolicyId && strandedInWindowP) {
    const policyId = ctx.windowPPolicyId;
    const filled = (v: unknown) => typeof v === "string" && v.trim() !== "";
    const inputHolds = typeof op.targetFileRefId === "string" && custody.operationId === op.operationId && filled(custody.receiptId)
      && filled(custody.runtimeHandle) && filled(custody.runtimeConsumerId) && typeof custody.runtimeGeneration === "number";
    if (!inputHolds) return { end: { status: "recovery-required", code: "SAVE_AS_WINDOW_P_CONTAINMENT_INPUT_INVALID", rows } };
    return {
      run: async () => {
        const contained = await ctx.backend.send("contain_pre_presentation_missing_binding_save_as", {
          input: {
            operationId: ctx.operationId, expectedOperationRevision: op.revision, expectedCustodyRevision: custody.revision, receiptId, ...ctx.owner,
            sourceFileRefId: op.sourceFileRefId ?? null, sourcePathIdentityKey: op.sourcePathIdentityKey, targetFileRefId: op.targetFileRefId ?? null,
            targetPathIdentityKey: op.targetPathIdentityKey, expectedProcessGeneration: op.producerProcessGeneration,
            expectedRuntimeHandle: custody.runtimeHandle ?? null, expectedRuntimeConsumerId: custody.runtimeConsumerId ?? null,
            expectedRuntimeGeneration: custody.runtimeGeneration ?? null,
          },
        });
        // Only a containment whose rows say so is reported contained; anything else is not taken for it.
        const { operation: o, custody: c, blockingCode } = (contained ?? {}) as { operation?: Row; custody?: Row; blockingCode?: unknown };
        const holds = o?.stage === "reconciliation_blocked" && o.reconciliationState === "blocked" && o.blockingCode === blockingCode
          && c?.currentCustodyAuthority === "resolved" && c.custodyState === "process_generation_retired" && (c.runtimeHandle ?? null) === null;
        if (!holds) throw "SAVE_AS_WINDOW_P_CONTAINMENT_RESPONSE_INVALID";
        throw { contained, policyId };
      },
    };
  }
  return {
    run: async () => {
      await activateInRuntime(ctx, op, custody);
      await next();
    },
  };
}

const MAX_STEPS = 32;

/** Runs the road from the rows until it ends; a failed step is judged by the rows read after it. */
export async function drive(ctx: RoadContext): Promise<RoadEnd> {
  let rows: Rows;
  try {
    rows = await readRows(ctx.backend, ctx.operationId);
  } catch (e) {
    return { status: "failed", code: codeOf(e), writeApplied: false, rows: { op: null, custody: null, fin: null } };
  }
  for (let i = 0; i < MAX_STEPS; i += 1) {
    const step = nextStep(ctx, rows);
    if ("end" in step) return step.end;
    let failure: unknown;
    let failed = false;
    try {
      await step.run();
    } catch (e) {
      failed = true;
      failure = e;
    }
    let after: Rows;
    try {
      after = await readRows(ctx.backend, ctx.operationId);
    } catch (e) {
      // The step's effect is unknown: before D1 nothing durable can name it, from D1 on the row does.
      const stage = text(rows.op, "stage");
      if (!rows.op || stage === "pre_d1_claimed") return { status: "failed", code: codeOf(e), writeApplied: "unknown", rows };
      return stopped(rows, codeOf(e));
    }
    const contained = (failure as { contained?: unknown; policyId?: string } | undefined)?.contained;
    if (contained !== undefined) {
      return { status: "contained", code: text(after.op, "blockingCode") ?? "SAVE_AS_OPERATION_STALE", rows: after, policyId: String((failure as { policyId: string }).policyId), contained };
    }
    if (fingerprint(after) === fingerprint(rows)) return stopped(rows, failed ? codeOf(failure) : "SAVE_AS_OPERATION_STALE");
    rows = after;
  }
  return stopped(rows, "SAVE_AS_OPERATION_STALE");
}

/** Where a request stops when a step left the rows as they were; the operation says what exists. */
function stopped(rows: Rows, code: string): RoadEnd {
  const stage = text(rows.op, "stage");
  if (!rows.op || stage === "pre_d1_claimed") return { status: "failed", code, writeApplied: false, rows };
  if (stage === "p4_presentation_pending" && !rows.fin) return { status: "presentation-recovery-required", code, rows };
  return { status: "recovery-required", code, rows };
}
