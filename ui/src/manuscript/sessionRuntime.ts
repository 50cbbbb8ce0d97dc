// The window's shared manuscript sessions: one record per owner, channel, window role and file,
// shared by every component that shows it. A session holds the baseline read from disk, the draft
// and the one operation in flight; while writable it holds the backend's writable admission, one
// reference per handle. Operations answer results and never throw; a result that arrives after
// its operation was superseded is dropped.
import { newId } from "../data/ids";
import { manuscriptSessionKey, windowManuscriptSessions, type ManuscriptSessionTable, type SessionLogicalIdentity } from "../data/lifecycle/manuscriptSessionTable";
import { diskByteLength, ExplicitFileGateway, MANUSCRIPT_SIZE_LIMIT, type BaselineSnapshot } from "./explicitGateway";
import { MANUSCRIPT_CODES as CODES, ManuscriptIdentityError, operationError, type OperationError, type OperationResult, type WriteApplied } from "./manuscriptCodes";
import { assertFile, resolveOwner, sessionFileRefId, type ManuscriptFile, type ManuscriptOwner } from "./manuscriptIdentity";
import { WritableAdmissionClient, writableTarget } from "./writableAdmission";

export interface SessionTarget {
  file: ManuscriptFile;
  readOnly?: boolean;
  expectedCurrentFileRefId?: string;
  bindingRevision?: string;
  physicalRevision?: string;
  lifecycleRevision?: string;
  [member: string]: unknown;
}

export type Decision = "save" | "discard" | "cancel";
export type RevalidationAnswer =
  | { status: "valid"; target: SessionTarget }
  | { status: "current-changed" | "target-changed" | "read-only"; causeCode?: string };
export type Revalidate = (target: SessionTarget) => Promise<RevalidationAnswer> | RevalidationAnswer;

type OperationKind = "load" | "reload" | "discard" | "save" | "close";

export interface ActiveOperation {
  sessionKey: string;
  sessionGeneration: number;
  operationGeneration: number;
  operationToken: string;
  kind: OperationKind;
  draftVersion: number;
  savedRaw: string;
  expectedPhysicalRevision?: string;
}

export interface SessionState {
  key: string;
  sessionKey: string;
  logicalIdentity: SessionLogicalIdentity;
  owner: ManuscriptOwner;
  windowRole: string;
  file: ManuscriptFile;
  targetSnapshot: SessionTarget;
  accessMode: "writable" | "read-only";
  baseline?: BaselineSnapshot;
  openedRawText?: string;
  openedRevision?: string;
  currentRevision?: string;
  encoding?: BaselineSnapshot["encoding"];
  newline?: BaselineSnapshot["newline"];
  dominantNewline?: BaselineSnapshot["dominantNewline"];
  draftRawText: string;
  sessionGeneration: number;
  operationGeneration: number;
  requestGeneration: number;
  draftVersion: number;
  dirty: boolean;
  loadStatus: "idle" | "loading" | "ready" | "error";
  saveStatus: "idle" | "saving" | "saved" | "conflict" | "recovery-required" | "error";
  stale: boolean;
  externalChangeObserved: boolean;
  closing: boolean;
  recoveryRequired: boolean;
  recovery?: { required: boolean; writeApplied: WriteApplied; causeCode?: string };
  error?: OperationError;
  activeOperation?: ActiveOperation;
  externalWriteConfirmedGeneration?: number;
  consumerCount: number;
  createdAt: string;
  updatedAt: string;
}

/** What a save-as reads of its source session before it writes the copy. */
export interface SaveAsSourceSnapshot {
  owner: ManuscriptOwner;
  windowRole: string;
  sourceRuntimeHandle: string;
  sourceSessionKey: string;
  sourceSessionGeneration: number;
  sourceFileRefId: string | null;
  sourcePathIdentityKey: string;
  sourceRevision: string | null;
  frozenDraftRevision: number;
  frozenBaselineRevision: string | null;
  frozenBaselinePhysicalIdentity: string | null;
  frozenDirty: boolean;
  rawText: string;
  encoding: string;
  newline: string;
  fileKind: "durable" | "ephemeral";
  accessMode: "writable" | "read-only";
  stale: boolean;
  recoveryRequired: boolean;
}

export interface OpenRequest {
  owner: ManuscriptOwner;
  target: SessionTarget;
  accessMode: "writable" | "read-only";
  windowRole: string;
  consumerId: string;
}

/** Which runtime session presents the candidate file of one save-as operation. */
export interface SaveAsCandidateBinding {
  receiptId: string;
  operationId: string;
  processGeneration: string;
  owner: ManuscriptOwner;
  candidateFileRefId: string;
  runtimeHandle: string;
  runtimeConsumerId: string;
  runtimeGeneration: number;
}

export interface ActivateSaveAsTargetInput {
  operationId: string;
  processGeneration: string;
  receiptId: string;
  operationGeneration: number;
  sourceRuntimeGeneration: number;
  expectedSourceRuntimeGeneration: number;
  consumerId: string;
  owner: ManuscriptOwner;
  target: SessionTarget;
  acceptedSnapshot: BaselineSnapshot;
  expectedCandidateBinding?: SaveAsCandidateBinding | null;
}

/** Names the receipt to close; every other given member must match its binding. */
export type CloseSaveAsCandidateInput = { receiptId: string } & Partial<Omit<SaveAsCandidateBinding, "receiptId">>;

export type CloseSaveAsCandidateAnswer =
  | { status: "already-absent" | "identity-mismatch" | "generation-mismatch" }
  | { status: "closed"; binding: SaveAsCandidateBinding }
  | { status: "retryable-failure" | "cleanup-blocked"; errorCode: string };

