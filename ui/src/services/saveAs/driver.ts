// The save-as driver: one request per identity, the frozen source written to a target the user
// picks, the copy presented to the page; and the owner's recovery of what a request left behind.
import { nowIso } from "../../data/clock";
import { newId } from "../../data/ids";
import { TARGET_VERIFICATION_FAILED } from "../interruptedSaveAsVerification";
import { ownerKey, SaveAsLifecycleRegistry, SaveAsPresentation, type CandidateRequest, type OwnerKey, type PresentedRuntime } from "./lifecycle";
import { finalize, type FinalizeAnswer, type InstallOutcome, type PresentedCopy, type SourceDisposition } from "./finalize";
import { acceptD1Reply, codeOf, drive, expectationOf, readRows, type CandidateRuntime, type D1Inspection, type RoadContext, type RoadEnd, type SaveAsBackend } from "./road";
import type { Row } from "../../data/row";
import type { TargetSelection, TargetSource } from "./selectTarget";

export interface SourceIdentity { sourceFileRefId: string | null; sourcePathIdentityKey: string; sourceRevision: string; sourceRuntimeGeneration: number }

export interface FrozenSource extends TargetSource {
  snapshotId: string;
  rawText: string;
  snapshotSha256: string;
  snapshotByteLength: number;
  encodingContractVersion: string;
  newlineContractVersion: string;
  identity: SourceIdentity;
}

export interface InvokeInput {
  owner: OwnerKey;
  sourceWindowRole: "current" | "independent";
  sourceRuntimeHandle: string;
  /** Freezes the source now; a rejection is the request's answer. */
  freeze: () => Promise<FrozenSource>;
  /** The source's identity as it is now, to refuse a write after it changed. */
  currentSourceIdentity: () => SourceIdentity | undefined;
  operationRequestKey?: string;
  /** The operation's id when the caller derives it (a suggestion's claim); a fresh one otherwise. */
  operationId?: string;
  ownerWritable: () => boolean;
  selectTarget: (frozen: FrozenSource, dialogGeneration: number) => Promise<TargetSelection>;
  /** Refuses a picked target, or says where it lies ("managed": inside the owner's folder). */
  classifyTarget: (path: string) => Promise<{ ok: true; locationMode?: "managed" | "external" } | { ok: false; errorCode: string }>;
  /** Where the copy lies when the caller places it itself; the observation never says, so a picked file is external. */
  targetLocationMode?: "managed" | "external";
  createConsumerId: (snapshotId: string) => string;
  /** Takes the presented copy (opens it in the independent editor); false when it could not. */
  present: (input: { consumerId: string; result: PresentedRuntime }) => boolean | Promise<boolean>;
  /** A page's finalization: its checks decide the install, and only a finalized copy is shown. */
  finalizer?: DriverFinalizer;
}

/** What a page gives the finalization coordinator for one copy. */
export interface DriverFinalizer {
  /** The owner's own lifecycle registry (a workspace keeps one), which began `candidate`; the driver's otherwise. */
  registry?: SaveAsLifecycleRegistry;
  candidate: CandidateRequest;
  sourceStillFrozen?: () => boolean | Promise<boolean>;
  disposition: () => SourceDisposition;
  copyReadable: (handle: string) => boolean;
  install: (copy: PresentedCopy, disposition: SourceDisposition) => InstallOutcome | Promise<InstallOutcome>;
}

/** How a finalized copy reached the page: shown (and what it displaced), or why not. */
export interface InstallReport { installed?: boolean; notInstalled?: "occupied" | "retained" | "gone"; displacedSessionKey?: string }

export type InvokeAnswer =
  | ({ status: "success"; operationId: string; sessionHandle?: string; sessionKey?: string; targetFileName: string; fileRefId?: string; receiptId?: string; operation: Row | null } & InstallReport)
  | { status: "canceled" }
  | { status: "failed"; operationId?: string; failure: { code: string; writeApplied: boolean | "unknown" } }
  | { status: "presentation-recovery-required" | "recovery-required" | "blocked"; operationId: string; errorCode: string };

