// The interface's formal switch driver for one owner kind: a preflight keeps what the user is
// shown under a short-lived token; confirm re-checks it under the owner's switch lock, begins the
// switch in the backend, activates the target as the current session and closes the operation;
// interrupted operations are listed, continued or safely cancelled. Calls for one activation
// identity run one at a time. A failure once the backend may hold the operation answers
// recovery-required, never a plain error, so the page offers recovery instead of a retry.
import { acquireFormalSwitchLock } from "../../data/ownerLocks";
import { newId, randomUuid } from "../../data/ids";
import { fnv1a64Hex, utf8Bytes } from "../../data/hashes";
import type { SessionState } from "../sessionRuntime";
import { targetCleanupPlan, type TargetCleanupPlan } from "../workspace/archiveOutline";
import { UNEXPECTED, type ActivationRequired, type BeginInput, type FormalSwitchBridge, type OwnerScope, type RecoveryItem } from "./bridgeClient";

export const TOKEN_LIFETIME_MS = 10 * 60 * 1000;
export const MANUSCRIPT_SIZE_LIMIT = 1_048_576;

export const DRIVER_CODES = {
  tokenStale: "FORMAL_SWITCH_TOKEN_STALE",
  busy: "FORMAL_SWITCH_RESOURCE_BUSY",
  recoveryPending: "FORMAL_SWITCH_RECOVERY_PENDING",
  lifecycleUnavailable: "FORMAL_SWITCH_LIFECYCLE_UNAVAILABLE",
  identityMismatch: "FORMAL_SWITCH_RECOVERY_IDENTITY_MISMATCH",
  cancelInvalid: "FORMAL_SWITCH_SAFE_CANCEL_INVALID",
  targetPlanChanged: "FORMAL_SWITCH_TARGET_PLAN_CHANGED",
  activationDrift: "FORMAL_SWITCH_ACTIVATION_IDENTITY_CHANGED",
  readbackNotExact: "FORMAL_SWITCH_ACTIVATION_READBACK_NOT_EXACT",
  adjudication: "FORMAL_SWITCH_OPERATION_REQUIRES_ADJUDICATION",
  tooLarge: "MANUSCRIPT_FILE_TOO_LARGE",
} as const;
const C = DRIVER_CODES;

/** Phases an interrupted operation may be continued from; "prepared" alone may also be cancelled. */
export const CONTINUABLE_PHASES: readonly string[] = ["prepared", "settlement_started", "settlement_complete", "db_pending", "db_complete", "activation_pending"];
export const isTerminalRecovery = (item: Pick<RecoveryItem, "phase">): boolean => !CONTINUABLE_PHASES.includes(item.phase);

/** One role of the switch as the preflight saw it. */
export interface DriverSide { fileRefId: string; runtimeHandle: string; sessionKey: string; sessionGeneration: number; physicalRevision: string; rawText: string }

export interface DriverSnapshot {
  ownerId: string;
  defaultFileRefId: string;
  current: DriverSide;
  target: DriverSide;
  replacements: { stableKey: string; op: "set" | "clear"; value?: string }[];
  /** What the outline conversion noted; the confirmation lists it without blocking the switch. */
  replacementDiagnostics?: string[];
  applicationDigest: string;
}

/** `detail`: the owner's own text for the user, told as it stands. */
export interface PreflightFailure { status: "error"; error: { code: string; message?: string; causeCode?: string; detail?: string } }

export interface ReleasedTarget { sessionKey: string; session: SessionState; handle?: string; authoritativePhysicalRevision: string }