export interface CloseCleanup {
  consumerCleanupState: "released" | "unresolved";
  sessionCleanupState: "released" | "retained-by-other-consumer" | "unresolved";
  admissionCleanupState: "released" | "legitimately-retained" | "unresolved";
}

interface HandleRecord { sessionKey: string; consumerId: string; sessionGeneration: number }
interface ReceiptRecord { binding: SaveAsCandidateBinding; closed: boolean }
type Stored = Omit<SessionState, "consumerCount">;

const ADMISSION_TARGET_CHANGED = "MANUSCRIPT_ADMISSION_TARGET_CHANGED";
const RELEASE_UNCONFIRMED = "MANUSCRIPT_ADMISSION_RELEASE_UNCONFIRMED";
const SAVE_AS_CLEANUP_FAILED = "SAVE_AS_CLEANUP_FAILED";
const sameBinding = (a: SaveAsCandidateBinding | null | undefined, b: SaveAsCandidateBinding): boolean =>
  !!a && a.receiptId === b.receiptId && a.operationId === b.operationId && a.processGeneration === b.processGeneration && a.owner?.ownerType === b.owner.ownerType
  && a.owner?.ownerId === b.owner.ownerId && a.owner?.channel === b.owner.channel && a.candidateFileRefId === b.candidateFileRefId && a.runtimeHandle === b.runtimeHandle
  && a.runtimeConsumerId === b.runtimeConsumerId && a.runtimeGeneration === b.runtimeGeneration;
/** The owner and file of a request, or the identity error that refuses it. */
function resolveSubject(owner: ManuscriptOwner, file: ManuscriptFile): { owner: ManuscriptOwner; file: ManuscriptFile } | OperationError {
  try {
    return { owner: resolveOwner(owner), file: assertFile(file) };
  } catch (error) {
    return operationError(error instanceof ManuscriptIdentityError ? error.code : CODES.invalidFileIdentity, "identity");
  }
}
const filled = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";
const UNRESOLVED: CloseCleanup = { consumerCleanupState: "unresolved", sessionCleanupState: "unresolved", admissionCleanupState: "unresolved" };

/**
 * A deep copy of the session's plain data that shares its strings. A string cannot be changed, so
 * sharing it is safe, while cloning the draft and its baseline (each as large as the file) on every
 * read made each keystroke in a large manuscript copy megabytes several times over.
 */
function copySharingTexts<T>(value: T): T {
  if (typeof value !== "object" || value === null) return value;
  if (Array.isArray(value)) return value.map(copySharingTexts) as T;
  if (Object.getPrototypeOf(value) !== Object.prototype) return structuredClone(value);
  return Object.fromEntries(Object.entries(value).map(([key, member]) => [key, copySharingTexts(member)])) as T;
}
const newHandle = (): string => `manuscript-session-handle:${newId("shared-session").slice("shared-session-".length)}`;
const now = (): string => new Date().toISOString();
const sessionError = (code: string, extra: Partial<OperationError> = {}): OperationError => operationError(code, "session", extra);

export class ManuscriptSessionRuntime {
  private readonly sessions = new Map<string, Stored>();
  private readonly handles = new Map<string, HandleRecord>();
  private readonly proofs = new Map<string, string>();
  private readonly receipts = new Map<string, ReceiptRecord>();
  private readonly listeners = new Set<() => void>();
  private generationCounter = 0;

  constructor(
    private readonly gateway = new ExplicitFileGateway(),
    private readonly admission = new WritableAdmissionClient(),
    private readonly table: ManuscriptSessionTable = windowManuscriptSessions,
  ) {
    table.observe({
      handleReleased: (handle) => void this.forgetHandleFromTable(handle),
      sessionTurnedReadOnly: (sessionKey, cause) => {
        const session = this.sessions.get(sessionKey);
        if (session) void this.turnReadOnly(session, cause);
      },
    });
  }