export type RecoverAnswer =
  | ({ status: "success"; operationId: string; sessionHandle?: string; targetFileName: string } & InstallReport)
  | { status: "contained"; containmentKind: "window_p_fail_closed"; policyId: string; operationId: string; operation: Row | null; custody: Row | null; blockingCode: string; sourceProofComplete: boolean }
  | { status: "blocked" | "recovery-required" | "error"; operationId: string; errorCode: string };

/** An unresolved operation of an owner; its target file reference is null until the copy was registered. */
export interface UnresolvedOperation { operationId: string; phase: string; targetFileRefId: string | null; targetFileName?: string }

export interface RecoverInput {
  operationId: string;
  expectedOwner: OwnerKey;
  ownerWritable: boolean;
  windowPMissingBindingContainment?: { policyId: string };
  present?: (input: { consumerId: string; result: PresentedRuntime }) => boolean | Promise<boolean>;
  finalizer?: DriverFinalizer;
}

const LIST_LIMIT = 100;
const fileNameOf = (path: unknown): string => (typeof path === "string" ? path.slice(path.lastIndexOf("/") + 1) : "");
const sameIdentity = (a: SourceIdentity, b: SourceIdentity | undefined): boolean =>
  !!b && a.sourceFileRefId === b.sourceFileRefId && a.sourcePathIdentityKey === b.sourcePathIdentityKey && a.sourceRevision === b.sourceRevision
  && a.sourceRuntimeGeneration === b.sourceRuntimeGeneration;

export class SaveAsDriver {
  readonly registry = new SaveAsLifecycleRegistry();
  readonly presentation = new SaveAsPresentation();
  private readonly running = new Map<string, { identity: string; request: Promise<InvokeAnswer> }>();
  private dialogGeneration = 0;
  private consumerGeneration = 0;

  /**
   * `verifyTarget` answers null when the written target still is what D1 recorded, else the code
   * that stops a recovery; without it, recovery trusts the backend's own checks.
   */
  constructor(
    private readonly backend: SaveAsBackend,
    private readonly runtime: CandidateRuntime,
    private readonly verifyTarget: (op: Row) => Promise<string | null> = async () => null,
    /** Reads the target of a first write in doubt; without it a recovery leaves such an operation as it is. */
    private readonly inspectD1?: (op: Row) => Promise<D1Inspection>,
  ) {}

  /** One request per identity: the same identity shares it, another of the owner is refused. */
  invoke(input: InvokeInput): Promise<InvokeAnswer> {
    const ownerSlot = ownerKey(input.owner);
    const identity = JSON.stringify([ownerSlot, input.sourceWindowRole, input.sourceRuntimeHandle, input.operationRequestKey ?? null]);
    const held = this.running.get(ownerSlot);
    if (held) {
      return held.identity === identity ? held.request : Promise.resolve({ status: "failed", failure: { code: "SAVE_AS_GUARD_CONFLICT", writeApplied: false } });
    }
    const request = this.run(input).finally(() => this.running.delete(ownerSlot));
    this.running.set(ownerSlot, { identity, request });
    return request;
  }

