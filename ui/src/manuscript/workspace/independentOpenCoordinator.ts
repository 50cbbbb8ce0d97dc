// Opening any Markdown file of an owner as a second, independent editor beside the current one.
// Each presentation scope (owner, channel and the page's scope) has a generation: a newer open,
// a cancel or an owner change makes every older continuation and result stale. A session opened
// for a presentation that can no longer take it is closed again; a failed close blocks the scope
// until `retryCleanup` succeeds, so no admission is left behind unnoticed.
import { type Row, textField } from "../../data/row";

export interface IndependentOwner { ownerType: string; ownerId: string; channel: string }

export interface IndependentOpenPreview {
  absolutePath: string;
  pathIdentityKey: string;
  physicalIdentity?: string | null;
  physicalRevision?: string | null;
  fileName: string;
  locationMode: "managed" | "external";
  configuredRoot?: string | null;
  byteLength: number;
  encoding: string;
  newline: string;
  summary?: string;
}

/** An open editor of the owner: which file it holds and whether it has unsaved text. */
export interface OpenConsumer { sessionHandle: string; fileRefId?: string | null; pathIdentityKey?: string | null; physicalIdentity?: string | null; dirty: boolean }

export type PreviewAnswer =
  | { status: "selected"; preview: IndependentOpenPreview }
  | { status: "cancelled" }
  | { status: "failed"; terminal: "invalid-target" | "owner-or-channel-invalid"; errorCode: string };

export type ActivationAnswer = { status: "success"; sessionHandle: string } | { status: "conflict"; errorCode?: string } | { status: "failed"; errorCode?: string };

export interface IndependentOpenRequest {
  owner: IndependentOwner;
  presentationScope: string;
  consumerId: string;
  selectAndPreview(): Promise<PreviewAnswer>;
  revalidatePreview(preview: IndependentOpenPreview): Promise<PreviewAnswer>;
  listIndependentConsumers(): readonly OpenConsumer[];
  getCurrentConsumer(): OpenConsumer | undefined;
  activateCurrent(): Promise<boolean>;
  activateIndependent(fileRefId: string): Promise<ActivationAnswer>;
  /** Closes an editor's session with the decision; "clean" for one without unsaved text. */
  closeConsumer(consumer: OpenConsumer, decision: "save" | "discard" | "clean"): Promise<boolean>;
  presentCurrent?(): void;
  presentIndependent(sessionHandle: string, fileName: string, fileRefId: string): boolean | Promise<boolean>;
  focusCurrent(): void;
  focusIndependent(consumer: OpenConsumer): void;
  decideDirty(consumer: OpenConsumer): Promise<"save" | "discard" | "cancel">;
  confirmRegistration(preview: IndependentOpenPreview): Promise<boolean>;
  confirmActivationRetry(fileName: string): Promise<boolean>;
}

/** What the coordinator reads and writes of the owner's file references. */
export interface IndependentOpenPorts {
  /** The owner's file references, deleted ones included, and its binding of the channel. */
  lookup(owner: IndependentOwner): Promise<{ fileRefs: readonly Row[]; binding: Row | null }>;
  /** Registers the previewed file for the owner and answers the stored reference, read back. */
  register(owner: IndependentOwner, preview: IndependentOpenPreview): Promise<Row>;
}

export type TerminalStatus =
  | "current-session-reused" | "current-session-activated" | "independent-session-reused" | "activation-succeeded"
  | "picker-cancelled" | "registration-declined" | "operation-cancelled"
  | "stale-target" | "invalid-target" | "owner-or-channel-invalid" | "admission-conflict" | "activation-failed-retryable"
  | "activation-aborted-after-commit" | "presentation-failed-retryable" | "cleanup-failed-blocking" | "unexpected-failure";

export interface RetryContext { scopeKey: string; generation: number; fileRefId: string; fileName: string }
export interface CleanupContext { scopeKey: string; token: string; sessionHandle: string }

export interface TerminalResult {
  kind: "terminal";
  status: TerminalStatus;
  operationGeneration: number;
  operationId: string;
  fileRefId?: string;
  fileName?: string;
  sessionHandle?: string;
  registrationState?: "created" | "existing";
  registrationCommitted?: boolean;
  retryContext?: RetryContext;
  cleanupContext?: CleanupContext;
  errorCode?: string;
}

export interface Continuation {
  kind: "continuation";
  status: "dirty-decision-required" | "registration-confirmation-required";
  token: string;
  operationGeneration: number;
  preview: IndependentOpenPreview;
  consumer?: OpenConsumer;
}