  /** Listens to every change of any session; answers the unsubscribe. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async open(request: OpenRequest): Promise<OperationResult<{ handle: string; session: SessionState }>> {
    const answer = (status: OperationResult["status"], extra: Partial<OperationResult<{ handle: string; session: SessionState }>> = {}) =>
      ({ operation: "open" as const, status, operationId: newId("shared-session"), ...extra });
    const subject = resolveSubject(request.owner, request.target?.file);
    if ("code" in subject) return answer("error", { error: subject });
    const { owner, file } = subject;
    const writable = request.accessMode === "writable";
    const readOnlyTarget = request.target.readOnly === true;
    if (writable && (readOnlyTarget || file.kind === "ephemeral")) return answer("error", { error: sessionError(CODES.readOnly) });
    const logicalIdentity: SessionLogicalIdentity = { ...owner, windowRole: request.windowRole, fileRefId: sessionFileRefId(file) };
    const key = manuscriptSessionKey(logicalIdentity);
    const target: SessionTarget = { ...structuredClone(request.target), file };

    const existing = this.sessions.get(key);
    if (existing) {
      if (existing.accessMode === "writable" && !writable && readOnlyTarget && !(await this.turnReadOnly(existing, "READ_ONLY_REQUESTED"))) {
        return answer("error", { error: sessionError(CODES.admissionProofStale) });
      }
      const same = existing.owner.ownerType === owner.ownerType && existing.owner.ownerId === owner.ownerId && existing.owner.channel === owner.channel
        && existing.file.kind === file.kind && existing.file.pathIdentity === file.pathIdentity && existing.accessMode === request.accessMode
        && (existing.targetSnapshot.readOnly === true) === readOnlyTarget
        && (request.windowRole !== "current" || (existing.targetSnapshot.expectedCurrentFileRefId === target.expectedCurrentFileRefId && existing.targetSnapshot.bindingRevision === target.bindingRevision));
      if (!same) return answer("conflict", { error: sessionError(CODES.sessionIdentityMismatch) });
      for (const [handle, record] of this.handles) {
        if (record.sessionKey === key && record.consumerId === request.consumerId) return answer("success", { data: { handle, session: this.copy(existing) } });
      }
      const proof = this.proofs.get(key);
      if (proof !== undefined) {
        const retained = await this.admission.retain(proof);
        if (!retained.ok) return answer("conflict", { error: sessionError(CODES.admissionConflict, { causeCode: retained.code }) });
      }
      if (this.sessions.get(key) !== existing) return answer("stale", { error: sessionError(CODES.staleHandle) });
      const handle = this.issueHandle(existing, request.consumerId);
      return answer("success", { data: { handle, session: this.copy(existing) } });
    }

    let proof: string | undefined;
    if (writable) {
      const granted = await this.admission.acquire({ requestId: newId("shared-session"), logicalSessionKey: key, target: writableTarget(file) });
      if (!granted.ok) return answer("conflict", { error: sessionError(CODES.admissionConflict, { retryable: true, causeCode: granted.code }) });
      proof = granted.value.proof;
      if (this.sessions.has(key)) {
        // Another open of this key won the race while we waited; join it instead.
        await this.admission.release(proof);
        return this.open(request);
      }
    }
    const created = now();
    const session: Stored = {
      key, sessionKey: key, logicalIdentity, owner, windowRole: request.windowRole, file, targetSnapshot: target, accessMode: writable ? "writable" : "read-only",
      draftRawText: "", sessionGeneration: ++this.generationCounter, operationGeneration: 0, requestGeneration: 0, draftVersion: 0, dirty: false,
      loadStatus: "idle", saveStatus: "idle", stale: false, externalChangeObserved: false, closing: false, recoveryRequired: false, createdAt: created, updatedAt: created,
    };
    this.sessions.set(key, session);
    if (proof !== undefined) this.proofs.set(key, proof);
    const handle = this.issueHandle(session, request.consumerId);
    const op = this.begin(session, "load")!;
    const read = await this.gateway.read({ file });
    if (!this.isCurrent(op)) return answer("stale", { error: sessionError(CODES.staleHandle) });
    if (read.status !== "success" || !read.data) {
      this.end(session, op);
      this.forgetHandle(handle);
      if (proof !== undefined) await this.admission.release(proof);
      return answer(read.status, { error: read.error ?? operationError(CODES.fileUnreadable, "file") });
    }
    this.applySnapshot(session, read.data.snapshot, op, false);
    this.end(session, op);
    await this.followRevision(session, read.data.snapshot.revision);
    return answer("success", { data: { handle, session: this.copy(session) } });
  }

  async save(handle: string, revalidate?: Revalidate): Promise<OperationResult<{ session: SessionState; snapshot?: BaselineSnapshot }>> {
    const answer = (status: OperationResult["status"], extra: Partial<OperationResult<{ session: SessionState; snapshot?: BaselineSnapshot }>> = {}) =>
      ({ operation: "save" as const, status, operationId: newId("shared-session"), ...extra });
    const found = this.lookup(handle);
    if ("code" in found) return answer("error", { error: sessionError(found.code) });
    const session = found.session;
    if (!session.baseline) return answer("error", { error: sessionError(CODES.sessionNotFound) });
    const proof = this.proofs.get(session.key);
    if (!this.isWritable(session) || proof === undefined) return answer("error", { error: sessionError(CODES.readOnly) });
    if (this.requiresConfirmation(session)) return answer("warning", { error: sessionError(CODES.externalWriteConfirmationRequired) });
    // Too large for a manuscript: refused before the backend is asked anything, the draft kept.
    if (diskByteLength(session.draftRawText, session.baseline.encoding) > MANUSCRIPT_SIZE_LIMIT) return answer("error", { error: operationError(CODES.fileTooLarge, "file") });
    const op = this.begin(session, "save");
    if (!op) return answer("conflict", { error: sessionError(CODES.operationInProgress, { retryable: true }) });

    // Renewing with the revision the draft was based on both proves the admission and finds a file
    // another program replaced or rewrote since, which must not be overwritten.
    const renewed = await this.admission.renew(proof, writableTarget(session.file), session.baseline.revision);
    if (!this.isCurrent(op)) return answer("stale", { error: sessionError(CODES.staleHandle) });
    if (!renewed.ok) {
      if (renewed.code === ADMISSION_TARGET_CHANGED) {
        Object.assign(session, { stale: true, externalChangeObserved: true });
        return this.failOperation(session, op, "conflict", sessionError(CODES.targetChanged, { causeCode: renewed.code }), answer);
      }
      return this.failOperation(session, op, "error", sessionError(CODES.admissionProofStale, { causeCode: renewed.code }), answer);
    }
    const refused = await this.revalidate(session, op, revalidate);
    if (refused === "stale") return answer("stale", { error: sessionError(CODES.staleHandle) });
    if (refused) return this.failOperation(session, op, "error", refused, answer);

    const saved = await this.gateway.save({ file: session.file, baseline: session.baseline, draftRawText: op.savedRaw });
    if (!this.isCurrent(op)) return answer("stale", { error: sessionError(CODES.staleHandle) });
    if ((saved.status === "success" || saved.status === "no-op") && saved.data) {
      const after = await this.admission.renew(proof, writableTarget(session.file), saved.data.snapshot.revision);
      if (!this.isCurrent(op)) return answer("stale", { error: sessionError(CODES.staleHandle) });
      if (!after.ok) {
        const applied = saved.data.writeApplied;
        return this.failOperation(session, op, "error", sessionError(CODES.admissionProofStale, { causeCode: after.code, writeApplied: applied, recoveryRequired: applied }), answer);
      }
      this.applySnapshot(session, saved.data.snapshot, op, true);
      session.saveStatus = "saved";
      this.end(session, op);
      return answer(saved.status, { data: { session: this.copy(session), snapshot: saved.data.snapshot } });
    }
    return this.failOperation(session, op, saved.status, saved.error ?? sessionError(CODES.operationFailed), answer);
  }

  async reload(handle: string, decision?: Decision, revalidate?: Revalidate): Promise<OperationResult<{ session: SessionState }>> {
    const answer = (status: OperationResult["status"], extra: Partial<OperationResult<{ session: SessionState }>> = {}) =>
      ({ operation: "reload" as const, status, operationId: newId("shared-session"), ...extra });
    const found = this.lookup(handle);
    if ("code" in found) return answer("error", { error: sessionError(found.code) });
    const session = found.session;
    if (session.activeOperation) return answer("conflict", { error: sessionError(CODES.operationInProgress, { retryable: true }) });
    if (session.dirty && !decision) return answer("warning", { error: sessionError(CODES.dirtyDecisionRequired) });
    if (decision === "cancel") return answer("canceled");
    const op = this.begin(session, "reload")!;
    const refused = await this.revalidate(session, op, revalidate);
    if (refused === "stale") return answer("stale", { error: sessionError(CODES.staleHandle) });
    if (refused) return this.failOperation(session, op, "error", refused, answer);
    return this.readInto(session, op, answer);
  }

  async discard(handle: string): Promise<OperationResult<{ session: SessionState }>> {
    const answer = (status: OperationResult["status"], extra: Partial<OperationResult<{ session: SessionState }>> = {}) =>
      ({ operation: "discard" as const, status, operationId: newId("shared-session"), ...extra });
    const found = this.lookup(handle);
    if ("code" in found) return answer("error", { error: sessionError(found.code) });
    const op = this.begin(found.session, "discard");
    if (!op) return answer("conflict", { error: sessionError(CODES.operationInProgress, { retryable: true }) });
    return this.readInto(found.session, op, answer);
  }

  async close(handle: string, decision?: Decision, revalidate?: Revalidate): Promise<OperationResult<{ cleanup: CloseCleanup; save?: OperationResult }>> {
    const answer = (status: OperationResult["status"], extra: Partial<OperationResult<{ cleanup: CloseCleanup; save?: OperationResult }>> = {}) =>
      ({ operation: "close" as const, status, operationId: newId("shared-session"), ...extra });
    const found = this.lookup(handle);
    if ("code" in found) return answer("error", { error: sessionError(CODES.staleHandle), data: { cleanup: UNRESOLVED } });
    const session = found.session;
    if (session.activeOperation) return answer("conflict", { error: sessionError(CODES.operationInProgress, { retryable: true }) });
    if (session.dirty && !decision) return answer("warning", { error: sessionError(CODES.dirtyDecisionRequired) });
    if (decision === "cancel") return answer("canceled", { error: sessionError(CODES.closeCanceled) });
    if (decision === "save" && session.dirty) {
      const saved = await this.save(handle, revalidate);
      const live = this.sessions.get(session.key);
      if ((saved.status !== "success" && saved.status !== "no-op") || !live || live.dirty) return answer(saved.status, { ...(saved.error ? { error: saved.error } : {}), data: { cleanup: UNRESOLVED, save: saved } });
    } else if (decision === "discard" && session.dirty) {
      // The user gave the draft up: the baseline stands, no disk read is needed to close.
      this.replaceDraft(session, session.baseline?.rawText ?? "");
    }
    const released = await this.releaseHandle(handle);
    if ("code" in released) return answer("error", { error: sessionError(released.code), data: { cleanup: UNRESOLVED } });
    return answer("success", { data: { cleanup: released } });
  }

  /** Replaces the draft; false when the session refuses edits (read-only, or loading). */
  updateDraft(handle: string, text: string): boolean {
    const found = this.lookup(handle);
    if ("code" in found) return false;
    const { session } = found;
    if (session.accessMode !== "writable" || session.targetSnapshot.readOnly) return false;
    if (session.activeOperation && session.activeOperation.kind !== "save") return false;
    this.replaceDraft(session, text);
    return true;
  }

