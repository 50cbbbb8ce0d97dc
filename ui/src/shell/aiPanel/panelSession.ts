// The AI panel's session: everything the panel shows (opening steps, conversations, project scope,
// the builder, attachments, the send gate) and one method per thing the user or a hosted view does.
// The panel reads it through getSnapshot/subscribe; every snapshot is frozen. A reply of the
// backend is applied only while the panel is open and it is still the answer to the latest question.
import { type Row, textField } from "../../data/row";
import { afterFrames } from "../frames";
import { latestLoad } from "../useLatestLoad";
import { toggleManagedAttachment, type AttachmentFileRef, type AttachmentList } from "./attachmentChecks";
import type { AssociatedDocuments } from "./contextBuilder";
import { matchesSearch, reuseUnchanged, summarizeConversation, type ConversationSummary } from "./conversationHistory";
import { ConversationReads, type ReadTicket } from "./conversationReads";
import { latestFrozenContext, type FrozenPanelContext } from "./frozenContext";
import { OBJECT_CATEGORIES, SELECTION_LIMIT, toggleObject, type ObjectCategory } from "./objectSelection";
import type { ProjectObjects } from "./panelObjects";
import type { AiPanelPorts, ProviderStatus } from "./panelPorts";
import type { PanelError, PanelErrorSource, Workspace } from "./panelTypes";
import { chooseInitialProject, OTHER_SCOPE, rememberProject, usableProjectId, type ScopeProject } from "./projectScope";
import { providerBoundary, scopeMissing, sendGate } from "./sendGate";
import type {
  AiAnswerDetail, AiBuiltContext, AiBusyReason, AiContextDetail, AiOneShotAttachment, AiPanelSlotActions, AiPanelSlotState, AiParseStatus,
  AiProviderBoundaryCode, AiSelectedObject, AiSendGateCode, AiSentQuestion,
} from "./slotContract";

/** What the panel holds; the snapshot adds what follows from it. */
export interface PanelState {
  workspace: Workspace;
  /** undefined while it is read, null when it could not be read. */
  providerStatus: ProviderStatus | null | undefined;
  nickname: string | undefined;
  attachments: AttachmentList | null;
  /** The materials could not be read (the picker says so until a read of them succeeds). */
  attachmentsFailed: boolean;
  projects: ScopeProject[] | null;
  projectsFailed: boolean;
  scope: string;
  answerDetail: AiAnswerDetail;
  contextDetail: AiContextDetail;
  associatedDocuments: AssociatedDocuments;
  selection: AiSelectedObject[];
  builtContext: AiBuiltContext | null;
  associated: { included: number; missing: number } | null;
  building: boolean;
  oneShot: AiOneShotAttachment | null;
  managed: string[];
  question: string;
  busyReasons: ReadonlySet<AiBusyReason>;
  reviewActive: boolean;
  blockingWarning: { question: string; blocking: boolean } | null;
  contextDirty: boolean;
  error: PanelError | null;
  /** Failures of hosted views in conversations not open, shown again when their conversation opens. */
  parkedFailures: Readonly<Record<string, PanelError>>;
  parseStatus: { status: AiParseStatus; failure?: string };
  /** null until the history is read, and while it could not be read. */
  conversations: ConversationSummary[] | null;
  historyFailed: boolean;
  /** The latest re-read of the history failed: the list shown is an older one. */
  historyStale: boolean;
  search: string;
  conversationId: string | null;
  /** The open conversation as last read. */
  snapshot: Row | null;
  /**
   * The next read of the open conversation restores the context it was last asked with: true from
   * the pick until a read lands or the person chooses a project, detail, object, file or build.
   */
  restoreDue: boolean;
  conversationLoading: boolean;
  /** The latest read of the open conversation failed (the error box may show another failure since). */
  conversationFailed: boolean;
  creating: boolean;
  category: ObjectCategory;
  objects: ProjectObjects | null;
  objectsLoading: boolean;
  /** The latest read of the objects failed (the builder says so instead of showing none). */
  objectsFailed: boolean;
  /** The research objects are read once the builder was shown. */
  objectsWanted: boolean;
}

export interface PanelSnapshot extends PanelState {
  projectId: string | null;
  boundary: AiProviderBoundaryCode;
  busy: boolean;
  gate: AiSendGateCode;
  visibleConversations: ConversationSummary[];
  /** null while the objects are not known (being read, or not readable). */
  categoryCounts: Record<ObjectCategory, number | null>;
  slotState: AiPanelSlotState;
}