  private async run(input: InvokeInput): Promise<InvokeAnswer> {
    const fail = (code: string): InvokeAnswer => ({ status: "failed", failure: { code, writeApplied: false } });
    let frozen: FrozenSource;
    try {
      frozen = await input.freeze();
    } catch (e) {
      return fail(codeOf(e));
    }
    if (!input.ownerWritable()) return fail("SAVE_AS_SOURCE_SNAPSHOT_INVALID");
    const selection = await input.selectTarget(frozen, ++this.dialogGeneration);
    if (selection.status === "canceled") return { status: "canceled" };
    if (selection.status === "error") return fail(selection.errorCode);
    const classified = await input.classifyTarget(selection.path);
    if (!classified.ok) return fail(classified.errorCode);
    if (!input.ownerWritable() || !sameIdentity(frozen.identity, input.currentSourceIdentity())) return fail("SAVE_AS_OPERATION_STALE");
    const consumerId = input.createConsumerId(frozen.snapshotId);
    if (consumerId.trim() === "") return fail("SAVE_AS_SOURCE_SNAPSHOT_INVALID");

    const consumerGeneration = ++this.consumerGeneration;
    const registered = this.presentation.registerConsumer({ consumerId, consumerGeneration, consume: (result) => input.present({ consumerId, result }) });
    if (registered.status !== "registered") return fail(registered.code);
    const operationId = input.operationId ?? newId("save-as");
    const begun: { target?: Row; proof?: unknown; processGeneration?: string } = {};
    const ctx: RoadContext = {
      backend: this.backend, runtime: this.runtime, registry: input.finalizer?.registry ?? this.registry, presentation: this.presentation,
      operationId, owner: input.owner, consumerId, consumerGeneration, memo: {},
      create: () => this.create(operationId, classified.locationMode ? { ...input, targetLocationMode: classified.locationMode } : input, frozen, selection.path, begun),
      d1: (op) => this.backend.send("save_as_create_new_with_readback", {
        input: {
          source: {
            operationId, operationGeneration: op.operationGeneration, processGeneration: op.producerProcessGeneration, ...frozen.identity,
            snapshotSha256: frozen.snapshotSha256, snapshotByteLength: frozen.snapshotByteLength,
            encodingContractVersion: frozen.encodingContractVersion, newlineContractVersion: frozen.newlineContractVersion,
          },
          target: begun.target, j0Revision: op.revision,
          claimIdentity: {
            claimToken: op.claimToken, claimRevision: op.claimRevision, claimProcessGeneration: op.claimProcessGeneration,
            observationGeneration: op.observationGeneration, observationRevision: op.observationRevision,
          },
          guardProof: begun.proof, frozenRawText: frozen.rawText,
        },
      }).then(async (reply) => { ctx.memo.d1Proof = await acceptD1Reply(reply); }),
    };
    try {
      const { end, finalized } = await this.finish(ctx, await drive({ ...ctx, awaitDecision: !!input.finalizer }), input.finalizer);
      if (finalized) return answerOfFinalized(finalized, operationId, selection.path, ctx);
      if (end.status === "failed" && end.writeApplied === false) {
        if (end.rows.op) await this.closePreD1(end.rows.op, end.code.startsWith("SAVE_AS_") ? end.code : "SAVE_AS_OPERATION_STALE");
        await this.releaseGuard(begun.proof ?? (begun.target ? await this.heldProof(operationId, begun.target) : undefined));
      }
      return answerOf(end, operationId, selection.path, ctx);
    } finally {
      this.presentation.detachConsumer(consumerId);
    }
  }

  private async create(operationId: string, input: InvokeInput, frozen: FrozenSource, path: string, begun: { target?: Row; proof?: unknown; processGeneration?: string }): Promise<void> {
    const generation = (await this.backend.send("observe_save_as_process_generation", {})) as { processGeneration: string };
    const observed = (await this.backend.send("observe_save_as_target_candidate", { targetPath: path })) as Row;
    begun.processGeneration = generation.processGeneration;
    begun.target = {
      displayPath: path, normalizedPath: observed.normalizedTargetPath, pathIdentityKey: observed.proposedTargetPathIdentity,
      parentPathIdentityKey: observed.canonicalParentPathIdentity, parentPhysicalIdentityHash: observed.parentPhysicalIdentityHash,
      normalizedFinalFilename: observed.normalizedFinalFilename, locationMode: observed.locationMode ?? input.targetLocationMode ?? "external",
    };
    const grant = (await this.backend.send("acquire_save_as_target_guard", { operationId, operationGeneration: 1, target: begun.target })) as { proof: unknown };
    begun.proof = grant.proof;
    await this.backend.send("create_save_as_operation", {
      record: {
        operationId, revision: 0, commitFenceRevision: 0, operationGeneration: 1, producerProcessGeneration: generation.processGeneration,
        stage: "pre_d1_claimed", d1CommitState: "not_started", d2CommitState: "not_started", reconciliationState: "not_required",
        claimToken: newId("claim"), claimRevision: 0, claimProcessGeneration: generation.processGeneration, observationGeneration: 0,
        observationRevision: 0, createdAt: nowIso(), updatedAt: nowIso(),
        ...input.owner, sourceWindowRole: input.sourceWindowRole, ...frozen.identity,
        snapshotSha256: frozen.snapshotSha256, snapshotByteLength: frozen.snapshotByteLength,
        encodingContractVersion: frozen.encodingContractVersion, newlineContractVersion: frozen.newlineContractVersion,
        targetDisplayPath: path, targetPathIdentityKey: begun.target.pathIdentityKey, targetLocationMode: begun.target.locationMode,
        targetParentPathIdentityKey: begun.target.parentPathIdentityKey, targetParentPhysicalIdentityHash: begun.target.parentPhysicalIdentityHash,
      },
    });
  }