  /** Gives up the unsaved draft of a session no editor shows (its handles stay as they are); false when it is busy or gone. */
  discardUnshownDraft(sessionKey: string, sessionGeneration: number): boolean {
    const session = this.sessions.get(sessionKey);
    if (!session || session.sessionGeneration !== sessionGeneration || session.activeOperation || !session.baseline) return false;
    if (session.dirty) this.replaceDraft(session, session.baseline.rawText);
    return true;
  }

  getSession(handle: string): SessionState | undefined {
    const found = this.lookup(handle);
    return "code" in found ? undefined : this.copy(found.session);
  }

  listSessions(): SessionState[] {
    return [...this.sessions.values()].sort((a, b) => (a.key < b.key ? -1 : 1)).map((s) => this.copy(s));
  }

  listSessionConsumers(handle: string): string[] {
    const record = this.handles.get(handle);
    if (!record) return [];
    return [...this.handles.values()].filter((r) => r.sessionKey === record.sessionKey).map((r) => r.consumerId);
  }

  requiresExternalWriteConfirmation(handle: string): boolean {
    const found = this.lookup(handle);
    return !("code" in found) && this.requiresConfirmation(found.session);
  }

  confirmExternalWrite(handle: string, sessionGeneration: number): boolean {
    const found = this.lookup(handle);
    if ("code" in found || !this.requiresConfirmation(found.session) || found.session.sessionGeneration !== sessionGeneration) return false;
    found.session.externalWriteConfirmedGeneration = sessionGeneration;
    this.changed(found.session);
    return true;
  }