export type OpenResult = TerminalResult | Continuation;
type Decision = "save" | "discard" | "confirm" | "cancel";

interface PendingContinuation { token: string; generation: number; status: Continuation["status"]; preview: IndependentOpenPreview; consumer?: OpenConsumer; registered?: Row }
interface ScopeState { owner: IndependentOwner; generation: number; operationId: string; pending?: PendingContinuation; cleanup?: CleanupContext }

const deleted = (row: Row): boolean => textField(row.deletedAt) !== "";
const leadingCode = (error: unknown, fallback: string): string => /\b[A-Z][A-Z0-9_]{4,}\b/.exec(error instanceof Error ? error.message : String(error))?.[0] ?? fallback;

const holds = (consumer: OpenConsumer, fileRefId: string | undefined, preview: IndependentOpenPreview): boolean =>
  (!!fileRefId && consumer.fileRefId === fileRefId) || (!!consumer.pathIdentityKey && consumer.pathIdentityKey === preview.pathIdentityKey)
  || (!!consumer.physicalIdentity && !!preview.physicalIdentity && consumer.physicalIdentity === preview.physicalIdentity);

export class IndependentOpenCoordinator {
  private readonly scopes = new Map<string, ScopeState>();
  private operations = 0;
  private tokens = 0;

  constructor(private readonly ports: IndependentOpenPorts) {}

  static scopeKey(request: Pick<IndependentOpenRequest, "owner" | "presentationScope">): string {
    const { ownerType, ownerId, channel } = request.owner;
    return [ownerType, ownerId, channel, request.presentationScope].join(":");
  }

  private scope(request: IndependentOpenRequest): ScopeState {
    const key = IndependentOpenCoordinator.scopeKey(request);
    let state = this.scopes.get(key);
    if (!state) {
      state = { owner: { ...request.owner }, generation: 0, operationId: "" };
      this.scopes.set(key, state);
    }
    return state;
  }

  private terminal(state: ScopeState, generation: number, status: TerminalStatus, extra: Partial<TerminalResult> = {}): TerminalResult {
    return { kind: "terminal", status, operationGeneration: generation, operationId: state.operationId, ...extra };
  }

  private stale(state: ScopeState, generation: number, errorCode?: string): TerminalResult {
    return this.terminal(state, generation, "stale-target", errorCode ? { errorCode } : {});
  }

  async begin(request: IndependentOpenRequest): Promise<OpenResult> {
    const state = this.scope(request);
    if (state.cleanup) return this.terminal(state, state.generation, "cleanup-failed-blocking", { errorCode: "INDEPENDENT_OPEN_CLEANUP_REQUIRED", cleanupContext: state.cleanup });
    const generation = ++state.generation;
    state.pending = undefined;
    state.operationId = `independent-open-${++this.operations}`;
    let answer: PreviewAnswer;
    try {
      answer = await request.selectAndPreview();
    } catch (error) {
      return this.terminal(state, generation, "unexpected-failure", { errorCode: leadingCode(error, "INDEPENDENT_OPEN_PREVIEW_READ_FAILED") });
    }
    if (generation !== state.generation) return this.stale(state, generation);
    if (answer.status === "cancelled") return this.terminal(state, generation, "picker-cancelled");
    if (answer.status === "failed") return this.terminal(state, generation, answer.terminal, { errorCode: answer.errorCode });
    return this.classifyAndAct(request, state, generation, answer.preview);
  }

