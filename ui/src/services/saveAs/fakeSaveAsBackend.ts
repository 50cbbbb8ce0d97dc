// A small in-memory backend of the save-as commands for the driver's tests: rows, files and a
// fault that fails one command once, before or after its effect.
import type { CandidateRuntime, SaveAsBackend } from "./road";
import type { FrozenSource } from "./driver";
import type { Row } from "../../data/row";
import { sha256Hex, utf8Bytes } from "../../data/hashes";

/** The source the tests copy: its path, the target they pick, the frozen text and identity. */
export const SOURCE = "/d/source.md";
export const TARGET = "/d/copy.md";
export const TEXT = "# Notes\n\nbody\n";
export const IDENTITY = { sourceFileRefId: "ref-src", sourcePathIdentityKey: `path:${SOURCE}`, sourceRevision: "manuscript-physical-v2:1", sourceRuntimeGeneration: 3 };
export const frozen: FrozenSource = {
  snapshotId: "snap-1", rawText: TEXT, snapshotSha256: "b".repeat(64), snapshotByteLength: TEXT.length, encodingContractVersion: "utf8-v1",
  newlineContractVersion: "lf-v1", identity: IDENTITY, sourcePath: SOURCE,
};

type Fault = { command: string; when: "before" | "after" };
const reject = (code: string, mustReread = true) => ({ category: "conflict", code, reason: code, mustReread, retryable: false });

export class FakeSaveAsBackend implements SaveAsBackend {
  readonly ops = new Map<string, Row>();
  readonly custody = new Map<string, Row>();
  readonly fins = new Map<string, Row>();
  readonly files = new Map<string, string>();
  readonly guards = new Map<string, string>();
  readonly log: string[] = [];
  fault: Fault | undefined;
  /** Refuses every call it matches, with no effect (a step that keeps failing until the process dies). */
  refuse: ((command: string, input: Row) => boolean) | undefined;
  /** When set, the first write stops in doubt leaving this text on disk (null: nothing). */
  d1Leaves: string | null | undefined;
  /** When set, D1's reply carries this text instead of what it wrote (a reply that does not hold together). */
  d1Reads: string | undefined;
  processGeneration = "process-1";
  private serial = 0;
  private d1Sha256 = "";

  async send(command: string, payload: Record<string, unknown>): Promise<unknown> {
    this.log.push(command);
    const fault = this.fault?.command === command ? this.fault : undefined;
    if (fault) this.fault = undefined;
    if (fault?.when === "before" || this.refuse?.(command, (payload.input ?? payload) as Row)) throw `${command.toUpperCase()}_RESPONSE_LOSS`;
    // The only digest the fake takes: D1's proof of the text it wrote.
    const input = (payload.input ?? {}) as Row;
    this.d1Sha256 = command === "save_as_create_new_with_readback" ? await sha256Hex(String(input.frozenRawText)) : "";
    const answer = this.apply(command, payload);
    if (fault?.when === "after") throw { code: "SAVE_AS_RESPONSE_UNKNOWN", mustReread: true };
    return structuredClone(answer);
  }

  private op(id: unknown): Row {
    const row = this.ops.get(String(id));
    if (!row) throw "SAVE_AS_OPERATION_NOT_FOUND";
    return row;
  }

  private bump(row: Row, change: Row): void {
    Object.assign(row, change, { revision: Number(row.revision) + 1, updatedAt: `t${++this.serial}` });
  }

  private expect(op: Row, expected: Row | undefined, stage: string): void {
    if (expected?.revision !== op.revision || op.stage !== stage) throw reject("SAVE_AS_OPERATION_STALE");
  }

  private custodyOf(input: Row): Row {
    const row = this.custody.get(String(input.operationId));
    if (!row || row.revision !== input.expectedCustodyRevision) throw "SAVE_AS_CUSTODY_REVISION_CONFLICT";
    return row;
  }