  /** The facts a save-as freezes of its source: who and what the session is, and the text it holds now. */
  readSaveAsSourceSnapshot(handle: string): SaveAsSourceSnapshot | undefined {
    const found = this.lookup(handle);
    if ("code" in found) return undefined;
    const { session } = found;
    return {
      owner: { ...session.owner }, windowRole: session.windowRole, sourceRuntimeHandle: handle, sourceSessionKey: session.key, sourceSessionGeneration: session.sessionGeneration,
      sourceFileRefId: session.file.kind === "durable" ? session.file.fileRefId : null, sourcePathIdentityKey: session.file.pathIdentity,
      sourceRevision: session.currentRevision ?? session.baseline?.revision ?? null, frozenDraftRevision: session.draftVersion,
      frozenBaselineRevision: session.baseline?.revision ?? null, frozenBaselinePhysicalIdentity: session.baseline?.physicalIdentity ?? null, frozenDirty: session.dirty,
      rawText: session.draftRawText, encoding: session.encoding ?? "utf-8", newline: session.newline ?? "none", fileKind: session.file.kind, accessMode: session.accessMode,
      stale: session.stale, recoveryRequired: session.recoveryRequired,
    };
  }

  /** True only while the source is a live, durable, writable session, fresh and without recovery, that still matches every given fact. */
  validateSaveAsSourceIdentity(input: Partial<SaveAsSourceSnapshot> & { sourceRuntimeHandle: string }): boolean {
    const now = this.readSaveAsSourceSnapshot(input.sourceRuntimeHandle);
    if (!now || now.fileKind !== "durable" || now.accessMode !== "writable" || now.stale || now.recoveryRequired) return false;
    return (Object.keys(input) as (keyof SaveAsSourceSnapshot)[]).every((key) => JSON.stringify(input[key]) === JSON.stringify(now[key]));
  }

  /**
   * Presents the candidate file a save-as just wrote as a writable independent session. The copy
   * was read back by the save-as itself, so its accepted snapshot is the baseline and the disk is
   * not read again. The save-as receipt is bound to the handle that presents it.
   */
  async activateSaveAsTarget(input: ActivateSaveAsTargetInput): Promise<OperationResult<{ handle: string; session: SessionState; binding: SaveAsCandidateBinding }>> {
    type Data = { handle: string; session: SessionState; binding: SaveAsCandidateBinding };
    const answer = (status: OperationResult["status"], extra: Partial<OperationResult<Data>> = {}) =>
      ({ operation: "activate-save-as" as const, status, operationId: newId("shared-session"), ...extra });
    const generationOk = Number.isInteger(input?.sourceRuntimeGeneration) && input.sourceRuntimeGeneration >= 0 && input.sourceRuntimeGeneration === input.expectedSourceRuntimeGeneration;
    if (!filled(input?.operationId) || !filled(input.processGeneration) || !filled(input.receiptId) || !filled(input.consumerId)
      || !Number.isInteger(input.operationGeneration) || input.operationGeneration <= 0 || !generationOk) {
      return answer("stale", { error: sessionError(CODES.staleHandle) });
    }
    const subject = resolveSubject(input.owner, input.target?.file);
    if ("code" in subject) return answer("error", { error: subject });
    const { owner, file } = subject;
    if (file.kind !== "durable" || input.target.readOnly === true) return answer("error", { error: sessionError(CODES.readOnly) });
    const accepted = input.acceptedSnapshot;
    if (!accepted || typeof accepted.rawText !== "string" || !filled(accepted.revision)) return answer("error", { error: sessionError(CODES.invariantFailed) });
    const logicalIdentity: SessionLogicalIdentity = { ...owner, windowRole: "independent", fileRefId: sessionFileRefId(file) };
    const key = manuscriptSessionKey(logicalIdentity);

    let handle: string | undefined;
    let madeHandle = false;
    const existing = this.sessions.get(key);
    if (existing) {
      const same = this.isWritable(existing) && existing.windowRole === "independent" && existing.file.kind === "durable" && existing.file.pathIdentity === file.pathIdentity
        && existing.file.fileRefId === file.fileRefId && existing.baseline?.rawText === accepted.rawText && existing.baseline.revision === accepted.revision
        && existing.baseline.physicalIdentity === accepted.physicalIdentity;
      if (!same) return answer("conflict", { error: sessionError(CODES.sessionIdentityMismatch) });
      for (const [live, record] of this.handles) if (record.sessionKey === key && record.consumerId === input.consumerId) handle = live;
      if (handle === undefined) {
        const proof = this.proofs.get(key);
        if (proof !== undefined) {
          const retained = await this.admission.retain(proof);
          if (!retained.ok) return answer("conflict", { error: sessionError(CODES.admissionConflict, { causeCode: retained.code }) });
        }
        if (this.sessions.get(key) !== existing) return answer("stale", { error: sessionError(CODES.staleHandle) });
        handle = this.issueHandle(existing, input.consumerId);
        madeHandle = true;
      }
    } else {
      const granted = await this.admission.acquire({ requestId: input.operationId, logicalSessionKey: key, target: writableTarget(file) });
      if (!granted.ok) return answer("conflict", { error: sessionError(CODES.admissionConflict, { retryable: true, causeCode: granted.code }) });
      if (this.sessions.has(key)) {
        await this.admission.release(granted.value.proof);
        return this.activateSaveAsTarget(input);
      }
      const created = now();
      const session: Stored = {
        key, sessionKey: key, logicalIdentity, owner, windowRole: "independent", file, accessMode: "writable",
        targetSnapshot: { ...structuredClone(input.target), file, physicalRevision: accepted.revision },
        draftRawText: "", sessionGeneration: ++this.generationCounter, operationGeneration: 0, requestGeneration: 0, draftVersion: 0, dirty: false,
        loadStatus: "idle", saveStatus: "idle", stale: false, externalChangeObserved: false, closing: false, recoveryRequired: false, createdAt: created, updatedAt: created,
      };
      this.sessions.set(key, session);
      this.proofs.set(key, granted.value.proof);
      handle = this.issueHandle(session, input.consumerId);
      madeHandle = true;
      const op = this.begin(session, "load")!;
      this.applySnapshot(session, structuredClone(accepted), op, false);
      this.end(session, op);
    }

    const session = this.sessions.get(key)!;
    const binding: SaveAsCandidateBinding = {
      receiptId: input.receiptId, operationId: input.operationId, processGeneration: input.processGeneration, owner: { ...owner },
      candidateFileRefId: file.fileRefId, runtimeHandle: handle, runtimeConsumerId: input.consumerId, runtimeGeneration: session.sessionGeneration,
    };
    const receipt = this.receipts.get(input.receiptId);
    const bindable = !receipt
      || (!receipt.closed && (sameBinding(receipt.binding, binding) || sameBinding(input.expectedCandidateBinding, receipt.binding)))
      || (receipt.closed && !!input.expectedCandidateBinding);
    if (!bindable) {
      // Another presentation owns this receipt: undo only what this call made.
      if (madeHandle) await this.releaseHandle(handle).catch(() => undefined);
      return answer("conflict", { error: sessionError(CODES.sessionIdentityMismatch) });
    }
    this.receipts.set(input.receiptId, { binding, closed: false });
    return answer("success", { data: { handle, session: this.copy(session), binding: { ...binding, owner: { ...owner } } } });
  }