/** What the driver asks of one owner kind. */
export interface DriverOwnerAdapter<S extends DriverSnapshot> {
  eligibility(ownerId: string): Promise<{ canSwitch: boolean; reasonCode: string }>;
  resolveSnapshot(ownerId: string, target: { sessionKey: string; handle: string }): Promise<{ status: "ready"; snapshot: S } | { status: "no-op" } | PreflightFailure>;
  revalidate(snapshot: S): Promise<{ status: "valid" | "error"; code?: string; diagnostics: unknown[] }>;
  /** The whole text the old current manuscript holds after the switch (byte order mark excluded). */
  writeBackText(snapshot: S): string;
  /** The review's structured-state evidence; other owners send none. */
  secondLayer?(snapshot: S): { expectedStructuredRevision: number; expectedDescriptorIdentity: string; expectedLifecycleEvidence: string };
  activate(ownerId: string, targetFileRefId: string): Promise<{ status: "success"; release: ReleasedTarget } | { status: "error"; code: string; causeCode?: string }>;
  newOperationId(id: string): string;
  /** Announces a committed switch; the snapshot is there when this process previewed it. */
  success(input: { operationId: string; sessionKey: string; ownerId: string; targetFileRefId: string; snapshot?: S }): { status: "success"; operationId: string; sessionKey: string; warnings: string[] };
  logFailure(input: { stage: string; causeCode: string; userMessage: string; operationId?: string }): Promise<void>;
  /** The owner's own code for one of the driver's outcomes; none keeps the driver's code. */
  outcomeCode?(outcome: DriverOutcome): string | undefined;
  /** The owner's record of a failure, where it keeps one (reference owners). */
  errorRecord?(input: { code: string; causeCode?: string; message?: string; stage: string; recoveryRequired: boolean; operationId?: string }): unknown;
}

/** The driver's own outcomes an owner may name with its codes (see the adapters). */
export type DriverOutcome = "inProgress" | "recoveryRequired" | "recoveryListFailed" | "transactionFailed" | "postVerifyFailed" | "activationFailed"
  | "recoveryIdentityMismatch" | "recoveryChannelMismatch" | "failed" | "reasonInvalid";

/** Why a switch is asked for; only the person's own request may switch. */
export type SwitchReason = "user" | (string & {});

/** How a failure is told to the person, for the log written when the backend never held the operation. */
export interface ConfirmOptions { describe?: (error: DriverError["error"]) => string }

export interface DriverProvider {
  getSession(handle: string): SessionState | undefined;
  consumerId: string;
}

/** `stage`: where an early failure happened (preflight, revalidation, begin …), when the driver knows it. */
export type DriverError = { status: "error"; error: { code: string; message?: string; causeCode?: string; detail?: string; recoveryRequired: boolean; operationId?: string; stage?: string } };

export type PreflightAnswer =
  | { status: "ready"; preflightToken: string; operationId: string; expiresAt: string; diagnostics: unknown[]; importedKeys: string[] }
  | { status: "no-op" }
  | DriverError;

/** A success names the activated current session (its handle is the provider consumer's) when there is one. */
export type ConfirmAnswer = { status: "success"; operationId: string; sessionKey: string; sessionHandle?: string; warnings: string[] } | DriverError;
export type ContinueAnswer = { status: "success"; operationId: string; sessionKey?: string; sessionHandle?: string } | DriverError;
export type CancelAnswer = { status: "canceled"; operationId: string } | DriverError;

const failure = (code: string, extra: { recoveryRequired?: boolean; operationId?: string; causeCode?: string; message?: string; stage?: string } = {}): DriverError => ({
  status: "error", error: {
    code, recoveryRequired: extra.recoveryRequired ?? false, ...(extra.operationId ? { operationId: extra.operationId } : {}), ...(extra.causeCode ? { causeCode: extra.causeCode } : {}),
    ...(extra.message ? { message: extra.message } : {}), ...(extra.stage ? { stage: extra.stage } : {}),
  },
});
const recoveryRequired = (code: string, operationId: string) => failure(code, { recoveryRequired: true, operationId });

/** Calls queued per key: each runs after the previous one ended, whatever its outcome. */
class KeyedQueue {
  private readonly tails = new Map<string, Promise<unknown>>();
  run<T>(key: string, task: () => Promise<T>): Promise<T> {
    const previous = this.tails.get(key) ?? Promise.resolve();
    const next = previous.then(task, task);
    const tail = next.catch(() => undefined);
    this.tails.set(key, tail);
    void tail.then(() => { if (this.tails.get(key) === tail) this.tails.delete(key); });
    return next;
  }
}

/** Shared by every driver of the window, so two pages never interleave calls for one owner. */
const activationQueue = new KeyedQueue();

const BOM = "\uFEFF";
const samePlan = (a: TargetCleanupPlan | undefined, b: TargetCleanupPlan | undefined): boolean => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

interface Held<S> { snapshot: S; ownerId: string; operationId: string; expiresAt: number; confirming: boolean; cleanup: TargetCleanupPlan | undefined }

export class FormalSwitchDriver<S extends DriverSnapshot> {
  private readonly tokens = new Map<string, Held<S>>();
  private readonly queue = activationQueue;