  private async classifyAndAct(request: IndependentOpenRequest, state: ScopeState, generation: number, preview: IndependentOpenPreview): Promise<OpenResult> {
    const { owner } = request;
    let lookup: { fileRefs: readonly Row[]; binding: Row | null };
    try {
      lookup = await this.ports.lookup(owner);
    } catch {
      return this.terminal(state, generation, "unexpected-failure", { errorCode: "INDEPENDENT_OPEN_LOOKUP_FAILED" });
    }
    if (generation !== state.generation) return this.stale(state, generation);
    const matching = lookup.fileRefs.filter((ref) => textField(ref.pathIdentityKey) === preview.pathIdentityKey);
    if (matching.some(deleted)) return this.stale(state, generation, "INDEPENDENT_OPEN_DELETED_IDENTITY");
    // A file in the owner's folder registered as external (as older save-as copies were) is still that
    // file: its reference is reused, never a second one registered beside it.
    const sameLocation = (mode: unknown) => mode === preview.locationMode || (mode === "external" && preview.locationMode === "managed");
    const valid = (ref: Row) => ref.ownerType === owner.ownerType && ref.ownerId === owner.ownerId && (textField(ref.manuscriptChannel) || "primary") === owner.channel
      && ref.resourceKind === "file" && ref.fileRole === "manuscript" && sameLocation(ref.locationMode) && textField(ref.pathIdentityKey) === preview.pathIdentityKey;
    if (matching.length > 1 || !matching.every(valid)) return this.terminal(state, generation, "invalid-target", { errorCode: "INDEPENDENT_OPEN_FILE_REF_IDENTITY_MISMATCH" });
    const registered = matching[0];
    const fileRefId = registered ? textField(registered.id) : undefined;

    const current = request.getCurrentConsumer();
    const isCurrent = (!!fileRefId && textField(lookup.binding?.currentFileRefId) === fileRefId) || (!!current && holds(current, fileRefId, preview));
    if (isCurrent) {
      if (current) {
        request.focusCurrent();
        return this.terminal(state, generation, "current-session-reused", { fileName: preview.fileName, ...(fileRefId ? { fileRefId } : {}) });
      }
      const activated = await request.activateCurrent().catch(() => false);
      if (generation !== state.generation) return this.stale(state, generation);
      if (!activated) return this.terminal(state, generation, "activation-failed-retryable", { fileName: preview.fileName });
      request.presentCurrent?.();
      return this.terminal(state, generation, "current-session-activated", { fileName: preview.fileName, ...(fileRefId ? { fileRefId } : {}) });
    }
    const independents = request.listIndependentConsumers();
    const holding = independents.filter((consumer) => holds(consumer, fileRefId, preview));
    if (holding.length > 1) return this.terminal(state, generation, "invalid-target", { errorCode: "INDEPENDENT_OPEN_DUPLICATE_LOGICAL_SESSION" });
    if (holding.length === 1) {
      request.focusIndependent(holding[0]!);
      return this.terminal(state, generation, "independent-session-reused", { fileName: preview.fileName, sessionHandle: holding[0]!.sessionHandle, ...(fileRefId ? { fileRefId } : {}) });
    }
    if (independents.length > 1) return this.terminal(state, generation, "invalid-target", { errorCode: "INDEPENDENT_OPEN_MULTIPLE_PRESENTATIONS" });
    const other = independents[0];
    if (other?.dirty) return this.suspend(state, generation, "dirty-decision-required", preview, other, registered);
    if (other && !(await request.closeConsumer(other, "clean").catch(() => false))) {
      return this.terminal(state, generation, "unexpected-failure", { errorCode: "INDEPENDENT_OPEN_OLD_SESSION_CLOSE_FAILED" });
    }
    if (generation !== state.generation) return this.stale(state, generation);
    return this.afterOldEditor(request, state, generation, preview, registered);
  }

  private afterOldEditor(request: IndependentOpenRequest, state: ScopeState, generation: number, preview: IndependentOpenPreview, registered: Row | undefined): Promise<OpenResult> | OpenResult {
    if (!registered) return this.suspend(state, generation, "registration-confirmation-required", preview);
    return this.activate(request, state, generation, textField(registered.id), preview.fileName, { registrationState: "existing", registrationCommitted: false });
  }

  private suspend(state: ScopeState, generation: number, status: Continuation["status"], preview: IndependentOpenPreview, consumer?: OpenConsumer, registered?: Row): Continuation {
    const token = `independent-open-continuation-${++this.tokens}`;
    state.pending = { token, generation, status, preview, ...(consumer ? { consumer } : {}), ...(registered ? { registered } : {}) };
    return { kind: "continuation", status, token, operationGeneration: generation, preview, ...(consumer ? { consumer } : {}) };
  }

