// One literature channel's manuscript workspace for the selected entry: which file the channel's
// binding names as current, opening it as a writable shared session (only when its blocks read as
// the literature form), reloading it, closing it, and retrying the provisioning of the entry's
// manuscripts. Every asynchronous step applies its result only while the workspace is still
// mounted for the same entry and channel under unchanged epochs and a current lease.
import { parseManuscriptBlocks } from "../blockCodec";
import { durableFileOfStoredRef } from "../manuscriptIdentity";
import type { ManuscriptSessionRuntime, RevalidationAnswer, SessionTarget } from "../sessionRuntime";
import { isLiteratureChannel, validateLiteratureBlocks, type LiteratureChannel } from "./literatureCodec";
import type { ChannelLease, CustodyRequest, LiteratureHandleRegistry } from "./literatureHandleRegistry";
import type { IndependentOpenCoordinator, IndependentOpenRequest, IndependentOwner, OpenConsumer, TerminalResult } from "../workspace/independentOpenCoordinator";
import type { SaveAsPort } from "../workspace/saveAsPort";
import { COPY_NOT_INSTALLED_TEXTS, draftOf, recoveredNotOpenedText, saveAsContainmentText, WINDOW_P_FAIL_CLOSED_POLICY } from "../workspace/saveAsEntry";
import type { InstallOutcome, PresentedCopy, SourceDisposition } from "../workspace/saveAsPort";
import type { InvokeAnswer } from "../../services/saveAs/driver";
import { sweepInTurn } from "../../services/saveAs/ownerSweeps";
import type { LiteratureManuscriptService } from "../../services/literatureManuscriptService";
import type { SwitchTarget, TargetSelection } from "../workspace/switchTargetSelection";
import { type Row, textField } from "../../data/row";

export const LITERATURE_MANUSCRIPT_CHANNEL_INVALID = "LITERATURE_MANUSCRIPT_CHANNEL_INVALID";

export interface LiteratureWorkspacePorts {
  /** The channel's binding record, or null when there is none. */
  readBinding(literatureId: string, channel: LiteratureChannel): Promise<Row | null>;
  getLiterature(id: string): Promise<Row | undefined>;
  getFileRef(id: string): Promise<Row | undefined>;
  configuredRoot(): Promise<string | null>;
  ensureProvisioned(literatureId: string): Promise<{ status: string; errors?: { code: string; message: string }[] }>;
  /** Asks to settle the open editor before `run`; false when no coordinator answers, so the caller runs at once. */
  requestLeave(participantId: string, trigger: "reload", run: () => void): boolean;
  /** The window's shared independent-open coordinator. */
  independentOpen: Pick<IndependentOpenCoordinator, "execute" | "cancelOwner">;
  /** Picks a Markdown file in the entry's workspace folder (or outside it) and previews it read-only; `validate` refuses text with a code. */
  previewHelper(owner: IndependentOwner, title: string, validate: (rawText: string) => string | undefined): Pick<IndependentOpenRequest, "selectAndPreview" | "revalidatePreview">;
  /** Asks the leave coordinator about an editor with unsaved text; "discard" once it is settled. */
  decideDirty(participantId: string): Promise<"discard" | "cancel">;
  /** The confirmation dialog: true when the user agrees. */
  confirm(question: string): Promise<boolean>;
  /** "另存为" and the recovery of unfinished ones; without it neither is offered. */
  saveAs?: SaveAsPort;
  /** Picking, registering and copying a switch's target; without it the switch takes the independent editor's manuscript. */
  switchTargets?: Pick<LiteratureManuscriptService, "selectManuscript" | "ensureSelectedManuscript" | "createManagedCopy">;
}

const SAVE_AS_TARGET_REFUSED = new Set(["SAVE_AS_TARGET_ALREADY_EXISTS", "SAVE_AS_TARGET_CANDIDATE_INVALID", "SAVE_AS_SOURCE_TARGET_SAME_PATH", "SAVE_AS_SOURCE_TARGET_SAME_PHYSICAL"]);
const SAVE_AS_SOURCE_CHANGED = new Set(["SAVE_AS_SOURCE_SNAPSHOT_INVALID", "SAVE_AS_OPERATION_STALE"]);
/** Where a switch to an outside file failed making or opening its managed copy. */
const MANAGED_COPY_OPERATION = "literature.manuscript.externalManagedCopy";

/** The literature page's text for a save-as answer. */
export function literatureSaveAsFeedback(answer: InvokeAnswer, installed: boolean): WorkspaceFeedback | undefined {
  const operation = "literature.manuscript.saveAs";
  if (answer.status === "success") {
    // A copy the independent editor did not take is registered; the text says why it is not shown.
    if (answer.notInstalled === "occupied" || answer.notInstalled === "retained") return { severity: "warning", message: COPY_NOT_INSTALLED_TEXTS[answer.notInstalled], operation };
    return installed
      ? { severity: "success", message: `副本“${answer.targetFileName}”已创建并在对应通道的独立编辑器中打开；原文稿未改变。`, operation }
      : { severity: "warning", message: "另存为未完成：候选文稿移交无效。", operation };
  }
  if (answer.status === "canceled") return { severity: "info", message: "已取消另存为，未产生持久化副作用。", operation };
  const code = (answer.status === "failed" ? answer.failure.code : answer.errorCode) || "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN";
  const severity = answer.status === "recovery-required" || answer.status === "blocked" ? "warning" : "error";
  if (SAVE_AS_TARGET_REFUSED.has(code)) return { severity, message: "所选目标已存在或与源文稿身份冲突；未覆盖任何文件。", operation };
  if (SAVE_AS_SOURCE_CHANGED.has(code)) return { severity, message: "文献或源文稿状态已变化，当前另存为已安全阻断。", operation };
  return { severity, message: `另存为未完成：${code}`, operation };
}