  constructor(
    private readonly owner: { ownerType: string; manuscriptChannel: string; ownerSubtype?: string },
    private readonly adapter: DriverOwnerAdapter<S>,
    private readonly provider: DriverProvider,
    private readonly bridge: FormalSwitchBridge,
    private readonly now: () => Date = () => new Date(),
  ) {}

  private scope(ownerId: string): OwnerScope {
    return { ownerType: this.owner.ownerType, ownerId, manuscriptChannel: this.owner.manuscriptChannel, ...(this.owner.ownerSubtype ? { ownerSubtype: this.owner.ownerSubtype } : {}) };
  }

  /** The runtime identity the backend knows a session by: owner, channel, window role and file. */
  private logicalIdentity(ownerId: string, role: string, fileRefId?: string): string {
    return [this.owner.ownerType, ownerId, this.owner.manuscriptChannel, role, ...(fileRefId === undefined ? [] : [fileRefId])].join(":");
  }

  private sweep(): void {
    const at = this.now().getTime();
    for (const [token, held] of this.tokens) if (held.expiresAt <= at && !held.confirming) this.tokens.delete(token);
  }

  async listRecoveries(ownerId: string): Promise<{ status: "success"; items: RecoveryItem[] } | DriverError> {
    const listed = await this.bridge.listRecoveries(this.scope(ownerId));
    return listed.ok ? { status: "success", items: listed.value } : failure(listed.code);
  }

  async preflight(ownerId: string, runtimeInput: string): Promise<PreflightAnswer> {
    this.sweep();
    let target: { sessionKey: string; handle: string };
    try {
      const parsed = JSON.parse(runtimeInput) as { sessionKey?: unknown; handle?: unknown };
      if (typeof parsed.sessionKey !== "string" || typeof parsed.handle !== "string") throw new Error("shape");
      target = { sessionKey: parsed.sessionKey, handle: parsed.handle };
    } catch {
      return failure("FORMAL_SWITCH_RUNTIME_INPUT_INVALID");
    }
    const eligibility = await this.adapter.eligibility(ownerId).catch(() => undefined);
    if (!eligibility) return failure(C.lifecycleUnavailable);
    if (!eligibility.canSwitch) return failure(`FORMAL_SWITCH_LIFECYCLE_${eligibility.reasonCode || "DENIED"}`);
    const listed = await this.bridge.listRecoveries(this.scope(ownerId));
    if (!listed.ok) return failure(listed.code);
    if (listed.value.length > 0) return this.owned("recoveryRequired", C.recoveryPending, { recoveryRequired: true, operationId: listed.value[0]!.operationId });
    const resolved = await this.adapter.resolveSnapshot(ownerId, target);
    if (resolved.status === "no-op") return resolved;
    if (resolved.status === "error") {
      const { causeCode, message, detail } = resolved.error;
      const answer = failure(resolved.error.code, { ...(causeCode ? { causeCode } : {}), ...(message ? { message } : {}), stage: "preflight" });
      return detail ? { status: "error", error: { ...answer.error, detail } } : answer;
    }
    const snapshot = resolved.snapshot;
    const token = newId("formal-switch-preflight");
    const operationId = this.adapter.newOperationId(randomUuid() ?? newId("op"));
    const expiresAt = this.now().getTime() + TOKEN_LIFETIME_MS;
    const cleanup = this.cleanupPlanOf(snapshot.target.runtimeHandle);
    this.tokens.set(token, { snapshot, ownerId, operationId, expiresAt, confirming: false, cleanup });
    return {
      status: "ready", preflightToken: token, operationId, expiresAt: new Date(expiresAt).toISOString(), diagnostics: [...(snapshot.replacementDiagnostics ?? [])],
      importedKeys: snapshot.replacements.filter((r) => r.op === "set").map((r) => r.stableKey),
    };
  }

  private cleanupPlanOf(handle: string): TargetCleanupPlan | undefined {
    const session = this.provider.getSession(handle);
    return session?.baseline ? targetCleanupPlan(session.baseline.rawText, session.baseline.encoding) : undefined;
  }

  /** Drops a preflight the user declined. */
  discard(token: string): void {
    const held = this.tokens.get(token);
    if (held && !held.confirming) this.tokens.delete(token);
  }