  async continue(request: IndependentOpenRequest, continuation: Continuation, decision: Decision): Promise<OpenResult> {
    const state = this.scope(request);
    const pending = state.pending;
    const generation = continuation.operationGeneration;
    // The scope is the owner's, so the token, generation and path identity are what is left to match.
    if (!pending || pending.token !== continuation.token || pending.generation !== generation || generation !== state.generation
      || pending.preview.pathIdentityKey !== continuation.preview.pathIdentityKey) {
      return this.stale(state, generation);
    }
    state.pending = undefined;
    if (decision === "cancel") return this.terminal(state, generation, pending.status === "registration-confirmation-required" ? "registration-declined" : "operation-cancelled");
    if (pending.status === "dirty-decision-required") {
      if (decision !== "save" && decision !== "discard") return this.terminal(state, generation, "unexpected-failure", { errorCode: "INDEPENDENT_OPEN_INVALID_DIRTY_DECISION" });
      const closed = await request.closeConsumer(pending.consumer!, decision).catch(() => false);
      if (!closed) return this.terminal(state, generation, "unexpected-failure", { errorCode: "INDEPENDENT_OPEN_DIRTY_RESOLUTION_FAILED" });
      if (generation !== state.generation) return this.stale(state, generation);
      return this.afterOldEditor(request, state, generation, pending.preview, pending.registered);
    }
    if (decision !== "confirm") return this.terminal(state, generation, "registration-declined");
    let again: PreviewAnswer;
    try {
      again = await request.revalidatePreview(pending.preview);
    } catch {
      again = { status: "failed", terminal: "invalid-target", errorCode: "INDEPENDENT_OPEN_PREVIEW_READ_FAILED" };
    }
    if (generation !== state.generation) return this.stale(state, generation);
    const before = pending.preview;
    if (again.status !== "selected" || again.preview.pathIdentityKey !== before.pathIdentityKey || again.preview.physicalRevision !== before.physicalRevision
      || again.preview.physicalIdentity !== before.physicalIdentity) {
      return this.stale(state, generation, "INDEPENDENT_OPEN_PREVIEW_CHANGED");
    }
    let stored: Row;
    try {
      stored = await this.ports.register(state.owner, before);
    } catch (error) {
      return this.terminal(state, generation, "unexpected-failure", { errorCode: leadingCode(error, "INDEPENDENT_OPEN_REGISTRATION_FAILED"), registrationCommitted: false });
    }
    const fileRefId = textField(stored.id);
    if (generation !== state.generation) {
      return this.terminal(state, generation, "activation-aborted-after-commit", { fileRefId, fileName: before.fileName, registrationState: "created", registrationCommitted: true });
    }
    return this.activate(request, state, generation, fileRefId, before.fileName, { registrationState: "created", registrationCommitted: true });
  }

  private async activate(request: IndependentOpenRequest, state: ScopeState, generation: number, fileRefId: string, fileName: string, registration: Partial<TerminalResult>): Promise<TerminalResult> {
    const scopeKey = IndependentOpenCoordinator.scopeKey(request);
    const base = { fileRefId, fileName, ...registration };
    let answer: ActivationAnswer;
    try {
      answer = await request.activateIndependent(fileRefId);
    } catch (error) {
      answer = { status: "failed", errorCode: leadingCode(error, "INDEPENDENT_OPEN_ACTIVATION_FAILED") };
    }
    if (answer.status === "conflict") return this.terminal(state, generation, "admission-conflict", { ...base, ...(answer.errorCode ? { errorCode: answer.errorCode } : {}) });
    if (answer.status !== "success") {
      return this.terminal(state, generation, "activation-failed-retryable", { ...base, retryContext: { scopeKey, generation, fileRefId, fileName }, ...(answer.errorCode ? { errorCode: answer.errorCode } : {}) });
    }
    const sessionHandle = answer.sessionHandle;
    const consumer: OpenConsumer = { sessionHandle, fileRefId, dirty: false };
    const undo = async (status: TerminalStatus): Promise<TerminalResult> => {
      if (await request.closeConsumer(consumer, "discard").catch(() => false)) return this.terminal(state, generation, status, base);
      state.cleanup = { scopeKey, token: `independent-open-cleanup-${++this.tokens}`, sessionHandle };
      return this.terminal(state, generation, "cleanup-failed-blocking", { ...base, errorCode: "INDEPENDENT_OPEN_CLEANUP_FAILED", cleanupContext: state.cleanup });
    };
    if (generation !== state.generation) return undo("stale-target");
    let presented = false;
    try {
      presented = await request.presentIndependent(sessionHandle, fileName, fileRefId);
    } catch {
      presented = false;
    }
    if (generation !== state.generation) return undo("stale-target");
    if (!presented) return undo("presentation-failed-retryable");
    return this.terminal(state, generation, "activation-succeeded", { ...base, sessionHandle });
  }