export interface WorkspaceFeedback {
  severity: "success" | "info" | "warning" | "error";
  message: string;
  operation: string;
}

export interface WorkspaceSnapshot {
  literatureId?: string;
  channel?: LiteratureChannel;
  open: boolean;
  busy: boolean;
  /** The channel's save-as recovery sweep runs: "另存为" waits for it (its candidate would supersede the sweep's). */
  saveAsRecovering?: boolean;
  handle?: string;
  sessionKey?: string;
  fileName?: string;
  presentationEpoch: number;
  /** The independent editor of another registered manuscript of the channel. */
  targetHandle?: string;
  targetSessionKey?: string;
  targetFileName?: string;
}

const live = (row: Row | undefined | null): row is Row => !!row && !textField(row.deletedAt);

/** The session target of the channel's current manuscript, or the code that says why there is none. */
export async function resolveLiteratureCurrent(ports: LiteratureWorkspacePorts, literatureId: string, channel: LiteratureChannel): Promise<{ target: SessionTarget & { file: { fileName: string } } } | { code: string }> {
  const literature = await ports.getLiterature(literatureId);
  if (!live(literature)) return { code: "LITERATURE_MANUSCRIPT_OWNER_INACTIVE" };
  const binding = await ports.readBinding(literatureId, channel);
  if (!live(binding) || binding.ownerId !== literatureId || binding.manuscriptChannel !== channel) return { code: "LITERATURE_MANUSCRIPT_BINDING_MISSING" };
  const currentId = textField(binding.currentFileRefId);
  const file = currentId ? await resolveRegisteredFile(ports, literatureId, channel, currentId) : undefined;
  if (!file) return { code: "LITERATURE_MANUSCRIPT_CURRENT_INVALID" };
  return { target: { file, expectedCurrentFileRefId: currentId, bindingRevision: textField(binding.updatedAt), lifecycleRevision: textField(literature.updatedAt), readOnly: false } };
}

/** The session file of a registered manuscript reference of the entry and channel. */
export async function resolveRegisteredFile(ports: LiteratureWorkspacePorts, literatureId: string, channel: LiteratureChannel, fileRefId: string) {
  const ref = await ports.getFileRef(fileRefId);
  if (!live(ref) || ref.ownerType !== "literature" || ref.ownerId !== literatureId || ref.manuscriptChannel !== channel || ref.fileRole !== "manuscript") return undefined;
  const resolved = await durableFileOfStoredRef(ref, fileRefId, ports.configuredRoot);
  return "file" in resolved ? resolved.file : undefined;
}

/** Whether a manuscript's standard blocks read as the channel's literature form. */
export function readsAsLiteratureForm(rawText: string, channel: LiteratureChannel): boolean {
  const parsed = parseManuscriptBlocks(rawText);
  if (parsed.status !== "valid" && parsed.status !== "valid-empty") return false;
  try {
    validateLiteratureBlocks({ metaSnapshot: parsed.metaSnapshot ?? "", outline: parsed.outline ?? "", channel });
    return true;
  } catch {
    return false;
  }
}

// The owner labels have an English form; the rest of the text stays Chinese in both languages.
const OWNER_LABELS: Record<LiteratureChannel, readonly [string, string]> = { literature_outline: ["文献纲要", "Literature Outline"], dedicated_notes: ["专属笔记", "Dedicated Notes"] };
export const saveFailedLabel = (channel: LiteratureChannel, language: string): string => `${OWNER_LABELS[channel][language === "en-US" ? 1 : 0]}保存失败。`;

const CANCELLED = new Set(["picker-cancelled", "registration-declined", "operation-cancelled"]);
const FOCUSED = new Set(["current-session-reused", "current-session-activated", "independent-session-reused"]);

/** The page's message after an independent open; focusing an open editor says nothing. */
export function independentOpenFeedback(result: Pick<TerminalResult, "status" | "errorCode">): WorkspaceFeedback | undefined {
  const operation = "literature.manuscript.independentOpen";
  if (result.status === "activation-succeeded") return { severity: "success", message: "文献独立文稿已打开。", operation: `${operation}.success` };
  if (FOCUSED.has(result.status)) return undefined;
  if (CANCELLED.has(result.status) && !result.errorCode) return { severity: "info", message: "已取消打开，未产生持久化副作用。", operation: `${operation}.canceled` };
  return { severity: "error", message: `独立文稿打开未完成：${result.errorCode ?? result.status}`, operation: `${operation}.error` };
}

// Epochs come from one counter per interface instance.
let epochCounter = 0;