  /**
   * The switch after the person said yes to a preview the page made of the target alone: the
   * preflight (which may settle the current draft, so it waits for the yes) and the confirm.
   */
  async commit(ownerId: string, runtimeInput: string, reason: SwitchReason, options: ConfirmOptions = {}): Promise<ConfirmAnswer | { status: "no-op" }> {
    if (reason !== "user") return this.owned("reasonInvalid", "FORMAL_SWITCH_REASON_INVALID");
    const ready = await this.preflight(ownerId, runtimeInput);
    if (ready.status !== "ready") return ready;
    return this.confirm(ready.preflightToken, options);
  }

  async confirm(token: string, options: ConfirmOptions = {}): Promise<ConfirmAnswer> {
    this.sweep();
    const held = this.tokens.get(token);
    if (!held || held.confirming || held.expiresAt <= this.now().getTime()) return failure(C.tokenStale);
    held.confirming = true;
    const release = acquireFormalSwitchLock(this.owner.ownerType, held.ownerId);
    if (!release) {
      held.confirming = false;
      return this.owned("inProgress", C.busy);
    }
    try {
      return await this.confirmHeld(held, options);
    } finally {
      this.tokens.delete(token);
      release();
    }
  }

  /** The owner's code for one of the driver's outcomes, when it names one. */
  outcomeCode(outcome: DriverOutcome): string | undefined {
    return this.adapter.outcomeCode?.(outcome);
  }

  /** A failure under the owner's code for the outcome, the driver's (or bridge's) code as its cause. */
  private owned(outcome: DriverOutcome, code: string, extra: { recoveryRequired?: boolean; operationId?: string } = {}): DriverError {
    const own = this.adapter.outcomeCode?.(outcome);
    return failure(own ?? code, { ...extra, ...(own && own !== code ? { causeCode: code } : {}) });
  }

  /** The owner's record of a failure the driver answered, where the owner keeps one. */
  errorRecord(error: DriverError["error"], stage: string): unknown {
    const { code, causeCode, message, recoveryRequired, operationId } = error;
    return this.adapter.errorRecord?.({ code, ...(causeCode ? { causeCode } : {}), ...(message ? { message } : {}), stage: error.stage ?? stage, recoveryRequired, ...(operationId ? { operationId } : {}) });
  }

  private async early(options: ConfirmOptions, stage: string, code: string, operationId: string, outcome?: DriverOutcome): Promise<DriverError> {
    const owned = outcome ? this.owned(outcome, code) : failure(code);
    const answer: DriverError = { status: "error", error: { ...owned.error, stage, operationId } };
    let userMessage = "";
    try {
      userMessage = options.describe?.(answer.error) ?? "";
    } catch {
      // The entry is written without the person's text rather than not at all.
    }
    await this.adapter.logFailure({ stage, causeCode: code, userMessage, operationId }).catch(() => undefined);
    return answer;
  }

  private runtimeEvidence(ownerId: string, role: "current" | "independent", side: DriverSide) {
    return {
      actualRuntimeHandle: side.runtimeHandle, runtimeGeneration: side.sessionGeneration, runtimeConsumerId: this.provider.consumerId,
      logicalIdentity: this.logicalIdentity(ownerId, role, side.fileRefId), fileRefId: side.fileRefId,
    };
  }