  /** Opens a registered file again after a failed activation of the same generation. */
  async retry(request: IndependentOpenRequest, retryContext: RetryContext): Promise<OpenResult> {
    const state = this.scope(request);
    if (retryContext.scopeKey !== IndependentOpenCoordinator.scopeKey(request) || retryContext.generation !== state.generation) return this.stale(state, retryContext.generation);
    if (state.cleanup) return this.terminal(state, state.generation, "cleanup-failed-blocking", { errorCode: "INDEPENDENT_OPEN_CLEANUP_REQUIRED", cleanupContext: state.cleanup });
    return this.activate(request, state, retryContext.generation, retryContext.fileRefId, retryContext.fileName, { registrationState: "existing", registrationCommitted: true });
  }

  /** Closes the session a failed presentation left open; the scope stays blocked until it works. */
  async retryCleanup(request: IndependentOpenRequest, cleanupContext: CleanupContext): Promise<TerminalResult> {
    const state = this.scope(request);
    const pending = state.cleanup;
    if (!pending) return this.terminal(state, state.generation, "operation-cancelled");
    if (pending.token !== cleanupContext.token || pending.scopeKey !== cleanupContext.scopeKey) {
      return this.terminal(state, state.generation, "cleanup-failed-blocking", { errorCode: "INDEPENDENT_OPEN_CLEANUP_CONTEXT_STALE", cleanupContext: pending });
    }
    let closed = false;
    try {
      closed = await request.closeConsumer({ sessionHandle: pending.sessionHandle, dirty: false }, "discard");
    } catch {
      return this.terminal(state, state.generation, "cleanup-failed-blocking", { errorCode: "INDEPENDENT_OPEN_CLEANUP_THROWN", cleanupContext: pending });
    }
    if (!closed) return this.terminal(state, state.generation, "cleanup-failed-blocking", { errorCode: "INDEPENDENT_OPEN_CLEANUP_FAILED", cleanupContext: pending });
    if (request.listIndependentConsumers().some((consumer) => consumer.sessionHandle === pending.sessionHandle)) {
      return this.terminal(state, state.generation, "cleanup-failed-blocking", { errorCode: "INDEPENDENT_OPEN_CONSUMER_STILL_PRESENT", cleanupContext: pending });
    }
    state.cleanup = undefined;
    return this.terminal(state, state.generation, "operation-cancelled");
  }

  /**
   * Runs an open to its end, answering continuations through the request: the dirty decision
   * (discard when the old editor is gone meanwhile), the registration, and one activation retry
   * per confirmation.
   */
  async execute(request: IndependentOpenRequest): Promise<TerminalResult> {
    let result = await this.begin(request);
    for (;;) {
      if (result.kind === "continuation") {
        let decision: Decision;
        if (result.status === "dirty-decision-required") {
          const handle = result.consumer?.sessionHandle;
          const still = request.listIndependentConsumers().find((consumer) => consumer.sessionHandle === handle);
          decision = still ? await request.decideDirty(still).catch(() => "cancel" as const) : "discard";
        } else {
          decision = (await request.confirmRegistration(result.preview).catch(() => false)) ? "confirm" : "cancel";
        }
        result = await this.continue(request, result, decision);
        continue;
      }
      if (result.status === "activation-failed-retryable" && result.retryContext) {
        if (!(await request.confirmActivationRetry(result.fileName ?? "").catch(() => false))) return result;
        result = await this.retry(request, result.retryContext);
        continue;
      }
      return result;
    }
  }

  /** Drops the scope's pending continuation; its later answers are stale. */
  cancel(request: IndependentOpenRequest): void {
    const state = this.scope(request);
    state.generation += 1;
    state.pending = undefined;
  }

  cancelOwner(owner: IndependentOwner): void {
    for (const state of this.scopes.values()) {
      if (state.owner.ownerType === owner.ownerType && state.owner.ownerId === owner.ownerId && state.owner.channel === owner.channel) {
        state.generation += 1;
        state.pending = undefined;
      }
    }
  }

  hasPendingOwner(owner: IndependentOwner): boolean {
    return [...this.scopes.values()].some((state) => state.owner.ownerType === owner.ownerType && state.owner.ownerId === owner.ownerId
      && state.owner.channel === owner.channel && (!!state.pending || !!state.cleanup));
  }

  inspect(): { activeScopes: number; pendingContinuations: number; pendingCleanups: number } {
    const states = [...this.scopes.values()];
    return { activeScopes: states.length, pendingContinuations: states.filter((s) => s.pending).length, pendingCleanups: states.filter((s) => s.cleanup).length };
  }
}