  /** The live binding of a save-as receipt; undefined when it was never bound or is closed. */
  readSaveAsCandidateBinding(receiptId: string): SaveAsCandidateBinding | undefined {
    const receipt = this.receipts.get(receiptId);
    return receipt && !receipt.closed ? { ...receipt.binding, owner: { ...receipt.binding.owner } } : undefined;
  }

  /** Lets go of the session handle that presents a save-as candidate, only when it is exactly the one named. */
  async closeSaveAsCandidate(input: CloseSaveAsCandidateInput): Promise<CloseSaveAsCandidateAnswer> {
    const receipt = this.receipts.get(input?.receiptId);
    if (!receipt || receipt.closed) return { status: "already-absent" };
    const { binding } = receipt;
    const { runtimeGeneration, owner, ...facts } = input;
    const mismatch = (Object.keys(facts) as (keyof typeof facts)[]).some((name) => facts[name] !== undefined && facts[name] !== binding[name])
      || (owner !== undefined && (owner.ownerType !== binding.owner.ownerType || owner.ownerId !== binding.owner.ownerId || owner.channel !== binding.owner.channel));
    if (mismatch) return { status: "identity-mismatch" };
    if (runtimeGeneration !== undefined && runtimeGeneration !== binding.runtimeGeneration) return { status: "generation-mismatch" };
    const found = this.lookup(binding.runtimeHandle);
    if ("code" in found) {
      receipt.closed = true;
      return { status: "already-absent" };
    }
    if (found.session.sessionGeneration !== binding.runtimeGeneration) return { status: "generation-mismatch" };
    if (found.session.activeOperation) return { status: "retryable-failure", errorCode: CODES.operationInProgress };
    // Closing must never drop what the user typed into the copy or a write still to be recovered.
    if (found.session.dirty || found.session.recoveryRequired) return { status: "cleanup-blocked", errorCode: found.session.dirty ? CODES.dirtyCloseBlocked : CODES.recoveryRequired };
    const released = await this.releaseHandle(binding.runtimeHandle).catch(() => ({ code: SAVE_AS_CLEANUP_FAILED }));
    if ("code" in released) return { status: "cleanup-blocked", errorCode: released.code || SAVE_AS_CLEANUP_FAILED };
    receipt.closed = true;
    return { status: "closed", binding: { ...binding, owner: { ...binding.owner } } };
  }

  /** Abandons the active operation; its result will be dropped. */
  cancel(handle: string): boolean {
    const found = this.lookup(handle);
    if ("code" in found || !found.session.activeOperation) return false;
    const { session } = found;
    session.operationGeneration += 1;
    session.activeOperation = undefined;
    session.closing = false;
    if (session.loadStatus === "loading") session.loadStatus = session.baseline ? "ready" : "idle";
    if (session.saveStatus === "saving") session.saveStatus = "idle";
    this.changed(session);
    return true;
  }

  /** Closes every matching session unless one could lose something; answers whether all closed. */
  async closeCleanSessions(predicate: (session: SessionState) => boolean): Promise<boolean> {
    const matching = [...this.sessions.values()].filter((s) => predicate(this.copy(s)));
    if (matching.some((s) => s.dirty || s.recoveryRequired || s.activeOperation)) return false;
    let all = true;
    for (const session of matching) {
      for (const [handle, record] of [...this.handles]) if (record.sessionKey === session.key && "code" in (await this.releaseHandle(handle))) all = false;
    }
    return all;
  }

  async transitionToReadOnlySessions(predicate: (session: SessionState) => boolean, causeCode: string): Promise<number> {
    const matching = [...this.sessions.values()].filter((s) => predicate(this.copy(s)));
    for (const session of matching) await this.turnReadOnly(session, causeCode);
    return matching.length;
  }