  private async confirmHeld(held: Held<S>, options: ConfirmOptions): Promise<ConfirmAnswer> {
    const early = (stage: string, code: string, operationId: string, outcome?: DriverOutcome) => this.early(options, stage, code, operationId, outcome);
    const { snapshot, ownerId, operationId } = held;
    const listed = await this.bridge.listRecoveries(this.scope(ownerId));
    if (!listed.ok) return early("recovery-list", listed.code, operationId, "recoveryListFailed");
    const pending = listed.value.find((item) => item.operationId === operationId) ?? listed.value[0];
    if (pending) return this.owned("recoveryRequired", C.recoveryPending, { recoveryRequired: true, operationId: pending.operationId });
    const checked = await this.adapter.revalidate(snapshot).catch(() => ({ status: "error" as const, code: "FORMAL_SWITCH_REVALIDATION_FAILED", diagnostics: [] }));
    if (checked.status !== "valid") return early("confirm-revalidate", checked.code ?? "FORMAL_SWITCH_REVALIDATION_FAILED", operationId);
    // The target's clean-up plan is what the user was shown; a changed target is a new preview.
    const cleanup = this.cleanupPlanOf(snapshot.target.runtimeHandle);
    if (!samePlan(cleanup, held.cleanup)) return early("target-plan", C.targetPlanChanged, operationId);
    const current = this.provider.getSession(snapshot.current.runtimeHandle);
    if (!current?.baseline) return early("write-back", "FORMAL_SWITCH_CURRENT_BASELINE_MISSING", operationId);
    const postText = (current.baseline.encoding === "utf-8-bom" ? BOM : "") + this.adapter.writeBackText(snapshot);
    if (utf8Bytes(postText).length > MANUSCRIPT_SIZE_LIMIT) return early("write-back", C.tooLarge, operationId);
    const at = this.now();
    const input: BeginInput = {
      ...this.scope(ownerId), ...(this.adapter.secondLayer ? this.adapter.secondLayer(snapshot) : {}),
      operationId, occurredAt: at.toISOString(), occurredAtEpochMs: at.getTime(),
      oldCurrentFileRefId: snapshot.current.fileRefId, defaultFileRefId: snapshot.defaultFileRefId, targetFileRefId: snapshot.target.fileRefId,
      oldCurrentPhysicalRevision: snapshot.current.physicalRevision, targetPhysicalRevision: snapshot.target.physicalRevision,
      expectedOldCurrentPostText: postText,
      replacements: snapshot.replacements.map((r) => ({ stableKey: r.stableKey, value: r.op === "set" ? r.value ?? "" : null })),
      previewSnapshotIdentity: `preview:fnv1a64:${fnv1a64Hex(utf8Bytes(JSON.stringify([operationId, snapshot.applicationDigest, snapshot.current.physicalRevision, snapshot.target.physicalRevision])))}`,
      currentRuntime: this.runtimeEvidence(ownerId, "current", snapshot.current),
      targetRuntime: this.runtimeEvidence(ownerId, "independent", snapshot.target),
    };
    const identity = this.logicalIdentity(ownerId, "current");
    return this.queue.run(identity, async () => {
      const begun = await this.bridge.begin(input);
      if (!begun.ok) {
        // Prepared before it failed? Then the operation is listed and only recovery may go on.
        const after = await this.bridge.listRecoveries(this.scope(ownerId));
        if (!after.ok || after.value.some((item) => item.operationId === operationId)) return this.owned("transactionFailed", begun.code, { recoveryRequired: true, operationId });
        return early("begin", begun.code, operationId, "transactionFailed");
      }
      if (begun.value.status === "resolved") return this.adapter.success({ operationId, sessionKey: "", ownerId, targetFileRefId: snapshot.target.fileRefId, snapshot });
      return this.activateAfter(ownerId, begun.value, held.cleanup && { plan: held.cleanup, expectedRevision: snapshot.target.physicalRevision }, snapshot);
    });
  }

  /** After an activation-required answer: continue once, clean the target once, activate, close. */
  private async activateAfter(ownerId: string, first: ActivationRequired, cleanup?: { plan: TargetCleanupPlan; expectedRevision: string }, snapshot?: S): Promise<ConfirmAnswer> {
    const operationId = first.operationId;
    const committed = (sessionKey: string) => this.adapter.success({ operationId, sessionKey, ownerId, targetFileRefId: first.targetFileRefId, ...(snapshot ? { snapshot } : {}) });
    const again = await this.bridge.continue(operationId, this.now());
    if (!again.ok) return this.owned("transactionFailed", again.code, { recoveryRequired: true, operationId });
    if (again.value.status === "resolved") return committed("");
    const next = again.value;
    if (next.targetFileRefId !== first.targetFileRefId || next.defaultFileRefId !== first.defaultFileRefId
      || next.activationLogicalIdentity !== first.activationLogicalIdentity || next.finalizationIdentity !== first.finalizationIdentity) {
      return this.owned("activationFailed", C.activationDrift, { recoveryRequired: true, operationId });
    }
    if (cleanup) {
      // Its answer decides nothing: the activation reads the target as it then is.
      await this.bridge.cleanupTarget(operationId, {
        expectedRevision: cleanup.expectedRevision, expectedPreByteLength: cleanup.plan.expectedPreByteLength,
        expectedPostText: cleanup.plan.expectedPostText, exactMarkerSpans: cleanup.plan.exactMarkerSpans,
      }).catch(() => undefined);
    }
    const activated = await this.adapter.activate(ownerId, next.targetFileRefId).catch(() => undefined);
    if (!activated || activated.status !== "success") return this.owned("activationFailed", activated?.code ?? "FORMAL_SWITCH_ACTIVATION_FAILED", { recoveryRequired: true, operationId });
    const readBack = this.readBack(ownerId, next, activated.release);
    // An activation the runtime cannot confirm exactly is not reported: the backend would contain the operation for good.
    if (!readBack) return this.owned("postVerifyFailed", C.readbackNotExact, { recoveryRequired: true, operationId });
    const resolved = await this.bridge.resolveActivation(operationId, readBack, this.now());
    if (!resolved.ok) return this.owned("postVerifyFailed", resolved.code, { recoveryRequired: true, operationId });
    return { ...committed(activated.release.sessionKey), ...(activated.release.handle ? { sessionHandle: activated.release.handle } : {}) };
  }