export interface PanelSessionOptions {
  /** The context editor's unsaved state, reported to the shell at every change. */
  contextDirtyChanged(dirty: boolean): void;
}

const INITIAL: PanelState = {
  workspace: "chat", providerStatus: undefined, nickname: undefined, attachments: null, attachmentsFailed: false, projects: null, projectsFailed: false, scope: "",
  answerDetail: "STANDARD", contextDetail: "STANDARD", associatedDocuments: "exclude", selection: [], builtContext: null, associated: null,
  building: false, oneShot: null, managed: [], question: "", busyReasons: new Set(), reviewActive: false, blockingWarning: null,
  contextDirty: false, error: null, parkedFailures: {}, parseStatus: { status: "idle" }, conversations: null, historyFailed: false, historyStale: false, search: "",
  conversationId: null, snapshot: null, restoreDue: false, conversationLoading: false, conversationFailed: false, creating: false, category: "route",
  objects: null, objectsLoading: false, objectsFailed: false, objectsWanted: false,
};

const DISCARD_BUILT = { builtContext: null, associated: null, blockingWarning: null } as const;
/** What another project in scope leaves behind, besides the errors. */
const SCOPE_RESET: Partial<PanelState> = { selection: [], oneShot: null, managed: [], ...DISCARD_BUILT };
const CREATE_FAILED: PanelError = { source: "create", title: "新建对话失败", message: "暂时无法创建或打开新对话，请重试。" };
export const CONVERSATION_FAILED: PanelError = Object.freeze({
  source: "conversation", title: { key: "aiConversationUnavailableTitle" }, message: { key: "aiConversationUnavailableMessage" },
} as const);
const HISTORY_FAILED: PanelError = { source: "history", title: "对话历史暂不可用", message: "暂时无法读取对话历史。" };
const HISTORY_NOT_REFRESHED: PanelError = { source: "history", title: "对话历史暂不可用", message: "新对话已打开，但历史列表暂未刷新。" };
const MATERIALS_FAILED: PanelError = { source: "materials", title: "关联材料暂不可用", message: "暂时无法读取可用材料列表，请稍后重试。" };
const OBJECTS_FAILED: PanelError = { source: "objects", title: "研究对象暂不可用", message: "暂时无法读取当前课题的研究对象，请稍后重试。" };
const refusal = (title: PanelError["title"], message: PanelError["message"]): PanelError => ({ source: "refusal", title, message });
// What worked ends the failure of the same thing only (an action also ends an earlier refused
// click); a read that failed stays in the box until a read of it works.
const clearing = (error: PanelError | null, ...ended: PanelErrorSource[]): Partial<PanelState> =>
  (error && ended.includes(error.source) ? { error: null } : {});

function derive(state: PanelState): PanelSnapshot {
  const { projects, scope, providerStatus, snapshot, conversationId, question, blockingWarning } = state;
  const projectId = usableProjectId(scope, projects ?? []);
  const boundary = providerBoundary(providerStatus === undefined ? null : providerStatus);
  const busy = state.building || state.creating || state.conversationLoading || state.busyReasons.size > 0;
  const gate = sendGate({
    conversationId,
    loadedConversationId: snapshot ? textField((snapshot.conversation as Row | undefined)?.id) : null,
    scopeMissing: scopeMissing(scope === OTHER_SCOPE, projectId, projects === null ? null : projects.length),
    question,
    contextDirty: state.contextDirty,
    busy,
    contextRequestReviewActive: state.reviewActive,
    blockingPromptWarning: !!blockingWarning && blockingWarning.blocking && blockingWarning.question === question,
  });
  const categoryCounts = {} as Record<ObjectCategory, number | null>;
  for (const { id } of OBJECT_CATEGORIES) categoryCounts[id] = state.objects ? state.objects[id].length : null;
  return {
    ...state, projectId, boundary, busy, gate, categoryCounts,
    visibleConversations: (state.conversations ?? []).filter((entry) => matchesSearch(entry, state.search)),
    slotState: {
      conversationId, projectId, answerDetail: state.answerDetail, contextDetail: state.contextDetail, selectedObjects: state.selection,
      builtContext: state.builtContext, oneShotAttachment: state.oneShot, managedAttachmentFileRefIds: state.managed, question, sendGate: gate, providerBoundary: boundary,
    },
  };
}