  private finOf(input: Row): Row {
    const row = this.fins.get(String(input.operationId ?? (input.receipt as Row | undefined)?.operationId));
    if (!row || row.revision !== input.expectedFinalizationRevision) throw "SAVE_AS_FINALIZATION_REVISION_CONFLICT";
    return row;
  }

  private apply(command: string, payload: Record<string, unknown>): unknown {
    const input = (payload.input ?? payload) as Row;
    const id = String(input.operationId ?? "");
    switch (command) {
      case "readback_save_as_operation": return this.ops.get(id) ?? null;
      case "readback_save_as_candidate_custody": return this.custody.get(id) ?? null;
      case "readback_save_as_finalization": return this.fins.get(id) ?? null;
      case "observe_save_as_process_generation": return { processGeneration: this.processGeneration };
      case "observe_save_as_target_candidate": {
        const path = String(payload.targetPath);
        return { normalizedTargetPath: path, proposedTargetPathIdentity: `path:${path}`, canonicalParentPathIdentity: "path:/d", parentPhysicalIdentityHash: "a".repeat(64), normalizedFinalFilename: path.slice(path.lastIndexOf("/") + 1) };
      }
      case "acquire_save_as_target_guard": {
        const key = String((payload.target as Row).pathIdentityKey);
        const holder = this.guards.get(key);
        if (holder && holder !== id) throw reject("SAVE_AS_GUARD_CONFLICT");
        this.guards.set(key, id);
        return { proof: `proof:${id}` };
      }
      case "release_save_as_target_guard":
        for (const [key, holder] of this.guards) if (`proof:${holder}` === payload.proof) this.guards.delete(key);
        return null;
      case "create_save_as_operation": {
        const record = payload.record as Row;
        if (this.ops.has(String(record.operationId))) throw reject("SAVE_AS_OPERATION_ALREADY_EXISTS");
        this.ops.set(String(record.operationId), {
          ...record, revision: 1, commitFenceRevision: 0, d1CommitState: "none", d2CommitState: "none", reconciliationState: "none",
          claimToken: `claim:${record.operationId}`, claimRevision: 1, claimProcessGeneration: this.processGeneration, observationGeneration: 1,
          observationRevision: 1, updatedAt: `t${++this.serial}`,
        });
        return this.ops.get(String(record.operationId));
      }
      case "save_as_create_new_with_readback": {
        const source = input.source as Row;
        const op = this.op(source.operationId);
        if (op.stage !== "pre_d1_claimed" || op.revision !== input.j0Revision) throw "SAVE_AS_OPERATION_STALE";
        if (input.guardProof !== `proof:${source.operationId}`) throw "SAVE_AS_GUARD_CONFLICT";
        const path = String((input.target as Row).displayPath);
        if (this.files.has(path)) throw "SAVE_AS_TARGET_ALREADY_EXISTS";
        if (this.d1Leaves !== undefined) {
          if (this.d1Leaves !== null) this.files.set(path, this.d1Leaves);
          this.bump(op, { stage: "d1_commit_unknown", d1CommitState: "unknown", reconciliationState: "pending", blockingCode: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN" });
          throw "SAVE_AS_D1_WRITE_FAILED";
        }
        const text = String(input.frozenRawText);
        this.files.set(path, text);
        const proof = {
          normalizedTargetIdentity: (input.target as Row).pathIdentityKey, physicalTargetIdentityHash: "c".repeat(64), d1ReadbackSha256: this.d1Sha256,
          d1ReadbackRevision: "manuscript-physical-v2:copy", byteLength: utf8Bytes(text).length, encodingContractVersion: source.encodingContractVersion,
          newlineContractVersion: source.newlineContractVersion, proofGeneration: source.operationGeneration,
        };
        this.bump(op, {
          stage: "d1_confirmed", d1CommitState: "confirmed", d1PhysicalIdentityHash: proof.physicalTargetIdentityHash, d1ReadbackSha256: proof.d1ReadbackSha256,
          d1ReadbackRevision: proof.d1ReadbackRevision, d1ByteLength: proof.byteLength, d1ProofGeneration: proof.proofGeneration,
        });
        return { proof, readbackText: this.d1Reads ?? text, writeApplied: true };
      }
      case "atomic_commit_save_as_d2": {
        const op = this.op(id);
        if (op.producerProcessGeneration !== this.processGeneration) throw reject("D2_UNKNOWN_STALE_PERMIT", false);
        this.expect(op, input.expected as Row, "d1_confirmed");
        this.bump(op, { stage: "d2_confirmed", d2CommitState: "confirmed", targetFileRefId: `ref:${id}` });
        return { operation: op, fileRef: { id: `ref:${id}` }, state: "created" };
      }
      case "transition_save_as_operation": {
        const op = this.op(id);
        const intent = (input.mutation as Row).intent;
        const from = {
          enter_r3_activation_pending: "d2_confirmed", enter_p4_presentation_pending: "r3_activation_pending", close_pre_d1: "pre_d1_claimed",
          confirm_d1: "d1_commit_unknown", block_reconciliation: "d1_commit_unknown",
        }[String(intent)];
        const to = {
          enter_r3_activation_pending: "r3_activation_pending", enter_p4_presentation_pending: "p4_presentation_pending", close_pre_d1: "pre_d1_closed",
          confirm_d1: "d1_confirmed", block_reconciliation: "reconciliation_blocked",
        }[String(intent)];
        if (!from || !to) throw reject("SAVE_AS_OPERATION_ILLEGAL_TRANSITION", false);
        this.expect(op, input.expected as Row, from);
        if (intent === "enter_p4_presentation_pending" && !["activated_held", "transferred"].includes(String(this.custody.get(id)?.custodyState))) throw reject("SAVE_AS_CUSTODY_STATE_CONFLICT");
        const mutation = input.mutation as Row;
        if (intent === "confirm_d1" && !(mutation.d1_readback_revision && mutation.d1_byte_length === op.snapshotByteLength)) throw reject("SAVE_AS_J0_ILLEGAL_TRANSITION", false);
        this.bump(op, {
          stage: to, ...(mutation.blocking_code ? { blockingCode: mutation.blocking_code } : {}),
          ...(intent === "confirm_d1" ? { d1CommitState: "confirmed", reconciliationState: "resolved", blockingCode: null } : {}),
          ...(intent === "block_reconciliation" ? { d1CommitState: "blocked", reconciliationState: "blocked" } : {}),
        });
        return op;
      }
      case "claim_save_as_operation_observation": {
        const op = this.op(id);
        if (input.expected && (input.expected as Row).revision !== op.revision) throw reject("SAVE_AS_OPERATION_REVISION_CONFLICT");
        if (!["d1_commit_unknown", "d2_commit_unknown"].includes(String(op.stage)) || Number(input.observationGeneration) <= Number(op.observationGeneration ?? -1)) {
          throw reject("SAVE_AS_J0_ILLEGAL_SAME_STAGE_INTENT");
        }
        this.bump(op, { reconciliationState: "claimed", claimProcessGeneration: this.processGeneration, observationGeneration: input.observationGeneration });
        return op;
      }
      case "plan_save_as_candidate_custody": {
        const op = this.op(id);
        if (op.stage !== "r3_activation_pending" || this.custody.has(id) || op.revision !== input.expectedOperationRevision) throw "SAVE_AS_CUSTODY_STATE_CONFLICT";
        this.custody.set(id, { operationId: id, receiptId: `receipt:${id}`, revision: 1, custodyState: "activation_planned", currentCustodyAuthority: "r3_authority", candidateFileRefId: input.candidateFileRefId, processGeneration: this.processGeneration, runtimeConsumerId: input.runtimeConsumerId });
        return this.custody.get(id);
      }
      case "record_save_as_candidate_activation":
      case "record_save_as_candidate_recovery_activation": {
        const row = this.custodyOf(input);
        if (command === "record_save_as_candidate_recovery_activation" && this.op(id).stage !== "r3_activation_pending") throw "SAVE_AS_CUSTODY_IDENTITY_MISMATCH";
        const wanted = command === "record_save_as_candidate_activation" ? "activation_planned" : "activated_held";
        if (row.custodyState !== wanted && !(wanted === "activated_held" && row.currentCustodyAuthority === "shared_recovery")) throw "SAVE_AS_CUSTODY_STATE_CONFLICT";
        this.bump(row, { custodyState: wanted === "activated_held" ? "transferred" : "activated_held", currentCustodyAuthority: wanted === "activated_held" ? "shared_recovery" : row.currentCustodyAuthority, runtimeHandle: input.runtimeHandle, runtimeConsumerId: input.runtimeConsumerId ?? row.runtimeConsumerId, runtimeGeneration: input.runtimeGeneration });
        return row;
      }
      case "transfer_save_as_candidate_custody": {
        const row = this.custodyOf(input);
        this.bump(row, { currentCustodyAuthority: input.nextAuthority });
        return row;
      }
      case "record_save_as_presentation_completed": {
        const op = this.op(id);
        if (op.stage !== "p4_presentation_pending" || this.fins.has(id) || op.revision !== input.expectedOperationRevision) throw "SAVE_AS_FINALIZATION_STATE_CONFLICT";
        if (this.custody.get(id)?.currentCustodyAuthority !== "outputs_adapter") throw "SAVE_AS_CUSTODY_AUTHORITY_INVALID";
        this.fins.set(id, { operationId: id, revision: 1, finalizationState: "presentation_completed", receiptId: input.receiptId, ownerType: op.ownerType, ownerId: op.ownerId, channel: op.channel, candidateFileRefId: op.targetFileRefId, updatedAt: `t${++this.serial}` });
        return this.fins.get(id);
      }
      case "issue_save_as_finalization_request": {
        const fin = this.finOf(input);
        this.bump(fin, { finalizationState: "lifecycle_install_pending", finalizationRequestId: `request:${id}`, acknowledgementNonce: "n", ownerInstanceToken: input.ownerInstanceToken, mountToken: input.mountToken, leaseToken: input.leaseToken, mountGeneration: input.mountGeneration, replacementGeneration: input.replacementGeneration });
        return fin;
      }
      case "claim_save_as_finalization": {
        const fin = this.finOf(input);
        if (fin.claimToken) throw "SAVE_AS_FINALIZATION_CLAIM_CONFLICT";
        this.bump(fin, { claimToken: `fclaim:${id}` });
        return fin;
      }
      case "record_save_as_lifecycle_decision":
      case "record_save_as_revoked_decision": {
        const receipt = input.receipt as Row;
        const fin = this.finOf(input);
        if (fin.claimToken !== input.claimToken) throw "SAVE_AS_FINALIZATION_CLAIM_CONFLICT";
        const decision = String(receipt.decision);
        if (decision === "installed" && this.custody.get(String(receipt.operationId))?.currentCustodyAuthority !== "outputs_lifecycle") throw "SAVE_AS_CUSTODY_AUTHORITY_INVALID";
        const state = { prepared: "lifecycle_prepared", installed: "lifecycle_installed", rejected: "lifecycle_rejected", revoked: "revoked" }[decision];
        this.bump(fin, { finalizationState: state, lifecycleDecisionId: receipt.lifecycleDecisionId, provisionalInstallId: receipt.provisionalInstallId });
        return fin;
      }
      case "finalize_save_as_operation": {
        const fin = this.finOf(input);
        if (fin.finalizationState !== "lifecycle_installed") throw "SAVE_AS_FINALIZATION_STATE_CONFLICT";
        this.bump(fin, { finalizationState: "finalized" });
        this.bump(this.op(id), { stage: "completed", reconciliationState: "resolved" });
        return fin;
      }
      case "claim_save_as_candidate_cleanup": {
        const row = this.custodyOf(input);
        // Only a left-over receipt can be claimed, as in the backend.
        if (row.cleanupClaimToken || !["residual_unclaimed", "cleanup_retryable", "cleanup_blocked"].includes(String(row.custodyState))) {
          throw "SAVE_AS_CLEANUP_CLAIM_CONFLICT";
        }
        this.bump(row, { custodyState: "cleanup_claimed", cleanupClaimToken: `cleanup:${id}` });
        return row;
      }
      case "record_save_as_candidate_cleanup": {
        const row = this.custodyOf(input);
        const token = input.cycle === "explicit" ? row.cleanupClaimToken : null;
        if (token !== (input.cleanupClaimToken ?? null)) throw "SAVE_AS_CLEANUP_CLAIM_CONFLICT";
        const resolved = ["closed", "already_absent", "not_activated"].includes(String(input.result));
        this.bump(row, { custodyState: resolved ? "cleanup_resolved" : input.result, lastErrorCode: input.errorCode ?? null });
        return row;
      }
      case "complete_save_as_finalization_compensation":
      case "block_save_as_finalization": {
        const fin = this.finOf(input);
        const compensated = command === "complete_save_as_finalization_compensation";
        if (fin.claimToken !== input.claimToken) throw "SAVE_AS_FINALIZATION_CLAIM_CONFLICT";
        this.bump(fin, { finalizationState: compensated ? "compensated" : "blocked" });
        this.bump(this.op(id), compensated ? { stage: "finalization_compensated" } : { stage: "reconciliation_blocked", blockingCode: "SAVE_AS_CLEANUP_BLOCKED" });
        return fin;
      }
      case "contain_pre_presentation_missing_binding_save_as": {
        const op = this.op(id);
        const held = this.custody.get(id);
        if (op.producerProcessGeneration === this.processGeneration) throw "SAVE_AS_WINDOW_P_PROCESS_STILL_CURRENT";
        if (op.revision !== input.expectedOperationRevision || op.stage !== "p4_presentation_pending" || this.fins.has(id)
          || held?.custodyState !== "activated_held" || held.currentCustodyAuthority !== "r3_authority") throw "SAVE_AS_WINDOW_P_CONTAINMENT_STATE_CONFLICT";
        this.bump(op, { stage: "reconciliation_blocked", reconciliationState: "blocked", blockingCode: "SAVE_AS_RUNTIME_GENERATION_STALE" });
        this.bump(held, { custodyState: "process_generation_retired", currentCustodyAuthority: "resolved", runtimeHandle: null });
        return { operation: op, custody: held, blockingCode: "SAVE_AS_RUNTIME_GENERATION_STALE", sourceProofComplete: true };
      }
      case "list_reconcilable_save_as_operations":
        return [...this.ops.values()].filter((o) => (["d2_confirmed", "r3_activation_pending", "p4_presentation_pending"].includes(String(o.stage)) || ["pending", "claimed"].includes(String(o.reconciliationState)))
          && this.fins.get(String(o.operationId))?.finalizationState !== "presentation_completed");
      case "list_pending_save_as_finalizations":
        return [...this.fins.values()].filter((f) => !["finalized", "compensated", "blocked"].includes(String(f.finalizationState)));
      default:
        throw `UNKNOWN_COMMAND:${command}`;
    }
  }
}

/** The manuscript runtime of one process: bindings vanish with it. */
export class FakeRuntime implements CandidateRuntime {
  readonly bindings = new Map<string, string>();
  readonly closed: string[] = [];
  activations = 0;

  async activate(input: { receiptId: string }) {
    this.activations += 1;
    const handle = this.bindings.get(input.receiptId) ?? `handle:${input.receiptId}:${this.activations}`;
    this.bindings.set(input.receiptId, handle);
    return { ok: true as const, handle, sessionKey: `independent:${input.receiptId}`, runtimeGeneration: 1 };
  }

  hasBinding(receiptId: string): boolean {
    return this.bindings.has(receiptId);
  }

  async close(receiptId: string): Promise<"closed"> {
    this.bindings.delete(receiptId);
    this.closed.push(receiptId);
    return "closed";
  }
}