  private readBack(ownerId: string, required: ActivationRequired, release: ReleasedTarget) {
    const handle = release.handle;
    const session = handle ? this.provider.getSession(handle) : undefined;
    const identity = this.logicalIdentity(ownerId, "current");
    if (!handle || !session?.baseline || required.activationLogicalIdentity !== identity) return undefined;
    const exact = session.sessionKey === release.sessionKey && session.windowRole === "current" && session.logicalIdentity.fileRefId === required.targetFileRefId
      && session.accessMode === "writable" && session.loadStatus === "ready" && !session.dirty && !session.recoveryRequired
      && session.baseline.revision === release.authoritativePhysicalRevision;
    if (!exact) return undefined;
    return {
      actualRuntimeHandle: handle, runtimeGeneration: session.sessionGeneration, runtimeConsumerId: this.provider.consumerId, logicalIdentity: identity,
      fileRefId: required.targetFileRefId, exactActive: true, authoritativePhysicalRevision: session.baseline.revision,
      authoritativeRawByteLength: session.baseline.byteLength,
    };
  }

  /** Continues an interrupted operation of the owner; a contained or blocked one is left for adjudication. */
  async continueRecovery(operationId: string, ownerId: string): Promise<ContinueAnswer> {
    const release = acquireFormalSwitchLock(this.owner.ownerType, ownerId);
    if (!release) return this.owned("inProgress", C.busy, { recoveryRequired: true, operationId });
    try {
      const listed = await this.bridge.listRecoveries(this.scope(ownerId));
      if (!listed.ok) return recoveryRequired(listed.code, operationId);
      const item = listed.value.find((entry) => entry.operationId === operationId);
      if (!item) return this.owned("recoveryIdentityMismatch", C.identityMismatch, { recoveryRequired: true, operationId });
      if (item.manuscriptChannel !== this.owner.manuscriptChannel) return this.owned("recoveryChannelMismatch", C.identityMismatch, { recoveryRequired: true, operationId });
      if (isTerminalRecovery(item)) return recoveryRequired(item.terminalCode ?? C.adjudication, operationId);
      return await this.queue.run(this.logicalIdentity(ownerId, "current"), async () => {
        const first = await this.bridge.continue(operationId, this.now());
        if (!first.ok) return this.owned("transactionFailed", first.code, { recoveryRequired: true, operationId });
        if (first.value.status === "resolved") return { status: "success" as const, operationId };
        const answer = await this.activateAfter(ownerId, first.value);
        if (answer.status !== "success") return answer;
        return { status: "success" as const, operationId, ...(answer.sessionKey ? { sessionKey: answer.sessionKey } : {}), ...(answer.sessionHandle ? { sessionHandle: answer.sessionHandle } : {}) };
      });
    } finally {
      release();
    }
  }

  async safeCancel(operationId: string, ownerId: string): Promise<CancelAnswer> {
    const release = acquireFormalSwitchLock(this.owner.ownerType, ownerId);
    if (!release) return this.owned("inProgress", C.busy, { recoveryRequired: true, operationId });
    try {
      const listed = await this.bridge.listRecoveries(this.scope(ownerId));
      if (!listed.ok) return recoveryRequired(listed.code, operationId);
      if (!listed.value.some((entry) => entry.operationId === operationId)) return this.owned("recoveryIdentityMismatch", C.identityMismatch, { recoveryRequired: true, operationId });
      return await this.queue.run(this.logicalIdentity(ownerId, "current"), async () => {
        const canceled = await this.bridge.cancelPrepared(operationId, this.now());
        if (!canceled.ok) return recoveryRequired(canceled.code === UNEXPECTED ? C.cancelInvalid : canceled.code, operationId);
        return { status: "canceled" as const, operationId };
      });
    } finally {
      release();
    }
  }
}
