// The Outputs page's one manuscript workspace: at most one output object's manuscript at a time,
// as the current editor and optionally an independent editor. Page actions that would drop an
// editor (another owner, another project, leaving, closing, deleting the owner) first go through
// the leave coordinator, which asks about unsaved edits; a newer open supersedes an older one,
// whose session is closed again.
import type { InvokeAnswer } from "../../services/saveAs/driver";
import type { InstallOutcome, OwnLifecycle, PresentCopy, SaveAsPort, SourceDisposition } from "../workspace/saveAsPort";
import { COPY_NOT_INSTALLED_TEXTS, draftOf, recoveredNotOpenedText, saveAsContainmentText } from "../workspace/saveAsEntry";
import { CANDIDATE_CLEANUP_BLOCKED, CANDIDATE_INSTALL_FAILED, FINALIZATION_STALE, type PresentedCopy } from "../../services/saveAs/finalize";
import { SaveAsLifecycleRegistry, type CandidateRequest, type OwnerKey } from "../../services/saveAs/lifecycle";
import { sweeping, sweepInTurn, sweepsEnded } from "../../services/saveAs/ownerSweeps";
import { errorText } from "../../data/writeFeedback";
import { isOutputLayer } from "../../services/outputLayers";
import type { Continuation, RequestOptions, RequestResult } from "../../shell/leaveCoordinator";
import type { SessionState } from "../sessionRuntime";
import type { OutputDocumentSnapshot } from "./outputDocumentSnapshot";
import type { OutputManuscriptSessions, OutputOwnerKey } from "./outputManuscriptSessions";

export type WorkspaceStatus = "closed" | "opening" | "open-clean" | "open-dirty" | "saving" | "reloading" | "save-as" | "switching" | "closing" | "error";
/** The page's texts for the finalization's own answers; any other code is named in the general text. */
const OUTPUT_SAVE_AS_TEXTS: Readonly<Record<string, string>> = {
  SAVE_AS_SOURCE_SNAPSHOT_INVALID: "Outputs Save As source is unavailable.",
  [CANDIDATE_CLEANUP_BLOCKED]: "Outputs Save As cleanup is blocked.",
  [FINALIZATION_STALE]: "Outputs Save As result is stale.",
  [CANDIDATE_INSTALL_FAILED]: "Outputs Save As result is stale.",
};

export const BUSY_STATUSES: readonly WorkspaceStatus[] = ["opening", "saving", "reloading", "save-as", "switching", "closing"];

export interface WorkspaceAnswer { status: "success" | "skipped" | "decision-required" | "error"; error?: string }

export interface WorkspaceFolder { path: string; pathIdentity: string; summary: string }

export interface HeldSession { handle: string; sessionKey: string; fileName: string; fileRefId: string; locationMode: "managed" | "external" }

/** A provisioning answer that left the owner without a usable manuscript; the page offers a retry. */
export interface ProvisioningFailure {
  owner: OutputOwnerKey;
  step?: string;
  retryable: boolean;
  errors: { code: string; message: string }[];
}

export interface OutputWorkspaceState {
  status: WorkspaceStatus;
  owner?: OutputOwnerKey;
  session?: HeldSession;
  independentSession?: HeldSession;
  snapshot?: OutputDocumentSnapshot;
  workspaceFolder?: WorkspaceFolder;
  error?: string;
  provisioning?: ProvisioningFailure;
  currentRevision: number;
  independentRevision: number;
  /** A save-as recovery sweep of the open owner runs or waits: "另存为" waits for it (its candidate would supersede the sweep's). */
  saveAsRecovering?: boolean;
}

export interface ProvisioningAnswer {
  completionState: string;
  step?: string;
  retryable: boolean;
  errors: { code: string; message: string }[];
}

type SessionService = Pick<OutputManuscriptSessions, "openCurrent" | "openIndependent" | "save" | "reload" | "close" | "getSession" | "updateDraft" | "requiresExternalWriteConfirmation" | "confirmExternalWrite">;