  /** Closes an operation that wrote nothing, so no later scan mistakes it for a pending one. */
  private async closePreD1(op: Row, code: string): Promise<void> {
    try {
      await this.backend.send("transition_save_as_operation", {
        input: { operationId: op.operationId, expected: expectationOf(op), mutation: { intent: "close_pre_d1", blocking_code: code } },
      });
    } catch {
      // A code outside the record's vocabulary or a lost answer leaves the row pre-D1: still nothing written.
    }
  }

  /** The proof of a guard whose grant was lost on the way: acquiring it again for the same operation returns it. */
  private async heldProof(operationId: string, target: Row): Promise<unknown> {
    try {
      return ((await this.backend.send("acquire_save_as_target_guard", { operationId, operationGeneration: 1, target })) as { proof?: unknown }).proof;
    } catch {
      return undefined;
    }
  }

  private async releaseGuard(proof: unknown): Promise<void> {
    if (typeof proof !== "string") return;
    try {
      await this.backend.send("release_save_as_target_guard", { proof });
    } catch {
      // The guard ends with this process in any case; a lost release blocks nothing durable.
    }
  }

  /**
   * Hands a presented copy to the finalization coordinator: the page's checks decide whether it is
   * installed, and the road is run on from that decision. A copy whose decision an earlier attempt
   * recorded only gets its install.
   */
  private async finish(ctx: RoadContext, first: RoadEnd, finalizer: DriverFinalizer | undefined): Promise<{ end: RoadEnd; finalized?: FinalizeAnswer }> {
    if (!finalizer || (first.status !== "presented" && first.status !== "success")) return { end: first };
    const { op, custody, fin } = first.rows;
    const handle = ctx.memo.handle ?? (typeof custody?.runtimeHandle === "string" ? custody.runtimeHandle : "");
    if (!op || !custody || !handle) return { end: first };
    const copy: PresentedCopy = {
      operationId: ctx.operationId, owner: ctx.owner, fileRefId: String(op.targetFileRefId ?? ctx.memo.fileRefId ?? ""), sessionHandle: handle,
      sessionKey: ctx.memo.sessionKey ?? "", fileName: fileNameOf(op.targetDisplayPath),
      receipt: {
        candidateToken: finalizer.candidate.token, ownerInstanceToken: ctx.registry.lease(ctx.owner)?.ownerInstanceToken ?? "", owner: ctx.owner,
        producer: finalizer.candidate.producer, receiptId: String(custody.receiptId ?? ""), fileRefId: String(custody.candidateFileRefId ?? ""), handle,
        operationId: String(custody.operationId ?? ctx.operationId), consumerId: String(custody.runtimeConsumerId ?? ctx.consumerId),
      },
    };
    const finalized = await finalize({
      trigger: "IMMEDIATE_RECEIPT", presented: copy, registry: ctx.registry, disposition: finalizer.disposition(), candidate: finalizer.candidate,
      decisionPending: first.status === "presented",
      checks: {
        ...(finalizer.sourceStillFrozen ? { sourceStillFrozen: finalizer.sourceStillFrozen } : {}),
        copyReadable: (c) => finalizer.copyReadable(c.sessionHandle),
        leaseAllows: (c) => ctx.registry.decide(ctx.operationId, ctx.owner, { leaseToken: String(fin?.leaseToken ?? "") }, c.sessionHandle) === "installed",
      },
      settle: async (decision) => {
        if (first.status !== "presented") return first;
        ctx.memo.decision = decision;
        return drive({ ...ctx, awaitDecision: true });
      },
      install: finalizer.install,
      closeCopy: async (c) => void (await this.runtime.close(c.receipt.receiptId)),
    });
    return { end: finalized.end, finalized };
  }