export class PanelSession {
  private state: PanelState = INITIAL;
  private snapshot: Readonly<PanelSnapshot> = Object.freeze(derive(INITIAL));
  private readonly listeners = new Set<() => void>();
  private readonly reads = new ConversationReads();
  private readonly objectReads = latestLoad();
  /** The build under way; whatever discards a built context (another project, conversation, object, detail, file) drops it. */
  private readonly builds = latestLoad();
  /** Ended by every pick of another conversation: a conversation created meanwhile is then only listed. */
  private readonly picks = latestLoad();
  /** The project and wish the objects were last read for; reset so a reopened panel reads them again. */
  private objectsKey: string | undefined;
  private readonly cancels = new Set<() => void>();
  private readonly reopens = new Set<(conversationId: string) => void>();
  private open = false;

  constructor(private readonly ports: AiPanelPorts, private readonly options: PanelSessionOptions) {}

  getSnapshot = (): Readonly<PanelSnapshot> => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  /** The panel opened: the provider, nickname, materials, projects and history are read. Returns the close. */
  start = (): (() => void) => {
    this.open = true;
    this.objectsKey = undefined;
    this.update({});
    const { ports } = this;
    // The history first, alone: the shell answers one command at a time and paints the window on
    // the same thread, and the provider status waits there on the keyring. The newest conversation
    // is selected with the history; its thread, the status and the materials are read once the
    // history's first screen and the frame after it are out, so none of them holds that screen up.
    void this.readHistory()
      .then(
        (list) => {
          if (!this.open) return undefined;
          // One change: the history never shows read with no conversation open.
          const newest = this.state.conversationId === null ? list[0]?.id : undefined;
          const ticket = newest === undefined ? undefined : this.reads.begin(newest);
          this.update({ ...this.historyRead(list), ...(newest === undefined ? {} : this.opened(newest, true)) });
          return ticket;
        },
        () => void this.apply({ historyFailed: true, error: HISTORY_FAILED }),
      )
      .then(async (ticket) => {
        await new Promise<void>((out) => void afterFrames(2, out));
        if (ticket) void this.readSelected(ticket);
        if (!this.open) return;
        void ports.providerStatus().then((status) => this.apply({ providerStatus: status }), () => this.apply({ providerStatus: null }));
        void ports.listAttachments().then(
          (list) => this.apply({ attachments: list, attachmentsFailed: false, ...clearing(this.state.error, "materials") }),
          () => this.apply({ attachmentsFailed: true, error: MATERIALS_FAILED }),
        );
      });
    void ports.nickname().then((name) => this.apply({ nickname: name }), () => undefined);
    void ports.listProjects().then(
      (list) => {
        // Choosing forgets a stored project that is gone, so it happens only while the panel is open.
        if (this.open) this.update({ projects: list, scope: this.state.scope === "" ? chooseInitialProject(list) : this.state.scope });
      },
      // The list stays unknown (not empty): without it a conversation may not go out without a project.
      () => this.apply({ projectsFailed: true }),
    );
    return this.close;
  };

  /** Closing the panel stops whatever the hosted views still run and drops every late reply. */
  close = (): void => {
    this.open = false;
    this.reads.reset();
    this.objectReads.drop();
    this.builds.drop();
    for (const cancel of [...this.cancels]) {
      try {
        cancel();
      } catch {
        // One failing cancel must not keep the others from running.
      }
    }
    this.cancels.clear();
  };

  // ---- workspaces and the left column

  setWorkspace = (workspace: Workspace): void => this.update({ workspace });

  setError = (error: PanelError | null): void => this.update({ error });

  setContextDirty = (dirty: boolean): void => {
    this.update({ contextDirty: dirty });
    this.options.contextDirtyChanged(dirty);
  };

  returnToChat = (): void => {
    this.update({ contextDirty: false, parseStatus: { status: "idle" }, workspace: "chat" });
    this.options.contextDirtyChanged(false);
  };

  changeScope = (next: string): void => {
    this.update({
      scope: next, ...SCOPE_RESET, error: null, parkedFailures: {}, restoreDue: false,
      workspace: this.state.workspace.startsWith("context-") ? "context-builder" : "chat",
    });
    if (next !== "" && next !== OTHER_SCOPE) rememberProject(next, this.state.projects ?? []);
  };