export interface OutputWorkspacePorts {
  sessions: SessionService;
  /** Called on every change of any session (the window's session runtime). */
  subscribeSessions(listener: () => void): () => void;
  coordinator: {
    requestSequence(options: RequestOptions): RequestResult;
    requestParticipant(options: RequestOptions & { participantId: string }): RequestResult;
  };
  /** The live owner record; undefined when there is none or it reports itself missing. */
  readOwner(owner: OutputOwnerKey): Promise<Record<string, unknown> | undefined>;
  ensureProvisioned(owner: OutputOwnerKey): Promise<ProvisioningAnswer>;
  readSnapshot(owner: OutputOwnerKey): Promise<OutputDocumentSnapshot>;
  readWorkspaceFolder(owner: OutputOwnerKey): Promise<WorkspaceFolder | undefined>;
  /** Answers whether the user accepts writing the external file in place. */
  confirmExternalWrite(question: string): Promise<boolean>;
  /** "另存为" and the recovery of unfinished ones; without it neither is offered. */
  saveAs?: SaveAsPort;
  /** Reads a session of the window's runtime by handle (a copy the save-as activated). */
  readRuntimeSession?(handle: string): { sessionKey: string; dirty: boolean; logicalIdentity: { fileRefId: string }; file: { fileName?: string; locationMode?: string } } | undefined;
}

const LIFECYCLE_FAILED = "Shared editor lifecycle request failed.";
const EXTERNAL_WRITE_QUESTION = "This will write to an external manuscript file. Continue?";
const ok: WorkspaceAnswer = { status: "success" };
const skipped: WorkspaceAnswer = { status: "skipped" };
const failed = (error: string): WorkspaceAnswer => ({ status: "error", error });
const sameOwner = (a: OutputOwnerKey | undefined, b: OutputOwnerKey): boolean => !!a && a.ownerType === b.ownerType && a.ownerId === b.ownerId;
const lifecycleKey = (owner: OutputOwnerKey): OwnerKey => ({ ownerType: owner.ownerType, ownerId: owner.ownerId, channel: "primary" });

const messageOf = (result: unknown): string | undefined => {
  const error = (result as { error?: { message?: unknown; code?: unknown } } | undefined)?.error;
  return typeof error?.message === "string" && error.message ? error.message : typeof error?.code === "string" ? error.code : undefined;
};

/** Manuscript action results of a save (the session runtime's answer, or its refusal). */
export interface SaveAnswer { status: string; error?: { code: string; message?: string } }

export class OutputManuscriptWorkspace {
  private state: OutputWorkspaceState = { status: "closed", currentRevision: 0, independentRevision: 0 };
  private readonly listeners = new Set<() => void>();
  private openNumber = 0;
  // What the last save-as recovery sweep of an owner left unresolved: the header keeps it until a later sweep settles it.
  private sweepNotice: { owner: OutputOwnerKey; text: string } | undefined;
  private stopWatching: (() => void) | undefined;
  /** The workspace's own save-as lifecycle: the open owner's lease, its protected current handle and the copies begun under it. */
  readonly saveAsLifecycle = new SaveAsLifecycleRegistry();

  constructor(private readonly ports: OutputWorkspacePorts) {
    this.watch();
  }

  /** The clean and dirty statuses follow the sessions until the page unmounts. */
  private watch(): void {
    if (!this.stopWatching) this.stopWatching = this.ports.subscribeSessions(() => this.followDirty());
  }

  // ---- state -------------------------------------------------------------------------------------