  /** Resumes an operation from the stage its row shows, for the owner that asks. */
  async recover(input: RecoverInput): Promise<RecoverAnswer> {
    const { operationId } = input;
    const stale = { status: "error" as const, operationId, errorCode: "SAVE_AS_OPERATION_STALE" };
    let op: Row | null;
    try {
      op = (await readRows(this.backend, operationId)).op;
    } catch (e) {
      return { status: "error", operationId, errorCode: codeOf(e) };
    }
    const o = input.expectedOwner;
    if (!op || op.ownerType !== o.ownerType || op.ownerId !== o.ownerId || op.channel !== o.channel) return stale;
    if (!input.ownerWritable) return { status: "blocked", operationId, errorCode: "SAVE_AS_SOURCE_SNAPSHOT_INVALID" };
    if (op.targetFileRefId) {
      const mismatch = await this.verifyTarget(op).catch(() => TARGET_VERIFICATION_FAILED);
      if (mismatch) return { status: "blocked", operationId, errorCode: mismatch };
    }
    const consumerId = `save-as-recovery:${operationId}`;
    const consumerGeneration = ++this.consumerGeneration;
    const present = input.present ?? (() => true);
    this.presentation.registerConsumer({ consumerId, consumerGeneration, consume: (result) => present({ consumerId, result }) });
    const ctx: RoadContext = {
      backend: this.backend, runtime: this.runtime, registry: input.finalizer?.registry ?? this.registry, presentation: this.presentation,
      operationId, owner: o, consumerId, consumerGeneration, memo: {},
      ...(input.windowPMissingBindingContainment ? { windowPPolicyId: input.windowPMissingBindingContainment.policyId } : {}),
      ...(this.inspectD1 ? { inspectD1: this.inspectD1 } : {}),
    };
    try {
      const { end, finalized } = await this.finish(ctx, await drive({ ...ctx, awaitDecision: !!input.finalizer }), input.finalizer);
      const targetFileName = fileNameOf(end.rows.op?.targetDisplayPath);
      if (finalized?.status === "finalized") {
        return { status: "success", operationId, targetFileName, ...installReportOf(finalized), ...(finalized.installedSessionKey && end.status === "success" && end.handle ? { sessionHandle: end.handle } : {}) };
      }
      if (finalized?.status === "blocked") return { status: "blocked", operationId, errorCode: finalized.code };
      if (finalized?.status === "stale") return { status: "error", operationId, errorCode: finalized.code };
      switch (end.status) {
        case "success":
          return { status: "success", operationId, targetFileName, ...(end.handle ? { sessionHandle: end.handle } : {}) };
        case "contained":
          return {
            status: "contained", containmentKind: "window_p_fail_closed", policyId: end.policyId, operationId, operation: end.rows.op,
            custody: end.rows.custody, blockingCode: end.code, sourceProofComplete: end.rows.op?.sourceFileRefId != null,
          };
        case "blocked":
          return { status: "blocked", operationId, errorCode: end.code };
        case "failed":
          return { status: "error", operationId, errorCode: end.code };
        case "presented":
          return { status: "recovery-required", operationId, errorCode: "SAVE_AS_OPERATION_STALE" };
        default:
          return { status: "recovery-required", operationId, errorCode: end.code };
      }
    } finally {
      this.presentation.detachConsumer(consumerId);
    }
  }