  setAnswerDetail = (answerDetail: AiAnswerDetail): void => this.update({ answerDetail, ...DISCARD_BUILT });
  setContextDetail = (contextDetail: AiContextDetail): void => this.update({ contextDetail, ...DISCARD_BUILT, restoreDue: false });
  setAssociatedDocuments = (associatedDocuments: AssociatedDocuments): void => this.update({ associatedDocuments, ...DISCARD_BUILT });

  // ---- attachments

  chooseOneShot = (oneShot: AiOneShotAttachment | null): void => this.update({ oneShot, ...DISCARD_BUILT, restoreDue: false });

  toggleManaged = (ref: AttachmentFileRef): void => {
    const result = toggleManagedAttachment(this.state.managed, ref, this.state.attachments?.limit ?? null);
    if (result.kind === "refused") this.update({ error: refusal(result.title, result.message) });
    else this.update({ managed: result.selection, ...DISCARD_BUILT, restoreDue: false });
  };

  // ---- conversations

  setSearch = (search: string): void => this.update({ search });

  openConversation = async (id: string | null): Promise<void> => {
    const { conversationId, conversationLoading, conversationFailed } = this.state;
    if (id !== null && id === conversationId) {
      // The conversation already open, clicked again, is no move: what the person typed and chose
      // stays. Only a read that failed is tried again, the panel's or a hosted view's.
      for (const reopen of [...this.reopens]) reopen(id);
      if (!conversationFailed || conversationLoading) return;
      this.update({ conversationLoading: true, conversationFailed: false });
      await this.readSelected(this.reads.begin(id));
      return;
    }
    if (id !== conversationId) this.picks.drop();
    if (id === null) {
      this.reads.reset();
      this.update(this.opened(null, false));
      return;
    }
    await this.readSelected(this.select(id));
  };

  /** Makes `id` the open conversation, shown as loading until `readSelected` has its read. */
  private select(id: string): ReadTicket {
    const ticket = this.reads.begin(id);
    this.update(this.opened(id, true));
    return ticket;
  }

  /**
   * Another open conversation (or none) leaves nothing of the previous one behind: a failure of the
   * one left waits with it, and the one opened shows its own again.
   */
  private opened(conversationId: string | null, conversationLoading: boolean): Partial<PanelState> {
    const parked = { ...this.state.parkedFailures };
    let error = this.state.error;
    if (error?.conversationId !== undefined && error.conversationId !== conversationId) {
      parked[error.conversationId] = error;
      error = null;
    }
    if (conversationId !== null && parked[conversationId]) {
      error = parked[conversationId];
      delete parked[conversationId];
    }
    return {
      question: "", selection: [], ...DISCARD_BUILT, snapshot: null, restoreDue: conversationId !== null, conversationId, conversationLoading, conversationFailed: false,
      error, parkedFailures: parked,
    };
  }

  /**
   * The one way a read of the selected conversation lands, whoever asked for it: the first read
   * after a pick also restores the context the conversation was last asked with, unless the person
   * chose their own since (a failed read leaves them the panel to work on), and a failed read says
   * so (the messages already shown stay).
   */
  private async readSelected(ticket: ReadTicket): Promise<void> {
    const current = () => this.open && this.reads.isCurrent(ticket);
    if (!current()) return;
    let read: Row;
    try {
      read = await this.ports.readConversation(ticket.conversationId);
    } catch {
      if (current()) this.update({ error: CONVERSATION_FAILED, conversationLoading: false, conversationFailed: true });
      return;
    }
    if (!current()) return;
    const frozen = this.state.restoreDue ? latestFrozenContext(read) : null;
    this.update({
      snapshot: read, restoreDue: false, conversationLoading: false, conversationFailed: false, ...clearing(this.state.error, "conversation"),
      ...(frozen ? this.restored(frozen) : {}),
    });
  }

  /**
   * The frozen context put back. Another project brings what a project change does, except that a
   * conversation's own failure stays with it: it belongs to the conversation, not to the project.
   */
  private restored(frozen: FrozenPanelContext): Partial<PanelState> {
    const { projects, scope, error } = this.state;
    const project = frozen.projectId && (!projects || projects.some((entry) => entry.id === frozen.projectId)) ? frozen.projectId : scope;
    return {
      ...(project === scope ? {} : { ...SCOPE_RESET, scope: project, error: error?.conversationId === undefined ? null : error }),
      contextDetail: frozen.contextDetail,
      selection: frozen.objects.slice(0, SELECTION_LIMIT),
    };
  }