  /** Forgets everything of this window (on unload); the backend drops the window's admissions. */
  async detachWindow(): Promise<void> {
    for (const handle of [...this.handles.keys()]) this.forgetHandle(handle);
    this.sessions.clear();
    this.proofs.clear();
    this.receipts.clear();
    await this.admission.detachWindow();
  }

  // ---- internals ----

  private lookup(handle: string): { session: Stored } | { code: string } {
    const record = this.handles.get(handle);
    if (!record) return { code: CODES.staleHandle };
    const session = this.sessions.get(record.sessionKey);
    if (!session) return { code: CODES.sessionNotFound };
    if (session.sessionGeneration !== record.sessionGeneration) return { code: CODES.staleHandle };
    return { session };
  }

  private isWritable(session: Stored): boolean {
    return session.accessMode === "writable" && !session.targetSnapshot.readOnly && session.file.kind === "durable";
  }

  private requiresConfirmation(session: Stored): boolean {
    return session.windowRole === "independent" && session.file.locationMode === "external" && session.externalWriteConfirmedGeneration !== session.sessionGeneration;
  }

  private issueHandle(session: Stored, consumerId: string): string {
    const handle = newHandle();
    this.handles.set(handle, { sessionKey: session.key, consumerId, sessionGeneration: session.sessionGeneration });
    this.table.register({ logicalIdentity: session.logicalIdentity }, handle);
    this.changed(session);
    return handle;
  }

  private begin(session: Stored, kind: OperationKind): ActiveOperation | undefined {
    if (session.activeOperation) return undefined;
    session.operationGeneration += 1;
    session.requestGeneration += 1;
    const op: ActiveOperation = {
      sessionKey: session.key, sessionGeneration: session.sessionGeneration, operationGeneration: session.operationGeneration, operationToken: newId("shared-session"),
      kind, draftVersion: session.draftVersion, savedRaw: session.draftRawText, ...(session.baseline ? { expectedPhysicalRevision: session.baseline.revision } : {}),
    };
    session.activeOperation = op;
    if (kind === "save") session.saveStatus = "saving";
    else if (kind === "close") session.closing = true;
    else session.loadStatus = "loading";
    this.changed(session);
    return op;
  }

  private isCurrent(op: ActiveOperation): boolean {
    const session = this.sessions.get(op.sessionKey);
    return !!session && session.sessionGeneration === op.sessionGeneration && session.activeOperation?.operationToken === op.operationToken;
  }

  private end(session: Stored, op: ActiveOperation): void {
    if (session.activeOperation?.operationToken !== op.operationToken) return;
    session.activeOperation = undefined;
    session.closing = false;
    this.changed(session);
  }

  private failOperation<R>(session: Stored, op: ActiveOperation, status: OperationResult["status"], error: OperationError, answer: (status: OperationResult["status"], extra: { error: OperationError }) => R): R {
    session.error = error;
    if (error.recoveryRequired) {
      session.recovery = { required: true, writeApplied: error.writeApplied, ...(error.causeCode ? { causeCode: error.causeCode } : {}) };
      session.recoveryRequired = true;
    }
    if (op.kind === "save") session.saveStatus = status === "conflict" ? "conflict" : error.recoveryRequired ? "recovery-required" : "error";
    else session.loadStatus = "error";
    this.end(session, op);
    return answer(status, { error });
  }

  /** Runs the page's check of the target; answers the refusal, "stale", or undefined when valid. */
  private async revalidate(session: Stored, op: ActiveOperation, revalidate?: Revalidate): Promise<OperationError | "stale" | undefined> {
    if (!revalidate) return undefined;
    let verdict: RevalidationAnswer;
    try {
      verdict = await revalidate(structuredClone(session.targetSnapshot));
    } catch {
      verdict = { status: "target-changed", causeCode: "REVALIDATION_FAILED" };
    }
    if (!this.isCurrent(op)) return "stale";
    if (verdict.status === "valid") {
      session.targetSnapshot = { ...structuredClone(verdict.target), file: session.file };
      return undefined;
    }
    const cause = verdict.causeCode ? { causeCode: verdict.causeCode } : {};
    if (verdict.status === "read-only") {
      await this.turnReadOnly(session, verdict.causeCode ?? "READ_ONLY");
      return sessionError(CODES.readOnly, cause);
    }
    Object.assign(session, { stale: true, externalChangeObserved: true });
    return sessionError(verdict.status === "current-changed" ? CODES.currentChanged : CODES.targetChanged, cause);
  }

  private async readInto<R>(session: Stored, op: ActiveOperation, answer: (status: OperationResult["status"], extra?: { error?: OperationError; data?: { session: SessionState } }) => R): Promise<R> {
    const read = await this.gateway.read({ file: session.file });
    if (!this.isCurrent(op)) return answer("stale", { error: sessionError(CODES.staleHandle) });
    if (read.status !== "success" || !read.data) {
      const status = read.status === "recovery-required" ? "recovery-required" : "error";
      return this.failOperation(session, op, status, read.error ?? sessionError(CODES.discardFailed), answer);
    }
    this.applySnapshot(session, read.data.snapshot, op, false);
    this.end(session, op);
    await this.followRevision(session, read.data.snapshot.revision);
    return answer("success", { data: { session: this.copy(session) } });
  }

  /**
   * Lets the admission follow the file to what was just read from disk. Without this a file another
   * program replaced (new inode) could never be saved again after a reload.
   */
  private async followRevision(session: Stored, revision: string): Promise<void> {
    const proof = this.proofs.get(session.key);
    if (proof === undefined || !this.isWritable(session)) return;
    await this.admission.renew(proof, writableTarget(session.file), revision);
  }