  /** The owner's unresolved operations, oldest first (then by id): the first is the one to show. */
  async listUnresolved(owner: OwnerKey): Promise<UnresolvedOperation[]> {
    const [reconcilable, pending] = await Promise.all([
      this.backend.send("list_reconcilable_save_as_operations", { limit: LIST_LIMIT }),
      this.backend.send("list_pending_save_as_finalizations", { limit: LIST_LIMIT }),
    ]);
    const mine = (r: Row) => r.ownerType === owner.ownerType && r.ownerId === owner.ownerId && r.channel === owner.channel;
    const found = new Map<string, UnresolvedOperation & { at: string }>();
    const target = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);
    for (const r of (Array.isArray(reconcilable) ? reconcilable : []) as Row[]) {
      if (mine(r)) {
        found.set(String(r.operationId), {
          operationId: String(r.operationId), phase: String(r.stage), targetFileRefId: target(r.targetFileRefId), at: String(r.updatedAt ?? ""),
          ...(fileNameOf(r.targetDisplayPath) ? { targetFileName: fileNameOf(r.targetDisplayPath) } : {}),
        });
      }
    }
    const finalizing = ((Array.isArray(pending) ? pending : []) as Row[]).filter((r) => mine(r) && !found.has(String(r.operationId)));
    // A finalization row names no file: the operation's own row holds where the copy was written.
    const paths = await Promise.all(finalizing.map((r) => this.backend.send("readback_save_as_operation", { operationId: String(r.operationId) })
      .then((op) => (op as Row | null)?.targetDisplayPath, () => undefined)));
    finalizing.forEach((r, i) => {
      const name = fileNameOf(paths[i]);
      found.set(String(r.operationId), {
        operationId: String(r.operationId), phase: String(r.finalizationState), targetFileRefId: target(r.candidateFileRefId), at: String(r.updatedAt ?? ""),
        ...(name ? { targetFileName: name } : {}),
      });
    });
    return [...found.values()].sort((a, b) => a.at.localeCompare(b.at) || a.operationId.localeCompare(b.operationId)).map(({ at: _at, ...rest }) => rest);
  }

  /** Closes a run's operation that has written nothing yet; anything further is not canceled. */
  async safeCancelRecovery(operationId: string): Promise<{ status: "canceled" } | { status: "error"; errorCode: string }> {
    let op: Row | null;
    try {
      op = (await readRows(this.backend, operationId)).op;
    } catch (e) {
      return { status: "error", errorCode: codeOf(e) };
    }
    if (!op || op.stage !== "pre_d1_claimed") return { status: "error", errorCode: "SAVE_AS_OPERATION_STALE" };
    await this.closePreD1(op, "SAVE_AS_CANCELLED_PRE_D1");
    const after = await readRows(this.backend, operationId).catch(() => undefined);
    if (after?.op?.stage !== "pre_d1_closed") return { status: "error", errorCode: "SAVE_AS_OPERATION_STALE" };
    return { status: "canceled" };
  }
}

const installReportOf = (finalized: Extract<FinalizeAnswer, { status: "finalized" }>): InstallReport => ({
  installed: finalized.installedSessionKey !== null,
  ...(finalized.notInstalled ? { notInstalled: finalized.notInstalled } : {}),
  ...(finalized.displacedSessionKey ? { displacedSessionKey: finalized.displacedSessionKey } : {}),
});

function answerOfFinalized(finalized: FinalizeAnswer, operationId: string, path: string, ctx: RoadContext): InvokeAnswer {
  switch (finalized.status) {
    case "finalized": {
      const answer = answerOf(finalized.end, operationId, path, ctx);
      if (answer.status !== "success") return answer;
      const { sessionHandle, sessionKey, ...rest } = answer;
      return { ...rest, ...installReportOf(finalized), ...(finalized.installedSessionKey ? { ...(sessionHandle ? { sessionHandle } : {}), ...(sessionKey ? { sessionKey } : {}) } : {}) };
    }
    case "blocked":
      return { status: "blocked", operationId, errorCode: finalized.code };
    case "stale":
      return { status: "failed", operationId, failure: { code: finalized.code, writeApplied: true } };
    default:
      return answerOf(finalized.end, operationId, path, ctx);
  }
}

function answerOf(end: RoadEnd, operationId: string, path: string, ctx: RoadContext): InvokeAnswer {
  const exists = end.rows.op !== null;
  switch (end.status) {
    case "success":
      return {
        status: "success", operationId, targetFileName: fileNameOf(path), operation: end.rows.op,
        ...(end.handle ? { sessionHandle: end.handle } : {}), ...(end.sessionKey ? { sessionKey: end.sessionKey } : {}),
        ...(ctx.memo.fileRefId ?? end.rows.custody?.candidateFileRefId ? { fileRefId: String(ctx.memo.fileRefId ?? end.rows.custody?.candidateFileRefId) } : {}),
        ...(end.rows.custody?.receiptId ? { receiptId: String(end.rows.custody.receiptId) } : {}),
      };
    case "failed":
      return { status: "failed", ...(exists ? { operationId } : {}), failure: { code: end.code, writeApplied: end.writeApplied } };
    case "contained":
      return { status: "recovery-required", operationId, errorCode: end.code };
    case "presented":
      return { status: "recovery-required", operationId, errorCode: "SAVE_AS_OPERATION_STALE" };
    default:
      return { status: end.status, operationId, errorCode: end.code };
  }
}