  listConversations = async (): Promise<ConversationSummary[]> => {
    let list: ConversationSummary[];
    try {
      list = await this.readHistory();
    } catch (failure) {
      // The list shown stays, and says it is not the latest.
      if (this.state.conversations !== null) this.apply({ historyStale: true });
      throw failure;
    }
    this.apply(this.historyRead(list));
    return list;
  };

  private async readHistory(): Promise<ConversationSummary[]> {
    return (await this.ports.listConversations()).map(summarizeConversation).filter((entry) => entry.id !== "");
  }

  private historyRead(list: ConversationSummary[]): Partial<PanelState> {
    const { conversations, error } = this.state;
    return { conversations: reuseUnchanged(conversations, list), historyFailed: false, historyStale: false, ...clearing(error, "history") };
  }

  /** Re-reads the selected conversation (its counts, or its messages when a read under way was overtaken). */
  refreshSelected = async (): Promise<void> => {
    const id = this.state.conversationId;
    if (id) await this.readSelected(this.reads.begin(id));
  };

  createConversation = async (): Promise<void> => {
    if (this.state.creating) return;
    this.update({ creating: true });
    const unpicked = this.picks.begin();
    try {
      let created: Row;
      try {
        created = await this.ports.createConversation();
      } catch {
        this.apply({ error: CREATE_FAILED });
        return;
      }
      const id = textField(created.id);
      if (!this.open) return;
      if (id === "") {
        this.update({ error: CREATE_FAILED });
        return;
      }
      // The person picked another conversation while it was created: theirs stays open with its
      // question, and the new one waits in the history.
      const opens = unpicked();
      if (opens) {
        this.update(clearing(this.state.error, "create", "refusal"));
        void this.openConversation(id);
      } else this.update(clearing(this.state.error, "create"));
      try {
        await this.listConversations();
      } catch {
        // Left unopened, the new conversation is only missing from a history marked as not the latest.
        if (opens) this.apply({ error: HISTORY_NOT_REFRESHED });
      }
    } finally {
      // Cleared even after a close so a reopened panel can create again.
      this.state = { ...this.state, creating: false };
      if (this.open) this.update({});
    }
  };

  // ---- builder

  setCategory = (category: ObjectCategory): void => this.update({ category });

  toggleSelected = (object: AiSelectedObject): void => {
    const result = toggleObject(this.state.selection, object);
    if (result.kind === "limit") this.update({ error: refusal("已达到选择上限", `每次最多选择 ${SELECTION_LIMIT} 个研究对象。`) });
    else this.update({ selection: result.selection, ...DISCARD_BUILT, restoreDue: false });
  };

  buildContext = async (): Promise<void> => {
    const { conversationId, scope, building, contextDetail, associatedDocuments, selection } = this.state;
    const { projectId } = this.snapshot;
    if (!conversationId) return this.update({ error: refusal("请先选择对话", "新建或选择一个对话后再构建上下文。") });
    if (scope === OTHER_SCOPE) return this.update({ error: refusal({ key: "aiOtherScopeTitle" }, { key: "aiOtherScopeMessage" }) });
    if (!projectId) return this.update({ error: refusal({ key: "aiMissingProjectTitle" }, { key: "aiMissingProjectMessage" }) });
    if (building) return;
    const projectTitle = this.state.projects?.find((project) => project.id === projectId)?.title ?? "";
    this.update({ building: true, restoreDue: false });
    // An answer for a project, conversation or choice the person has left since is dropped, a
    // failure too: it would be said about a context they no longer have.
    const asked = this.builds.begin();
    try {
      const result = await this.ports.buildContext({ projectTitle, contextDetail, associatedDocuments, objects: selection });
      if (asked()) this.apply({ builtContext: result.context, associated: result.associated, ...clearing(this.state.error, "build", "refusal"), workspace: "context-preview" });
    } catch {
      if (asked()) this.apply({ error: { source: "build", title: { key: "aiContextBuildFailed" }, message: { key: "aiContextBuildFailedMessage" } } });
    } finally {
      this.apply({ building: false });
    }
  };

  // ---- what the hosted views report