  private applySnapshot(session: Stored, snapshot: BaselineSnapshot, op: ActiveOperation, keepEditedDraft: boolean): void {
    Object.assign(session, {
      baseline: snapshot, targetSnapshot: { ...session.targetSnapshot, physicalRevision: snapshot.revision }, openedRawText: snapshot.rawText,
      openedRevision: snapshot.revision, currentRevision: snapshot.revision, encoding: snapshot.encoding, newline: snapshot.newline, dominantNewline: snapshot.dominantNewline,
    });
    if (!(keepEditedDraft && session.draftVersion !== op.draftVersion)) {
      session.draftRawText = snapshot.rawText;
      session.draftVersion += 1;
    }
    session.dirty = session.draftRawText !== snapshot.rawText;
    session.loadStatus = "ready";
    session.saveStatus = "idle";
    session.error = undefined;
    session.recovery = undefined;
    session.recoveryRequired = false;
    session.externalChangeObserved = false;
    // A fresh look at the disk ends staleness for a session that may still write.
    if (session.accessMode === "writable") session.stale = false;
    this.changed(session);
  }

  private replaceDraft(session: Stored, text: string): void {
    session.draftRawText = text;
    session.draftVersion += 1;
    session.dirty = !session.baseline || text !== session.baseline.rawText;
    this.changed(session);
  }

  private async turnReadOnly(session: Stored, causeCode: string): Promise<boolean> {
    const proof = this.proofs.get(session.key);
    let ok = true;
    if (proof !== undefined) {
      const count = [...this.handles.values()].filter((r) => r.sessionKey === session.key).length;
      for (let i = 0; i < Math.max(count, 1); i += 1) {
        const released = await this.admission.release(proof);
        if (!released.ok || !released.value.released) { ok = false; break; }
        if (released.value.finalRelease) break;
      }
      this.proofs.delete(session.key);
    }
    Object.assign(session, {
      accessMode: "read-only", targetSnapshot: { ...session.targetSnapshot, readOnly: true }, stale: true, externalChangeObserved: true,
      error: sessionError(CODES.readOnly, { causeCode }),
    });
    this.changed(session);
    return ok;
  }

  /** Releases one handle's admission reference and the handle; the session goes with its last handle. */
  private async releaseHandle(handle: string): Promise<CloseCleanup | { code: string }> {
    const record = this.handles.get(handle);
    if (!record) return { code: CODES.staleHandle };
    const proof = this.proofs.get(record.sessionKey);
    let admissionCleanupState: CloseCleanup["admissionCleanupState"] = "released";
    if (proof !== undefined) {
      const released = await this.admission.release(proof);
      if (!released.ok || !released.value.released) return { code: released.ok ? RELEASE_UNCONFIRMED : CODES.admissionProofStale };
      if (!released.value.finalRelease) admissionCleanupState = "legitimately-retained";
    }
    const sessionCleanupState = this.forgetHandle(handle);
    return { consumerCleanupState: "released", sessionCleanupState, admissionCleanupState };
  }

  private forgetHandle(handle: string): "released" | "retained-by-other-consumer" {
    const record = this.handles.get(handle);
    this.handles.delete(handle);
    this.closeReceiptsOf(handle);
    this.table.unregister(handle);
    if (!record) return "released";
    if ([...this.handles.values()].some((r) => r.sessionKey === record.sessionKey)) {
      const session = this.sessions.get(record.sessionKey);
      if (session) this.changed(session);
      return "retained-by-other-consumer";
    }
    const session = this.sessions.get(record.sessionKey);
    if (session) session.sessionGeneration = ++this.generationCounter;
    this.sessions.delete(record.sessionKey);
    this.proofs.delete(record.sessionKey);
    this.notify();
    return "released";
  }

  /** A handle released through the session table (a lifecycle close): give back its admission reference. */
  private async forgetHandleFromTable(handle: string): Promise<void> {
    const record = this.handles.get(handle);
    if (!record) return;
    const proof = this.proofs.get(record.sessionKey);
    this.handles.delete(handle);
    this.closeReceiptsOf(handle);
    const rest = [...this.handles.values()].some((r) => r.sessionKey === record.sessionKey);
    if (!rest) {
      const session = this.sessions.get(record.sessionKey);
      if (session) session.sessionGeneration = ++this.generationCounter;
      this.sessions.delete(record.sessionKey);
      this.proofs.delete(record.sessionKey);
    }
    this.notify();
    if (proof !== undefined) await this.admission.release(proof);
  }

  private closeReceiptsOf(handle: string): void {
    for (const receipt of this.receipts.values()) if (receipt.binding.runtimeHandle === handle) receipt.closed = true;
  }

  private copy(session: Stored): SessionState {
    const consumerCount = [...this.handles.values()].filter((r) => r.sessionKey === session.key).length;
    return { ...copySharingTexts(session), consumerCount };
  }

  private changed(session: Stored): void {
    session.updatedAt = now();
    this.table.update(session.key, {
      targetSnapshot: session.targetSnapshot as Record<string, unknown>, accessMode: session.accessMode, dirty: session.dirty, loadStatus: session.loadStatus,
      saveStatus: session.saveStatus, stale: session.stale, externalChangeObserved: session.externalChangeObserved, recoveryRequired: session.recoveryRequired,
      recovery: session.recovery, error: session.error ? { code: session.error.code, ...(session.error.causeCode ? { causeCode: session.error.causeCode } : {}) } : undefined,
      activeOperation: session.activeOperation ? { kind: session.activeOperation.kind } : undefined,
    });
    this.notify();
  }

  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