  getState = (): OutputWorkspaceState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    this.watch();
    return () => void this.listeners.delete(listener);
  };

  readCurrentSession = (): SessionState | undefined => (this.state.session ? this.ports.sessions.getSession(this.state.session.handle) : undefined);
  readIndependentSession = (): SessionState | undefined => (this.state.independentSession ? this.ports.sessions.getSession(this.state.independentSession.handle) : undefined);

  /** Whether the editor actions are disabled now. */
  isBusy = (): boolean => BUSY_STATUSES.includes(this.state.status);

  private set(patch: Partial<OutputWorkspaceState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  /** Drops members without telling the listeners; the next set() does. */
  private clear(keys: (keyof OutputWorkspaceState)[]): void {
    const next = { ...this.state } as Record<string, unknown>;
    for (const key of keys) delete next[key];
    this.state = next as unknown as OutputWorkspaceState;
  }

  /** The clean and dirty statuses follow the current session's draft. */
  private followDirty(): void {
    if (this.state.status !== "open-clean" && this.state.status !== "open-dirty") return;
    const dirty = !!this.readCurrentSession()?.dirty || !!this.readIndependentSession()?.dirty;
    const status = dirty ? "open-dirty" : "open-clean";
    if (status !== this.state.status) this.set({ status });
  }

  private settledStatus(): WorkspaceStatus {
    return this.readCurrentSession()?.dirty || this.readIndependentSession()?.dirty ? "open-dirty" : "open-clean";
  }

  // ---- sequencing --------------------------------------------------------------------------------

  /** Runs a page step after the leave coordinator settled every editor with unsaved edits. */
  private sequence(trigger: string, intent: string, step: () => Promise<WorkspaceAnswer>): Promise<WorkspaceAnswer> {
    return new Promise((resolve) => {
      const continuation: Continuation = () => void step().then(resolve, (error) => resolve(failed(errorText(error))));
      let result: RequestResult;
      try {
        result = this.ports.coordinator.requestSequence({ trigger, continuationIntent: intent, continuation });
      } catch (error) {
        resolve(failed(errorText(error) || LIFECYCLE_FAILED));
        return;
      }
      if (result.status === "continued") return;
      if (result.status === "decision-required" || result.status === "busy") resolve({ status: "decision-required" });
      else resolve(failed(("error" in result && result.error) || LIFECYCLE_FAILED));
    });
  }

  /** The same for one editor (reload). */
  private participant(participantId: string, step: () => Promise<WorkspaceAnswer>): Promise<WorkspaceAnswer> {
    return new Promise((resolve) => {
      const result = this.ports.coordinator.requestParticipant({
        participantId, trigger: "reload", continuationIntent: "RELOAD", surface: "application",
        continuation: () => void step().then(resolve, (error) => resolve(failed(errorText(error)))),
      });
      if (result.status === "continued") return;
      if (result.status === "decision-required" || result.status === "busy") resolve({ status: "decision-required" });
      else resolve(failed(("error" in result && result.error) || LIFECYCLE_FAILED));
    });
  }

  /** Releases the workspace, then runs the page's continuation. */
  private leaving(continuation?: () => void | Promise<void>) {
    return async (): Promise<WorkspaceAnswer> => {
      this.openNumber += 1;
      await this.release();
      this.clear(["owner", "workspaceFolder", "snapshot", "provisioning"]);
      this.set({ status: "closed" });
      await continuation?.();
      return ok;
    };
  }

  // ---- open --------------------------------------------------------------------------------------

  openOutputManuscript(ownerType: string, ownerId: string): Promise<WorkspaceAnswer> {
    const owner = { ownerType, ownerId };
    if (sameOwner(this.state.owner, owner) && this.readCurrentSession()) return Promise.resolve(skipped);
    return this.sequence("owner-change", "OWNER_CHANGE", () => this.open(owner));
  }

  private async open(owner: OutputOwnerKey): Promise<WorkspaceAnswer> {
    const number = ++this.openNumber;
    const shownBefore = !!this.state.session;
    const superseded = () => number !== this.openNumber;
    let openedHandle: string | undefined;
    this.clear(["error", "provisioning"]);
    this.set({ status: "opening" });
    const fail = async (message: string, provisioning?: ProvisioningFailure): Promise<WorkspaceAnswer> => {
      if (openedHandle) await this.ports.sessions.close(openedHandle, "discard");
      if (superseded()) return skipped;
      this.set({ error: message, status: shownBefore ? "error" : "closed", ...(provisioning ? { provisioning } : {}) });
      return failed(message);
    };
    try {
      const record = await this.ports.readOwner(owner);
      if (superseded()) return skipped;
      if (!record) return await fail("The selected Outputs owner is unavailable.");
      if (!isOutputLayer(owner.ownerType)) return await fail(`Unsupported Outputs manuscript owner: ${owner.ownerType}.`);
      const provisioned = await this.ports.ensureProvisioned(owner);
      if (superseded()) return skipped;
      if (provisioned.completionState !== "complete") {
        const message = provisioned.errors.map((error) => error.message).filter(Boolean).join(" ") || "Outputs manuscript provisioning is incomplete.";
        return await fail(message, { owner, ...(provisioned.step ? { step: provisioned.step } : {}), retryable: provisioned.retryable, errors: provisioned.errors });
      }
      await this.release();
      if (superseded()) return skipped;
      const opened = await this.ports.sessions.openCurrent(owner.ownerType, owner.ownerId, `${owner.ownerType}:${owner.ownerId}:current-editor`);
      if (opened.status !== "success") return await fail(messageOf(opened) ?? "Current Outputs manuscript is unavailable.");
      openedHandle = opened.handle;
      if (superseded()) {
        await this.ports.sessions.close(opened.handle, "discard");
        return skipped;
      }
      const [snapshot, folder] = await Promise.all([this.ports.readSnapshot(owner), this.ports.readWorkspaceFolder(owner)]);
      if (superseded()) {
        await this.ports.sessions.close(opened.handle, "discard");
        return skipped;
      }
      this.clear(["workspaceFolder"]);
      this.set({
        owner, snapshot, ...(folder ? { workspaceFolder: folder } : {}),
        session: { handle: opened.handle, sessionKey: opened.session.sessionKey, fileName: opened.fileName, fileRefId: opened.fileRefId, locationMode: opened.locationMode },
        currentRevision: this.state.currentRevision + 1, status: "open-clean",
      });
      this.saveAsLifecycle.mount(lifecycleKey(owner));
      this.saveAsLifecycle.protect(opened.handle);
      // What an earlier request or process left unresolved for this owner comes back first.
      void this.recoverSaveAs();
      return ok;
    } catch (error) {
      return fail(errorText(error) || "Current Outputs manuscript is unavailable.");
    }
  }

  /** Closes the current and independent editors of the workspace (clean ones; discard by default). */
  private async release(disposition: "discard" | "save" = "discard"): Promise<void> {
    const { session, independentSession } = this.state;
    this.unmountSaveAs();
    if (session) this.saveAsLifecycle.unprotect(session.handle);
    this.clear(["session", "independentSession", "snapshot"]);
    if (session) await this.ports.sessions.close(session.handle, disposition);
    if (independentSession) await this.ports.sessions.close(independentSession.handle, disposition);
  }

  // ---- editing, save and reload ------------------------------------------------------------------

  updateDraft = (raw: string): boolean => (this.state.session ? this.ports.sessions.updateDraft(this.state.session.handle, raw) : false);
  updateIndependentDraft = (raw: string): boolean => (this.state.independentSession ? this.ports.sessions.updateDraft(this.state.independentSession.handle, raw) : false);

  save(): Promise<SaveAnswer> {
    return this.saveRole(this.state.session);
  }

  /** Saves the independent editor; an external file needs the user's yes first (no: nothing changes). */
  async saveIndependent(): Promise<SaveAnswer> {
    const held = this.state.independentSession;
    if (!(await this.confirmIndependentWrite())) return { status: "skipped" };
    return this.saveRole(held);
  }

  /** Asks before the independent editor's external file is written; true when the save may go on. */
  async confirmIndependentWrite(): Promise<boolean> {
    const held = this.state.independentSession;
    if (!held || !this.ports.sessions.requiresExternalWriteConfirmation(held.handle)) return true;
    if (!(await this.ports.confirmExternalWrite(EXTERNAL_WRITE_QUESTION))) return false;
    return this.ports.sessions.confirmExternalWrite(held.handle);
  }

  private async saveRole(held: HeldSession | undefined): Promise<SaveAnswer> {
    const session = held && this.ports.sessions.getSession(held.handle);
    if (!held || !session) return { status: "error", error: { code: "MANUSCRIPT_SESSION_NOT_FOUND" } };
    if (session.accessMode === "read-only") return { status: "error", error: { code: "MANUSCRIPT_SESSION_READ_ONLY" } };
    this.set({ status: "saving" });
    let result: SaveAnswer;
    try {
      result = (await this.ports.sessions.save(held.handle)) as SaveAnswer;
    } catch (error) {
      result = { status: "error", error: { code: "MANUSCRIPT_SAVE_FAILED", message: errorText(error) } };
    }
    this.set({ status: result.status === "success" ? this.settledStatus() : "open-dirty" });
    return result;
  }

  requestReload(): Promise<WorkspaceAnswer> {
    const held = this.state.session;
    if (!held) return Promise.resolve(failed("No Outputs manuscript is open."));
    return this.participant(`outputs-current:${held.handle}`, () => this.reloadRole(held, "Outputs manuscript reload failed.", "current"));
  }

  requestIndependentReload(): Promise<WorkspaceAnswer> {
    const held = this.state.independentSession;
    if (!held) return Promise.resolve(failed("No independent Outputs manuscript is open."));
    return this.participant(`outputs-independent:${held.handle}`, () => this.reloadRole(held, "Independent Outputs manuscript reload failed.", "independent"));
  }

  discardCurrent = (): Promise<WorkspaceAnswer> => this.reloadRole(this.state.session, "Outputs manuscript discard failed.", "current");
  discardIndependent = (): Promise<WorkspaceAnswer> => this.reloadRole(this.state.independentSession, "Outputs manuscript discard failed.", "independent");

  private async reloadRole(held: HeldSession | undefined, failure: string, role: "current" | "independent"): Promise<WorkspaceAnswer> {
    if (!held) return failed(failure);
    this.set({ status: "reloading" });
    const result = await this.ports.sessions.reload(held.handle, "discard").catch(() => undefined);
    if (result?.status !== "success") {
      this.set({ status: this.settledStatus(), error: failure });
      return failed(failure);
    }
    this.set({ status: this.settledStatus(), ...(role === "independent" ? { independentRevision: this.state.independentRevision + 1 } : {}) });
    return ok;
  }

  // ---- leaving -----------------------------------------------------------------------------------

  requestClose = (): Promise<WorkspaceAnswer> => this.sequence("top-close", "CLOSE_EDITOR", this.leaving());
  requestProjectSwitch = (_projectId: string, continuation: () => void | Promise<void>): Promise<WorkspaceAnswer> =>
    this.sequence("project-change", "PROJECT_CHANGE", this.leaving(continuation));
  requestSelectionChange = (_owner: OutputOwnerKey, continuation: () => void | Promise<void>): Promise<WorkspaceAnswer> =>
    this.sequence("owner-change", "OWNER_CHANGE", this.leaving(continuation));
  requestPageLeave = (continuation?: () => void | Promise<void>): Promise<WorkspaceAnswer> => this.sequence("route-change", "ROUTE_CHANGE", this.leaving(continuation));

  /** Deletes an owner; the open one only after its unsaved edits were settled. */
  async requestDeleteOwner(ownerType: string, ownerId: string, deletion: () => Promise<boolean>): Promise<WorkspaceAnswer> {
    const owner = { ownerType, ownerId };
    if (!sameOwner(this.state.owner, owner)) return (await deletion()) ? ok : skipped;
    return this.sequence("owner-change", "OWNER_CHANGE", async () => {
      if (!(await deletion())) return skipped;
      // A save-as of the deleted owner still running may finish its rows, but never installs.
      this.unmountSaveAs();
      // The deletion closed the owner's clean sessions and turned the others read-only.
      if (!this.readCurrentSession()) {
        this.clear(["session", "snapshot"]);
        if (!this.readIndependentSession()) this.clear(["independentSession", "owner", "workspaceFolder"]);
      }
      this.set({ status: this.state.session || this.state.independentSession ? "open-clean" : "closed" });
      return ok;
    });
  }

  /** Unmount of the page: clean editors close, dirty ones stay for the leave coordinator. */
  async unmount(): Promise<void> {
    this.openNumber += 1;
    this.unmountSaveAs();
    this.stopWatching?.();
    this.stopWatching = undefined;
    for (const held of [this.state.session, this.state.independentSession]) {
      const session = held && this.ports.sessions.getSession(held.handle);
      if (held && session && !session.dirty) await this.ports.sessions.close(held.handle, "discard");
    }
  }

  canDispose = (): boolean => !this.readCurrentSession()?.dirty && !this.readIndependentSession()?.dirty;

  async dispose(): Promise<void> {
    if (!this.canDispose()) return;
    this.openNumber += 1;
    await this.release();
    this.clear(["owner", "workspaceFolder", "error", "provisioning"]);
    this.set({ status: "closed" });
  }

  /** The editor window closed its session itself (its own close button). */
  async closeCurrentEditor(): Promise<boolean> {
    const held = this.state.session;
    if (!held) return true;
    const closed = await this.ports.sessions.close(held.handle);
    if (closed.status !== "success" && this.ports.sessions.getSession(held.handle)) return false;
    this.clear(["session", "snapshot"]);
    this.set({ status: this.state.independentSession ? this.settledStatus() : "closed" });
    return true;
  }

  /** Closes the independent editor. */
  async closeIndependent(decision?: "save" | "discard"): Promise<WorkspaceAnswer> {
    const held = this.state.independentSession;
    if (!held) return ok;
    const closed = await this.ports.sessions.close(held.handle, decision);
    if (closed.status !== "success" && this.ports.sessions.getSession(held.handle)) {
      this.set({ error: "Independent Outputs manuscript close failed." });
      return failed("Independent Outputs manuscript close failed.");
    }
    this.clear(["independentSession"]);
    this.set({ status: this.state.session ? this.settledStatus() : "closed" });
    return ok;
  }

  /** Closes a session of the workspace's owner that no editor shows; true when it is gone. */
  async closeSession(handle: string, decision?: "save" | "discard"): Promise<boolean> {
    const closed = await this.ports.sessions.close(handle, decision);
    return closed.status === "success" || !this.ports.sessions.getSession(handle);
  }

  /** While a formal switch works on the manuscripts the status is "switching" (the editor actions wait). */
  setSwitching(on: boolean): void {
    if (on && this.state.session && !BUSY_STATUSES.includes(this.state.status)) this.set({ status: "switching" });
    else if (!on && this.state.status === "switching") this.set({ status: this.state.session ? this.settledStatus() : "closed" });
  }

  /**
   * After a formal switch: the session it activated becomes the current editor's and the owner's
   * snapshot is read again, so the context structure shows the switched values; the independent
   * editor, whose session went, closes. False when the switch committed but the page could not be
   * shown afresh (no session of the target, or the snapshot unreadable).
   */
  async adoptSwitchedCurrent(held: HeldSession | undefined, targetFileRefId?: string): Promise<boolean> {
    const shown = this.state.independentSession;
    // The independent editor goes when it showed the target (the switch released its session).
    if (shown && (!targetFileRefId || shown.fileRefId === targetFileRefId || !this.readIndependentSession())) await this.closeIndependent();
    const owner = this.state.owner;
    const previous = this.state.session;
    if (!previous) {
      if (held) await this.ports.sessions.close(held.handle);
      return true;
    }
    // The switch let the old current session go: its handle is no longer the workspace's to protect.
    this.saveAsLifecycle.unprotect(previous.handle);
    if (!held || !owner || (targetFileRefId !== undefined && held.fileRefId !== targetFileRefId)) {
      if (held) await this.ports.sessions.close(held.handle);
      this.clear(["session", "snapshot"]);
      this.set({ status: "closed" });
      return false;
    }
    this.saveAsLifecycle.protect(held.handle);
    const snapshot = await this.ports.readSnapshot(owner).catch(() => undefined);
    if (this.state.owner !== owner) return true;
    if (!snapshot) this.clear(["snapshot"]);
    this.clearOwnError();
    this.set({ session: held, ...(snapshot ? { snapshot } : {}), currentRevision: this.state.currentRevision + 1, status: "open-clean" });
    // A new current handle: what an earlier save-as left unresolved for the owner comes back now.
    void this.recoverSaveAs();
    return !!snapshot;
  }

  private unmountSaveAs(): void {
    const owner = this.state.owner;
    if (owner) this.saveAsLifecycle.unmount(lifecycleKey(owner));
  }

  /**
   * A copy begun under the open owner's lease, or none when the workspace holds no lease for it
   * (released, deleted, another owner shown).
   */
  private beginCopy(owner: OutputOwnerKey, producer: CandidateRequest["producer"]): OwnLifecycle | undefined {
    if (!sameOwner(this.state.owner, owner) || !this.saveAsLifecycle.lease(lifecycleKey(owner))) return undefined;
    return { registry: this.saveAsLifecycle, candidate: this.saveAsLifecycle.beginCandidate(lifecycleKey(owner), producer) };
  }

  /**
   * A finalized copy, shown as the independent editor. An editor with unsaved text is never
   * replaced, nor the save-as source when its draft changed after the freeze (retained); a released
   * source gives way to its copy.
   */
  private presentCopy(
    owner: OutputOwnerKey, candidate: CandidateRequest, copy: PresentedCopy, handle: string, fileName: string, disposition: SourceDisposition = "release", source?: string,
  ): InstallOutcome {
    const session = this.ports.readRuntimeSession?.(handle);
    const displaced = this.state.independentSession;
    if (!session || this.state.owner !== owner) return { installed: false, reason: "gone" };
    // Still this workspace's copy: its receipt verified for a current candidate of the mounted owner
    // (a deletion or a newer request since makes it stale) and naming the session's own file reference.
    const sameFile = copy.receipt.fileRefId === copy.fileRefId && session.logicalIdentity.fileRefId === copy.fileRefId;
    if (!sameFile || !this.saveAsLifecycle.verifyReceipt(candidate, copy.receipt)) return { installed: false, reason: "gone" };
    const replaces = !!displaced && displaced.handle !== handle;
    const isSource = replaces && displaced!.handle === source;
    if (replaces && isSource && disposition === "retain") return { installed: false, reason: "retained" };
    if (replaces && !isSource && this.readIndependentSession()?.dirty) return { installed: false, reason: "occupied" };
    if (replaces && displaced!.handle !== this.state.session?.handle) void this.closeSession(displaced!.handle, "discard");
    const installed = this.presentIndependent({
      handle, sessionKey: session.sessionKey, fileName: session.file.fileName ?? fileName, fileRefId: session.logicalIdentity.fileRefId,
      locationMode: session.file.locationMode === "managed" ? "managed" : "external",
    });
    return installed ? { installed: true, ...(replaces ? { displacedSessionKey: displaced!.sessionKey } : {}) } : { installed: false, reason: "gone" };
  }

  /** "另存为" of the current or the independent editor: the copy opens as the independent editor. */
  async saveAs(role: "current" | "independent", snapshot?: unknown, pickerTitle = "另存为"): Promise<WorkspaceAnswer> {
    // A request that reaches a sweep waits until none runs: both begin a candidate of the owner, and the later supersedes the earlier.
    const shown = this.state.owner;
    if (shown && this.ports.saveAs) await sweepsEnded(this.ports.saveAs, lifecycleKey(shown));
    const held = role === "current" ? this.state.session : this.state.independentSession;
    if (!held) return failed(role === "current" ? "No Outputs manuscript is open." : "No independent Outputs manuscript is open.");
    const owner = this.state.owner;
    const port = this.ports.saveAs;
    if (!owner || !this.saveAsLifecycle.lease(lifecycleKey(owner))) return failed(role === "current" ? "No Outputs manuscript is open." : "No independent Outputs manuscript is open.");
    const lifecycle = port && !BUSY_STATUSES.includes(this.state.status) ? this.beginCopy(owner, "save-as") : undefined;
    if (!port || !lifecycle) return failed("Outputs Save As lifecycle is stale.");
    if (!this.ports.readRuntimeSession?.(held.handle)) return this.saveAsFailed(owner, "Outputs Save As source is unavailable.");
    this.set({ status: "save-as" });
    let answer: InvokeAnswer;
    try {
      answer = await port.saveSession({
        owner: lifecycleKey(owner), role, handle: held.handle, pickerTitle,
        fallbackFileName: `${owner.ownerType}.md`, ownerWritable: () => this.state.owner === owner, ...draftOf(snapshot), lifecycle,
        present: (handle, fileName, disposition, copy) => this.presentCopy(owner, lifecycle.candidate, copy, handle, fileName, disposition, held.handle),
      });
    } catch {
      answer = { status: "failed", failure: { code: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN", writeApplied: "unknown" } };
    }
    if (this.state.owner === owner) this.set({ status: this.settledStatus() });
    if (answer.status === "canceled") return skipped;
    if (answer.status === "success") {
      if (answer.notInstalled === "occupied" || answer.notInstalled === "retained") return this.saveAsFailed(owner, COPY_NOT_INSTALLED_TEXTS[answer.notInstalled]);
      // Registered, but the workspace no longer holds its owner (deleted, released): nothing shows it.
      if (answer.notInstalled === "gone") return this.saveAsFailed(owner, OUTPUT_SAVE_AS_TEXTS[FINALIZATION_STALE]!);
      return ok;
    }
    const code = answer.status === "failed" ? answer.failure.code : answer.errorCode;
    return this.saveAsFailed(owner, OUTPUT_SAVE_AS_TEXTS[code] ?? `Outputs Save As failed: ${code}.`);
  }

  private saveAsFailed(owner: OutputOwnerKey, error: string): WorkspaceAnswer {
    if (this.state.owner === owner) this.set({ error });
    return failed(error);
  }

  /**
   * Recovers the open owner's unresolved save-as operations into the independent editor. One that
   * stays listed (contained or failed) does not hold back the later ones; the first is shown. A
   * blocked cleanup stops the sweep. A sweep of the owner that still runs ends first; a request
   * that was still waiting for it when a newer one came answers "skipped".
   */
  async recoverSaveAs(): Promise<WorkspaceAnswer> {
    const owner = this.state.owner;
    const port = this.ports.saveAs;
    if (!owner || !port) return skipped;
    this.set({ saveAsRecovering: true });
    let swept: { text: string | undefined } | undefined;
    try {
      swept = await sweepInTurn(port, lifecycleKey(owner), async () => ({ text: await this.sweepSaveAs(owner, port) }));
    } finally {
      const shown = this.state.owner;
      const on = !!shown && sweeping(port, lifecycleKey(shown));
      if (on !== !!this.state.saveAsRecovering) this.set({ saveAsRecovering: on });
    }
    if (!swept || this.state.owner !== owner) return skipped;
    const earlier = this.sweepNotice?.owner === owner ? this.sweepNotice.text : undefined;
    this.sweepNotice = swept.text ? { owner, text: swept.text } : undefined;
    if (!swept.text) {
      // What an earlier sweep said, this one settled.
      if (earlier !== undefined && this.state.error === earlier) this.clearError();
      return ok;
    }
    this.set({ error: swept.text });
    return failed(swept.text);
  }

  /** The sweep itself: the text to show (the first that stays listed, else a copy not opened), none when all went well. */
  private async sweepSaveAs(owner: OutputOwnerKey, port: SaveAsPort): Promise<string | undefined> {
    if (this.state.owner !== owner) return undefined;
    const key = lifecycleKey(owner);
    const unresolved = await port.listUnresolved(key).catch(() => undefined);
    if (this.state.owner !== owner || !unresolved) return undefined;
    let first: string | undefined;
    let notOpened: string | undefined;
    for (const { operationId } of unresolved) {
      const lifecycle = this.beginCopy(owner, "recovery");
      if (!lifecycle) return undefined;
      const present: PresentCopy = (handle, fileName, disposition, copy) => this.presentCopy(owner, lifecycle.candidate, copy, handle, fileName, disposition);
      const answer = await port.recover(key, operationId, present, { lifecycle })
        .catch(() => ({ status: "error" as const, operationId, errorCode: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN" }));
      if (this.state.owner !== owner) return undefined;
      if (answer.status === "success") {
        // Finalized and registered; an independent editor with unsaved text kept its place.
        if (answer.installed === false) notOpened ??= recoveredNotOpenedText(answer.notInstalled);
        continue;
      }
      if (answer.status === "blocked" && answer.errorCode === CANDIDATE_CLEANUP_BLOCKED) {
        first ??= "Outputs Save As recovery cleanup is blocked.";
        break;
      }
      first ??= answer.status === "contained" ? saveAsContainmentText(answer.blockingCode) : `Outputs Save As recovery failed: ${answer.errorCode}.`;
    }
    return first ?? notOpened;
  }

  /** Installs an independent session the page opened for the open owner. */
  presentIndependent(held: HeldSession): boolean {
    if (!this.state.owner) return false;
    this.set({ independentSession: held, independentRevision: this.state.independentRevision + 1 });
    return true;
  }

  setError = (error: string | undefined): void => {
    if (error === undefined) this.clear(["error"]);
    this.set(error === undefined ? {} : { error });
  };

  /** Clears the header notice of the workspace's own steps; what the last save-as recovery left unresolved stays. */
  clearError = (): void => {
    this.clearOwnError();
    this.set({});
  };

  private clearOwnError(): void {
    const notice = this.sweepNotice;
    if (notice && notice.owner === this.state.owner) this.state = { ...this.state, error: notice.text };
    else this.clear(["error"]);
  }
}