  readonly actions: AiPanelSlotActions = Object.freeze({
    setQuestion: (question: string) => this.update({ question }),
    reportBusy: (reason: AiBusyReason, on: boolean) => {
      const current = this.state.busyReasons;
      if (current.has(reason) === on) return;
      const next = new Set(current);
      if (on) next.add(reason);
      else next.delete(reason);
      this.update({ busyReasons: next });
    },
    reportContextRequestReviewActive: (active: boolean) => this.update({ reviewActive: active }),
    reportBlockingPromptWarning: (forQuestion: string, blocking: boolean) => this.update({ blockingWarning: { question: forQuestion, blocking } }),
    showError: (title: PanelError["title"], message: PanelError["message"], conversationId?: string) => {
      const error: PanelError = { source: "hosted", title, message, ...(conversationId === undefined ? {} : { conversationId }) };
      // A conversation not open keeps its failure until it is opened again.
      if (conversationId !== undefined && conversationId !== this.state.conversationId) {
        this.update({ parkedFailures: { ...this.state.parkedFailures, [conversationId]: error } });
      } else this.update({ error });
    },
    clearError: (conversationId?: string) => {
      // A success ends only the failure of its own conversation.
      if (conversationId !== undefined && conversationId !== this.state.conversationId) {
        const { [conversationId]: ended, ...parked } = this.state.parkedFailures;
        if (ended) this.update({ parkedFailures: parked });
      } else this.update(clearing(this.state.error, "hosted", "refusal"));
    },
    sendCompleted: (sent: AiSentQuestion) => {
      // Only what was sent is used up: the file wherever it still is, the question only where it was asked.
      const { conversationId, question, oneShot } = this.state;
      const patch: Partial<PanelState> = {};
      if (sent.oneShotAttachment !== null && oneShot === sent.oneShotAttachment) patch.oneShot = null;
      if (conversationId === sent.conversationId && question === sent.question) patch.question = "";
      if (Object.keys(patch).length > 0) this.update(patch);
    },
    openConversation: (conversationId: string | null) => void this.openConversation(conversationId),
    conversationChanged: () => {
      // A failed re-read leaves the history marked as not the latest.
      void this.listConversations().catch(() => undefined);
      void this.refreshSelected();
    },
    registerCancel: (cancel: () => void) => {
      this.cancels.add(cancel);
      return () => void this.cancels.delete(cancel);
    },
    registerReopen: (reopen: (conversationId: string) => void) => {
      this.reopens.add(reopen);
      return () => void this.reopens.delete(reopen);
    },
    reportParseStatus: (status: AiParseStatus, failure?: string) => this.update({ parseStatus: { status, failure } }),
    updateBuiltContextMarkdown: (markdown: string) => {
      const built = this.state.builtContext;
      if (!built) return;
      // The prompt warning was judged against the old text.
      this.update({ builtContext: { ...built, markdown }, blockingWarning: null, contextDirty: false, workspace: "context-preview" });
      this.options.contextDirtyChanged(false);
    },
  });

  // ---- inside

  /** A late reply: applied only while the panel is open. */
  private apply(patch: Partial<PanelState>): void {
    if (this.open) this.update(patch);
  }

  private update(patch: Partial<PanelState>): void {
    const next = { ...this.state, ...patch };
    // Discarding a built context (or putting another in its place) also drops the build under way.
    if ("builtContext" in patch) this.builds.drop();
    // The research objects are read once the builder shows them: reading every collection while
    // the panel opens would hold up the history and the thread.
    if (next.workspace === "context-builder") next.objectsWanted = true;
    this.state = next;
    this.readObjectsIfNeeded();
    this.snapshot = Object.freeze(derive(this.state));
    for (const listener of [...this.listeners]) listener();
  }

  /** Starts reading the objects when the project in scope or the wish for them changed. */
  private readObjectsIfNeeded(): void {
    const projectId = usableProjectId(this.state.scope, this.state.projects ?? []);
    const wanted = this.state.objectsWanted;
    const key = `${wanted}:${projectId ?? ""}`;
    if (!this.open || key === this.objectsKey) return;
    this.objectsKey = key;
    const isLatest = this.objectReads.begin();
    this.state = { ...this.state, objects: null, objectsLoading: !!projectId && wanted, objectsFailed: false };
    if (!projectId || !wanted) return;
    this.ports.listObjects(projectId).then(
      (list) => {
        if (isLatest() && this.open) this.update({ objects: list, objectsLoading: false, ...clearing(this.state.error, "objects") });
      },
      () => {
        if (!isLatest() || !this.open) return;
        this.update({ objectsLoading: false, objectsFailed: true, selection: [], builtContext: null, error: OBJECTS_FAILED });
      },
    );
  }
}