export class LiteratureChannelWorkspace {
  private snapshot: WorkspaceSnapshot = { open: false, busy: false, presentationEpoch: 0 };
  private readonly listeners = new Set<() => void>();
  private lease: ChannelLease | undefined;
  private ownerEpoch = 0;
  private lifecycleEpoch = 0;
  private replacementGeneration = 0;
  /** Sessions opened only to switch to their file; closed once that switch ended. */
  private readonly switchSessions = new Set<string>();

  constructor(
    private readonly ports: LiteratureWorkspacePorts,
    private readonly sessions: Pick<ManuscriptSessionRuntime, "open" | "close" | "getSession" | "reload" | "cancel" | "confirmExternalWrite">,
    private readonly registry: LiteratureHandleRegistry<string>,
    private readonly onFeedback: (feedback: WorkspaceFeedback) => void,
    /** Reads the page's detail again; false (or a rejection) when that failed. */
    private readonly onReloadDetail: (literatureId: string) => void | Promise<boolean | void>,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  getSnapshot = (): WorkspaceSnapshot => this.snapshot;

  private set(patch: Partial<WorkspaceSnapshot>): void {
    this.snapshot = Object.freeze({ ...this.snapshot, ...patch });
    for (const listener of this.listeners) listener();
  }

  /** A token of the present mount; a step that began under another token changes nothing. */
  private token() {
    const { ownerEpoch, lifecycleEpoch, lease } = this;
    return () => this.ownerEpoch === ownerEpoch && this.lifecycleEpoch === lifecycleEpoch && this.lease === lease && this.registry.isCurrentLease(lease);
  }

  /** Mounts the workspace for an entry and channel; an invalid channel is refused. */
  mount(literatureId: string | undefined, channel: string): void {
    this.unmount();
    if (!literatureId) return;
    if (!isLiteratureChannel(channel)) throw new Error(`${LITERATURE_MANUSCRIPT_CHANNEL_INVALID}: ${channel}`);
    this.ownerEpoch = ++epochCounter;
    this.lifecycleEpoch = ++epochCounter;
    this.lease = this.registry.mountChannel(literatureId, channel);
    this.set({ literatureId, channel, open: false, busy: false, handle: undefined, sessionKey: undefined, fileName: undefined });
    void this.recoverSaveAs();
  }

  /** The channel's unresolved save-as operations, recovered one by one into the independent editor. */
  private async recoverSaveAs(): Promise<void> {
    const { literatureId, channel } = this.snapshot;
    const port = this.ports.saveAs;
    const lease = this.lease;
    if (!port || !literatureId || !channel || !lease) return;
    const fresh = this.token();
    this.set({ saveAsRecovering: true });
    try {
      // A sweep of an earlier mount of the entry and channel still running ends first.
      const said = await sweepInTurn(port, { ownerType: "literature", ownerId: literatureId, channel }, () => this.sweepSaveAs(port, lease, literatureId, channel, fresh));
      if (said && fresh()) this.onFeedback({ ...said, operation: "literature.manuscript.saveAsRecovery" });
    } finally {
      if (fresh()) this.set({ saveAsRecovering: false });
    }
  }

  private async sweepSaveAs(
    port: SaveAsPort, lease: ChannelLease, literatureId: string, channel: LiteratureChannel, fresh: () => boolean,
  ): Promise<Pick<WorkspaceFeedback, "severity" | "message"> | undefined> {
    const owner = { ownerType: "literature", ownerId: literatureId, channel };
    if (!fresh()) return undefined;
    let unresolved: { operationId: string; targetFileRefId?: string | null }[];
    try {
      unresolved = await port.listUnresolved(owner);
    } catch {
      // Nothing is shown for an unreadable list: the start-up scan and the next mount read it again.
      return undefined;
    }
    let installed = 0;
    let first: string | undefined;
    // An operation that stays listed (contained, failed) does not hold back the later ones; the first
    // is shown. A recovered copy that could not be installed stops the sweep.
    for (const { operationId, targetFileRefId } of unresolved) {
      if (!fresh()) return undefined;
      if (targetFileRefId === null) {
        first ??= "另存为恢复未完成：目标文稿身份无效。";
        continue;
      }
      const generation = ++this.replacementGeneration;
      const custody = this.registry.beginCandidate(lease, "recovery", generation);
      if (!custody) return undefined;
      let done = false;
      let outcome: InstallOutcome | undefined;
      const answer = await port.recover(owner, operationId, async (handle, fileName, disposition, copy) => {
        done = true;
        outcome = await this.installCopy(lease, custody, generation, handle, fileName, copy, disposition);
        return outcome;
      }, { windowPPolicyId: WINDOW_P_FAIL_CLOSED_POLICY }).catch(() => ({ status: "error" as const, operationId, errorCode: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN" }));
      // A success whose install never ran handed no copy over under this custody request.
      if (!done) this.registry.completeCandidate(custody, answer.status === "success" ? "protocol_violation" : "already_absent");
      if (!fresh()) return undefined;
      if (answer.status !== "success") {
        first ??= answer.status === "contained" ? saveAsContainmentText(answer.blockingCode) : `另存为恢复未完成：${answer.errorCode}`;
        continue;
      }
      if (outcome?.installed) {
        installed += 1;
        continue;
      }
      // Registered but not shown: an editor with unsaved text kept its place, or the handover failed.
      return { severity: "warning", message: first ?? (done && outcome?.reason === "occupied" ? recoveredNotOpenedText("occupied") : "另存为恢复未完成：候选文稿移交无效。") };
    }
    if (first) return { severity: "warning", message: first };
    return installed > 0 ? { severity: "success", message: "未完成的另存为操作已恢复，副本已在对应通道的独立编辑器中打开。" } : undefined;
  }

  /** "另存为" of the current or the independent editor: the copy opens as the channel's independent editor. */
  async saveAs(role: "current" | "independent", snapshot?: unknown, pickerTitle = "另存为"): Promise<void> {
    const { literatureId, channel } = this.snapshot;
    const handle = role === "current" ? this.snapshot.handle : this.snapshot.targetHandle;
    const port = this.ports.saveAs;
    const lease = this.lease;
    if (!port || !literatureId || !channel || !lease || !handle || this.snapshot.busy || this.snapshot.saveAsRecovering) return;
    const fresh = this.token();
    const generation = ++this.replacementGeneration;
    const custody = this.registry.beginCandidate(lease, "save-as", generation);
    if (!custody) return;
    let installed = false;
    let presented = false;
    this.set({ busy: true });
    let answer: InvokeAnswer;
    try {
      answer = await port.saveSession({
        owner: { ownerType: "literature", ownerId: literatureId, channel }, role, handle, pickerTitle, fallbackFileName: `${channel}.md`,
        ownerWritable: () => fresh(), ...draftOf(snapshot),
        present: async (copy, fileName, disposition, presentedCopy) => {
          presented = true;
          const outcome = await this.installCopy(lease, custody, generation, copy, fileName, presentedCopy, disposition, handle);
          installed = outcome.installed;
          return outcome;
        },
      });
    } catch {
      answer = { status: "failed", failure: { code: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN", writeApplied: "unknown" } };
    }
    if (fresh()) this.set({ busy: false });
    if (!presented) this.registry.completeCandidate(custody, "already_absent");
    if (!fresh()) return;
    // Only an install that happened reports the copy as open; a presented copy whose install failed does not.
    const feedback = literatureSaveAsFeedback(answer, installed);
    if (feedback) this.onFeedback(feedback);
  }

  /** Releases and closes the current handle with discard and forgets the mount. */
  unmount(): void {
    const lease = this.lease;
    const { handle, targetHandle: target, literatureId, channel } = this.snapshot;
    if (literatureId && channel) this.ports.independentOpen.cancelOwner({ ownerType: "literature", ownerId: literatureId, channel });
    this.ownerEpoch = ++epochCounter;
    this.lifecycleEpoch = ++epochCounter;
    this.lease = undefined;
    if (lease && handle) {
      this.registry.releaseCurrent(lease, handle);
      this.sessions.cancel(handle);
      void this.sessions.close(handle, "discard");
    }
    if (target) {
      this.sessions.cancel(target);
      void this.sessions.close(target, "discard");
    }
    for (const held of this.switchSessions) void this.sessions.close(held, "discard");
    this.switchSessions.clear();
    if (lease) this.registry.unmountChannel(lease);
    this.snapshot = Object.freeze({ open: false, busy: false, presentationEpoch: this.snapshot.presentationEpoch });
    for (const listener of this.listeners) listener();
  }

  async openCurrent(): Promise<void> {
    const { literatureId, channel, handle, busy } = this.snapshot;
    if (!literatureId || !channel || !this.lease || busy) return;
    if (handle && this.sessions.getSession(handle)) return this.set({ open: true });
    const fresh = this.token();
    const lease = this.lease;
    this.set({ busy: true });
    const resolved = await resolveLiteratureCurrent(this.ports, literatureId, channel).catch(() => ({ code: "LITERATURE_MANUSCRIPT_CURRENT_INVALID" }));
    if (!fresh()) return;
    if ("code" in resolved) {
      this.set({ busy: false });
      return this.onFeedback({ severity: "error", message: "当前文稿加载失败。", operation: "literature.manuscript.load" });
    }
    const opened = await this.sessions.open({
      owner: { ownerType: "literature", ownerId: literatureId, channel }, target: resolved.target, accessMode: "writable", windowRole: "current", consumerId: `literature-current-editor:${literatureId}:${channel}`,
    });
    const openedHandle = opened.status === "success" ? opened.data?.handle : undefined;
    if (!fresh()) {
      if (openedHandle) void this.sessions.close(openedHandle, "discard");
      return;
    }
    if (!openedHandle || !opened.data) {
      this.set({ busy: false });
      return this.onFeedback({ severity: "error", message: "当前文稿加载失败。", operation: "literature.manuscript.load" });
    }
    if (!readsAsLiteratureForm(opened.data.session.draftRawText, channel)) {
      void this.sessions.close(openedHandle, "discard");
      this.set({ busy: false });
      return this.onFeedback({ severity: "error", message: "当前文稿标准区块无效，无法安全编辑。", operation: "literature.manuscript.load" });
    }
    if (this.snapshot.handle) this.registry.releaseCurrent(lease, this.snapshot.handle);
    this.registry.protectCurrent(lease, openedHandle);
    this.set({ busy: false, open: true, handle: openedHandle, sessionKey: opened.data.session.sessionKey, fileName: resolved.target.file.fileName, presentationEpoch: this.snapshot.presentationEpoch + 1 });
  }

  /** The check a save runs just before writing: the binding must still name the opened file. */
  revalidator() {
    const { literatureId, channel } = this.snapshot;
    return async (target: SessionTarget): Promise<RevalidationAnswer> => {
      if (!literatureId || !channel) return { status: "current-changed" };
      const resolved = await resolveLiteratureCurrent(this.ports, literatureId, channel);
      if ("code" in resolved) return resolved.code === "LITERATURE_MANUSCRIPT_OWNER_INACTIVE" ? { status: "read-only", causeCode: resolved.code } : { status: "current-changed", causeCode: resolved.code };
      if (resolved.target.expectedCurrentFileRefId !== target.expectedCurrentFileRefId || resolved.target.bindingRevision !== target.bindingRevision) return { status: "current-changed" };
      return { status: "valid", target: { ...target, ...resolved.target, physicalRevision: target.physicalRevision } };
    };
  }

  reloadCurrent(): void {
    const { literatureId, handle, sessionKey } = this.snapshot;
    if (!literatureId) return;
    if (!handle) {
      void this.openCurrent().then(() => this.onReloadDetail(literatureId));
      return;
    }
    const fresh = this.token();
    const run = async () => {
      const result = await this.sessions.reload(handle, "discard", this.revalidator());
      if (!fresh()) return;
      this.onReloadDetail(literatureId);
      this.onFeedback(result.status === "success"
        ? { severity: "success", message: "当前文稿已重新加载。", operation: "literature.manuscript.reload" }
        : { severity: "error", message: "当前文稿重新加载失败。", operation: "literature.manuscript.reload" });
      this.set({ presentationEpoch: this.snapshot.presentationEpoch + 1 });
    };
    if (!this.ports.requestLeave(`literature-current:${sessionKey ?? handle}`, "reload", () => void run())) void run();
  }

  /** Reloads the independent editor from its file after the leave question for that editor. */
  reloadTarget(): void {
    const { targetHandle: handle, targetSessionKey: sessionKey } = this.snapshot;
    const operation = "literature.manuscript.targetReload";
    if (!handle) return void this.onFeedback({ severity: "error", message: "独立编辑器尚未就绪。", operation });
    const fresh = this.token();
    const run = async () => {
      const result = await this.sessions.reload(handle, "discard");
      if (!fresh()) return;
      this.onFeedback(result.status === "success"
        ? { severity: "success", message: "独立文稿已重新加载。", operation }
        : { severity: "error", message: "独立文稿重新加载失败。", operation });
      this.set({ presentationEpoch: this.snapshot.presentationEpoch + 1 });
    };
    if (!this.ports.requestLeave(`literature-independent:${sessionKey ?? handle}`, "reload", () => void run())) void run();
  }

  /** The independent editor refused an edit; its draft stays as it was. */
  targetUpdateFailed(): void {
    this.onFeedback({ severity: "error", message: "独立文稿更新失败。", operation: "literature.manuscript.targetUpdate" });
  }

  /** The independent editor wrote its file; the current manuscript and the entry's fields stay. */
  targetSaved(): void {
    this.onFeedback({ severity: "success", message: "独立编辑文稿已保存；当前文稿与 Literature 正式字段未改变。", operation: "literature.manuscript.targetSave" });
  }

  /** Hides the editor and lets the session go; false when the session could not be closed. */
  async closeEditor(): Promise<boolean> {
    const { handle } = this.snapshot;
    if (!handle) return true;
    const closed = await this.sessions.close(handle);
    if (closed.status !== "success" && this.sessions.getSession(handle)) return false;
    if (this.lease) this.registry.releaseCurrent(this.lease, handle);
    this.set({ open: false, handle: undefined, sessionKey: undefined });
    return true;
  }

  /**
   * Opens any Markdown file as the channel's independent editor through the shared coordinator:
   * the text must read as the channel's form, an unregistered file is registered after the
   * question, and the new handle is installed only under the custody request begun here.
   */
  async openTargetManuscript(): Promise<void> {
    const { literatureId, channel } = this.snapshot;
    const lease = this.lease;
    if (!literatureId || !channel || !lease) return;
    const fresh = this.token();
    const generation = ++this.replacementGeneration;
    const custody = this.registry.beginCandidate(lease, "independent-open", generation);
    if (!custody) return;
    const owner = { ownerType: "literature", ownerId: literatureId, channel };
    const consumerId = `literature-independent-editor:${literatureId}:${channel}`;
    const helper = this.ports.previewHelper(owner, "打开 Markdown 文稿", (rawText) => (readsAsLiteratureForm(rawText, channel) ? undefined : "LITERATURE_MANUSCRIPT_BLOCKS_INVALID"));
    const consumerOf = (handle: string): OpenConsumer => {
      const session = this.sessions.getSession(handle);
      return { sessionHandle: handle, fileRefId: session?.logicalIdentity.fileRefId ?? null, pathIdentityKey: session?.file.pathIdentity ?? null, dirty: session?.dirty ?? false };
    };
    let presented = false;
    let externalWriteDeclined = false;
    const request: IndependentOpenRequest = {
      owner, presentationScope: "literature-page", consumerId,
      selectAndPreview: helper.selectAndPreview,
      revalidatePreview: helper.revalidatePreview,
      listIndependentConsumers: () => (this.snapshot.targetHandle ? [consumerOf(this.snapshot.targetHandle)] : []),
      getCurrentConsumer: () => (this.snapshot.handle ? consumerOf(this.snapshot.handle) : undefined),
      activateCurrent: async () => {
        await this.openCurrent();
        return this.snapshot.open && !!this.snapshot.handle;
      },
      activateIndependent: async (fileRefId) => {
        const file = await resolveRegisteredFile(this.ports, literatureId, channel, fileRefId);
        if (!file) return { status: "failed", errorCode: "LITERATURE_MANUSCRIPT_FILE_REF_INVALID" };
        const opened = await this.sessions.open({ owner, target: { file, readOnly: false }, accessMode: "writable", windowRole: "independent", consumerId });
        if (opened.status === "success" && opened.data) return { status: "success", sessionHandle: opened.data.handle };
        return { status: opened.status === "conflict" ? "conflict" : "failed", errorCode: opened.error?.code ?? opened.status };
      },
      closeConsumer: async (consumer, decision) => {
        const closed = await this.sessions.close(consumer.sessionHandle, decision === "clean" ? undefined : decision);
        return closed.status === "success" || !this.sessions.getSession(consumer.sessionHandle);
      },
      presentIndependent: async (handle, fileName) => {
        if (!fresh()) return false;
        const session = this.sessions.getSession(handle);
        presented = true;
        return this.installIndependent(lease, custody, generation, handle, session?.sessionKey, fileName);
      },
      focusCurrent: () => this.set({ open: true }),
      focusIndependent: () => undefined,
      // An outside file is written back only after the user agrees; a managed one goes through the leave dialog.
      decideDirty: async (consumer) => {
        const session = this.sessions.getSession(consumer.sessionHandle);
        if (session?.file.locationMode !== "external") return this.ports.decideDirty(`literature-independent:${session?.sessionKey ?? consumer.sessionHandle}`);
        if (!(await this.ports.confirm("先保存旧外部文稿，再打开新目标吗？"))) {
          externalWriteDeclined = true;
          return "cancel";
        }
        this.sessions.confirmExternalWrite(consumer.sessionHandle, session.sessionGeneration);
        return "save";
      },
      confirmRegistration: async (preview) => this.ports.confirm(`是否登记并打开“${preview.fileName}”？只创建 FileRef 元数据，不改变当前稿或文件内容。`),
      confirmActivationRetry: async (fileName) => this.ports.confirm(`“${fileName}”已登记但打开失败。是否重试？`),
    };
    let result: Pick<TerminalResult, "status" | "errorCode">;
    try {
      result = await this.ports.independentOpen.execute(request);
    } catch {
      result = { status: "unexpected-failure" };
    }
    if (!presented) this.registry.completeCandidate(custody, "already_absent");
    if (!fresh()) return;
    if (externalWriteDeclined && result.status === "operation-cancelled") result = { status: "operation-cancelled", errorCode: "EXTERNAL_WRITE_DECLINED" };
    const feedback = independentOpenFeedback(result);
    if (feedback) this.onFeedback(feedback);
  }

  // Closes a handle exactly, with discard, up to two tries; a handle already gone counts as closed.
  // Undefined once closed, else what the runtime said of the last try (empty when it said nothing).
  private async closeExactly(handle: string): Promise<string | undefined> {
    let reason = "";
    for (let attempt = 0; attempt < 2; attempt++) {
      const closed = await this.sessions.close(handle, "discard").catch((error: unknown) => ({ status: "error", error: { code: error instanceof Error ? error.message : String(error ?? "") } }));
      if (closed.status === "success" || !this.sessions.getSession(handle)) return undefined;
      reason = closed.error?.code ?? "";
    }
    return reason;
  }

  /**
   * Installs a save-as copy as the channel's independent editor: only under a custody receipt the
   * registry verifies, and only a session of this entry and channel that is the registered copy.
   * An independent editor with unsaved text is never closed for a copy: not another file
   * ("occupied") and not the save-as source whose draft changed after the freeze ("retained");
   * the copy stays registered and the page says why.
   */
  private async installCopy(
    lease: ChannelLease, request: CustodyRequest, generation: number, handle: string, fileName: string, copy: PresentedCopy, disposition: SourceDisposition, source?: string,
  ): Promise<InstallOutcome> {
    const receipt = {
      ownerInstanceToken: this.registry.ownerInstanceToken, custodyRequestToken: request.custodyRequestToken, literatureId: request.literatureId,
      channel: request.channel, producer: request.producer, handle, operationId: copy.operationId, consumerId: copy.receipt.consumerId,
    };
    if (!this.registry.verifyReceipt(request, receipt)) {
      this.registry.completeCandidate(request, "protocol_violation");
      this.onFeedback({ severity: "error", message: "Literature manuscript candidate custody could not be verified; no Runtime handle was closed.", operation: "literature.manuscript.lifecycle.protocolViolation" });
      return { installed: false, reason: "gone" };
    }
    const session = this.sessions.getSession(handle);
    const fits = !!session && session.owner.ownerType === "literature" && session.owner.ownerId === request.literatureId && session.owner.channel === request.channel
      && session.logicalIdentity.windowRole === "independent" && session.file.kind === "durable" && session.logicalIdentity.fileRefId === copy.fileRefId;
    if (!fits || !this.registry.isCurrentLease(lease) || this.lease !== lease) {
      this.registry.completeCandidate(request, "closed");
      return { installed: false, reason: "gone" };
    }
    const previous = this.snapshot.targetHandle;
    if (previous && previous !== handle) {
      const isSource = previous === source;
      if (isSource && disposition === "retain") {
        this.registry.completeCandidate(request, "already_absent");
        return { installed: false, reason: "retained" };
      }
      if (!isSource && (this.sessions.getSession(previous)?.dirty ?? false)) {
        this.registry.completeCandidate(request, "already_absent");
        return { installed: false, reason: "occupied" };
      }
    }
    const displaced = previous && previous !== handle ? this.snapshot.targetSessionKey : undefined;
    const ok = await this.installIndependent(lease, request, generation, handle, session!.sessionKey, fileName);
    return ok ? { installed: true, ...(displaced ? { displacedSessionKey: displaced } : {}) } : { installed: false, reason: "gone" };
  }

  private async installIndependent(lease: ChannelLease, request: CustodyRequest, generation: number, handle: string | null, sessionKey?: string, fileName?: string): Promise<boolean> {
    const previous = this.snapshot.targetHandle;
    const unclosed = previous && previous !== handle ? await this.closeExactly(previous) : undefined;
    if (previous && unclosed !== undefined) {
      this.registry.preserveCleanupBlockedResidual(previous);
      if (handle) void this.sessions.close(handle, "discard");
      this.registry.completeCandidate(request, "cleanup_blocked");
      const message = `文献独立文稿句柄清理未完成：${unclosed || "LITERATURE_SAVE_AS_HANDLE_CLEANUP_UNRESOLVED"}`;
      this.onFeedback({ severity: "error", message, operation: "literature.manuscript.lifecycle.cleanupBlocked" });
      return false;
    }
    const answer = this.registry.replaceIndependent(lease, generation, handle);
    if (answer.status !== "installed" && answer.status !== "cleared" && answer.status !== "retained_same_handle") {
      if (handle && answer.status !== "protected_alias") void this.sessions.close(handle, "discard");
      this.registry.completeCandidate(request, answer.status === "protected_alias" ? "released_as_protected_alias" : "closed");
      return false;
    }
    this.registry.completeCandidate(request, "transferred");
    this.set(handle
      ? { targetHandle: handle, targetSessionKey: sessionKey, targetFileName: fileName, presentationEpoch: this.snapshot.presentationEpoch + 1 }
      : { targetHandle: undefined, targetSessionKey: undefined, targetFileName: undefined });
    return true;
  }

  /**
   * After a formal switch: the session it activated becomes the current handle (or is let go when
   * no editor shows it), and the independent editor, whose session the switch released, closes.
   * False when the switch is committed but the page could not show it afresh.
   */
  async adoptSwitchedCurrent(handle: string | undefined, sessionKey: string | undefined, targetFileRefId?: string): Promise<boolean> {
    const { literatureId, handle: previous, open, targetHandle } = this.snapshot;
    const lease = this.lease;
    if (!lease || !literatureId) return false;
    // The independent editor goes when it showed the target (the switch released its session).
    const independent = targetHandle ? this.sessions.getSession(targetHandle) : undefined;
    if (!targetFileRefId || !independent || independent.logicalIdentity.fileRefId === targetFileRefId) await this.closeTargetEditor();
    if (previous) this.registry.releaseCurrent(lease, previous);
    const session = handle ? this.sessions.getSession(handle) : undefined;
    const shown = !!(handle && sessionKey && session && open);
    if (handle && sessionKey && session && open) {
      this.registry.protectCurrent(lease, handle);
      this.set({ handle, sessionKey, fileName: session.file.fileName, presentationEpoch: this.snapshot.presentationEpoch + 1 });
    } else {
      if (handle) await this.sessions.close(handle);
      this.set({ handle: undefined, sessionKey: undefined, open: false });
    }
    const reloaded = await Promise.resolve(this.onReloadDetail(literatureId)).then((answer) => answer !== false, () => false);
    // An open editor left without the new current session, or a detail that could not be read
    // again, is committed but not shown afresh.
    return reloaded && (shown || !open);
  }

  /**
   * The target of "切换文稿": picked with "切换 Markdown 文稿", an outside file only once the user
   * agrees to switch to a managed copy of it, registered, and opened as an independent session
   * (the independent editor's own when it holds that file).
   */
  async selectSwitchTarget(): Promise<TargetSelection> {
    const { literatureId, channel, handle } = this.snapshot;
    const service = this.ports.switchTargets;
    if (!literatureId || !channel || !service) return { status: "failed", code: "LITERATURE_FORMAL_SWITCH_RUNTIME_INPUT_INVALID" };
    const fresh = this.token();
    const token = `literature-switch-${++this.replacementGeneration}`;
    const picked = await service.selectManuscript(literatureId, channel, token, "切换 Markdown 文稿");
    if (!fresh() || picked.status === "canceled") return { status: "canceled" };
    if (picked.status !== "selected") return { status: "failed", code: picked.code };
    const external = picked.selection.locationMode === "external";
    if ((external && !(await this.ports.confirm("该文稿位于工作目录之外。继续切换会创建内部托管副本，原文件不会被覆盖。是否继续？"))) || !fresh()) return { status: "canceled" };
    const registered = await service.ensureSelectedManuscript(picked.selection);
    if (!fresh()) return { status: "canceled" };
    if (registered.status === "error") return { status: "failed", code: registered.code };
    const currentFileRefId = handle ? this.sessions.getSession(handle)?.logicalIdentity.fileRefId : undefined;
    if (registered.fileRefId === currentFileRefId) return { status: "current" };
    const opened = await this.openSwitchSession(literatureId, channel, registered.fileRefId);
    if (!fresh()) {
      if ("handle" in opened) await this.releaseSwitchTarget(opened);
      return { status: "canceled" };
    }
    if (!("handle" in opened)) return { status: "failed", code: opened.code, operation: "literature.manuscript.switch.read" };
    if (!external) return { status: "selected", target: opened };
    // The switch never goes to the outside file: a managed copy of its blocks becomes the target.
    const raw = this.sessions.getSession(opened.handle)?.draftRawText ?? "";
    await this.releaseSwitchTarget(opened);
    const blocks = parseManuscriptBlocks(raw);
    const copy = await service.createManagedCopy({
      literatureId, manuscriptChannel: channel, fileRefId: registered.fileRefId, locationMode: "external",
      metaSnapshot: blocks.metaSnapshot ?? "", outline: blocks.outline ?? "", body: blocks.body ?? "",
    }, token);
    if (!fresh()) return { status: "canceled" };
    if ((copy.status !== "success" && copy.status !== "skipped") || !copy.fileRefId) {
      return { status: "failed", code: copy.errors[0]?.code ?? "MANAGED_COPY_CREATE_FAILED", operation: MANAGED_COPY_OPERATION };
    }
    const reopened = await this.openSwitchSession(literatureId, channel, copy.fileRefId);
    return "handle" in reopened ? { status: "selected", target: reopened } : { status: "failed", code: reopened.code, operation: MANAGED_COPY_OPERATION };
  }

  private async openSwitchSession(literatureId: string, channel: LiteratureChannel, fileRefId: string): Promise<SwitchTarget | { code: string }> {
    const held = this.snapshot.targetHandle;
    const heldSession = held ? this.sessions.getSession(held) : undefined;
    if (held && heldSession?.logicalIdentity.fileRefId === fileRefId) {
      return { handle: held, sessionKey: heldSession.sessionKey, fileName: heldSession.file.fileName, fileRefId };
    }
    const file = await resolveRegisteredFile(this.ports, literatureId, channel, fileRefId);
    if (!file) return { code: "LITERATURE_FORMAL_SWITCH_FILE_REF_INVALID" };
    const opened = await this.sessions.open({
      owner: { ownerType: "literature", ownerId: literatureId, channel }, target: { file, readOnly: false }, accessMode: "writable", windowRole: "independent",
      consumerId: `literature-formal-switch-target:${literatureId}:${channel}`,
    });
    const session = opened.status === "success" ? opened.data?.session : undefined;
    if (!opened.data || !session) return { code: opened.error?.code ?? "LITERATURE_FORMAL_SWITCH_RUNTIME_IDENTITY_INVALID" };
    this.switchSessions.add(opened.data.handle);
    if (!readsAsLiteratureForm(session.draftRawText, channel)) {
      await this.releaseSwitchTarget({ handle: opened.data.handle });
      return { code: "LITERATURE_MANUSCRIPT_BLOCKS_INVALID" };
    }
    return { handle: opened.data.handle, sessionKey: session.sessionKey, fileName: file.fileName, fileRefId };
  }

  /** Closes a session opened only for a switch; the independent editor's own stays. */
  async releaseSwitchTarget(target: Pick<SwitchTarget, "handle">): Promise<void> {
    if (!this.switchSessions.delete(target.handle)) return;
    if (this.sessions.getSession(target.handle)) await this.sessions.close(target.handle, "discard");
  }

  /** Closes the independent editor and clears the channel's independent handle. */
  async closeTargetEditor(): Promise<boolean> {
    const lease = this.lease;
    if (!lease || !this.snapshot.targetHandle) return true;
    const generation = ++this.replacementGeneration;
    const request = this.registry.beginCandidate(lease, "independent-open", generation);
    if (!request) return false;
    return this.installIndependent(lease, request, generation, null);
  }

  async retryProvisioning(): Promise<void> {
    const { literatureId } = this.snapshot;
    if (!literatureId) return;
    const operation = "literature.manuscript.provisionRetry";
    try {
      const result = await this.ports.ensureProvisioned(literatureId);
      this.onReloadDetail(literatureId);
      if (result.status === "success" || result.status === "skipped") this.onFeedback({ severity: "success", message: "文稿初始化已完成。", operation });
      else this.onFeedback({ severity: "warning", message: (result.errors ?? []).map((error) => error.message).join("；") || "文稿初始化仍未完成。", operation });
    } catch (error) {
      this.onFeedback({ severity: "error", message: error instanceof Error ? error.message : String(error), operation });
    }
  }
}
