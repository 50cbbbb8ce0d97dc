// The AI panel's state and the actions on it: opening steps, conversations, project scope, the
// builder, attachments and the send gate. Every reply of the backend is applied only while it is
// still the answer to the latest question asked.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { toggleManagedAttachment, type AttachmentFileRef, type AttachmentList } from "./attachmentChecks";
import type { AssociatedDocuments } from "./contextBuilder";
import { matchesSearch, reuseUnchanged, summarizeConversation, type ConversationSummary } from "./conversationHistory";
import { ConversationReads } from "./conversationReads";
import { latestFrozenContext } from "./frozenContext";
import { OBJECT_CATEGORIES, SELECTION_LIMIT, toggleObject, type ObjectCategory } from "./objectSelection";
import type { ProjectObjects } from "./panelObjects";
import type { AiPanelPorts, ProviderStatus } from "./panelPorts";
import { chooseInitialProject, OTHER_SCOPE, rememberProject, usableProjectId, type ScopeProject } from "./projectScope";
import { providerBoundary, scopeMissing, sendGate } from "./sendGate";
import type {
  AiAnswerDetail, AiBuiltContext, AiBusyReason, AiContextDetail, AiOneShotAttachment, AiPanelSlotActions, AiPanelSlotState, AiParseStatus, AiSelectedObject,
} from "./slotContract";
import { useLatestLoad } from "../useLatestLoad";
import { type Row, textField } from "../../data/row";

export type Workspace = "chat" | "context-preview" | "context-edit" | "context-builder" | "operations";
export interface PanelError { title: string; message: string }

export interface PanelControllerOptions {
  ports: AiPanelPorts;
  /** The context editor's unsaved state, reported to the shell at every change. */
  onContextDirty(dirty: boolean): void;
}

export function usePanelController({ ports, onContextDirty }: PanelControllerOptions) {
  const { t } = useI18n();
  const [workspace, setWorkspace] = useState<Workspace>("chat");
  const [providerStatus, setProviderStatus] = useState<ProviderStatus | null | undefined>(undefined);
  const [nickname, setNickname] = useState<string | undefined>();
  const [attachments, setAttachments] = useState<AttachmentList | null>(null);
  const [projects, setProjects] = useState<ScopeProject[] | null>(null);
  const [projectsFailed, setProjectsFailed] = useState(false);
  const [scope, setScope] = useState("");
  const [answerDetail, setAnswerDetailState] = useState<AiAnswerDetail>("STANDARD");
  const [contextDetail, setContextDetailState] = useState<AiContextDetail>("STANDARD");
  const [associatedDocuments, setAssociatedDocumentsState] = useState<AssociatedDocuments>("exclude");
  const [conversations, setConversations] = useState<ConversationSummary[] | null>(null);
  const [search, setSearch] = useState("");
  const [conversationId, setConversationId] = useState<string | null>(null);
  const [snapshot, setSnapshot] = useState<Row | null>(null);
  const [conversationLoading, setConversationLoading] = useState(false);
  const [creating, setCreating] = useState(false);
  const [selection, setSelection] = useState<AiSelectedObject[]>([]);
  const [category, setCategory] = useState<ObjectCategory>("route");
  const [objects, setObjects] = useState<ProjectObjects | null>(null);
  const [objectsLoading, setObjectsLoading] = useState(false);
  const [builtContext, setBuiltContext] = useState<AiBuiltContext | null>(null);
  const [associated, setAssociated] = useState<{ included: number; missing: number } | null>(null);
  const [building, setBuilding] = useState(false);
  const [oneShot, setOneShot] = useState<AiOneShotAttachment | null>(null);
  const [managed, setManaged] = useState<string[]>([]);
  const [question, setQuestion] = useState("");
  const [busyReasons, setBusyReasons] = useState<ReadonlySet<AiBusyReason>>(new Set());
  const [reviewActive, setReviewActive] = useState(false);
  const [blockingWarning, setBlockingWarning] = useState<{ question: string; blocking: boolean } | null>(null);
  const [contextDirty, setContextDirtyState] = useState(false);
  const [error, setError] = useState<PanelError | null>(null);
  const [parseStatus, setParseStatus] = useState<{ status: AiParseStatus; failure?: string }>({ status: "idle" });

  const reads = useRef(new ConversationReads());
  const objectReads = useLatestLoad();
  const creatingRef = useRef(false);
  const mounted = useRef(true);
  const cancels = useRef(new Set<() => void>());
  const projectsRef = useRef<ScopeProject[] | null>(null);
  projectsRef.current = projects;
  const conversationIdRef = useRef(conversationId);
  conversationIdRef.current = conversationId;
  const dirtyReport = useRef(onContextDirty);
  dirtyReport.current = onContextDirty;

  const projectId = usableProjectId(scope, projects ?? []);
  const projectTitle = projects?.find((project) => project.id === projectId)?.title ?? "";
  const boundary = providerBoundary(providerStatus === undefined ? null : providerStatus);
  const busy = building || creating || conversationLoading || busyReasons.size > 0;
  const gate = sendGate({
    conversationId,
    loadedConversationId: snapshot ? textField((snapshot.conversation as Row | undefined)?.id) : null,
    scopeMissing: scopeMissing(scope === OTHER_SCOPE, projectId, projects === null ? null : projects.length),
    question,
    contextDirty,
    busy,
    contextRequestReviewActive: reviewActive,
    blockingPromptWarning: !!blockingWarning && blockingWarning.blocking && blockingWarning.question === question,
  });

  const setContextDirty = useCallback((dirty: boolean) => {
    setContextDirtyState(dirty);
    dirtyReport.current(dirty);
  }, []);

  const discardBuilt = useCallback(() => {
    setBuiltContext(null);
    setAssociated(null);
    setBlockingWarning(null);
  }, []);

  // ---- conversations

  const openConversation = useCallback(async (id: string | null) => {
    setQuestion("");
    setSelection([]);
    setBuiltContext(null);
    setAssociated(null);
    setBlockingWarning(null);
    setConversationId(id);
    setSnapshot(null);
    if (id === null) {
      reads.current.reset();
      setConversationLoading(false);
      return;
    }
    const ticket = reads.current.begin(id);
    setConversationLoading(true);
    try {
      const read = await ports.readConversation(id);
      if (!mounted.current || !reads.current.isCurrent(ticket)) return;
      setSnapshot(read);
      const frozen = latestFrozenContext(read);
      if (frozen) {
        const known = projectsRef.current;
        if (frozen.projectId && (!known || known.some((project) => project.id === frozen.projectId))) setScope(frozen.projectId);
        setContextDetailState(frozen.contextDetail);
        setSelection(frozen.objects.slice(0, SELECTION_LIMIT));
      }
    } catch {
      if (mounted.current && reads.current.isCurrent(ticket)) setError({ title: "对话暂不可用", message: "暂时无法打开所选对话。" });
    } finally {
      if (mounted.current && reads.current.isCurrent(ticket)) setConversationLoading(false);
    }
  }, [ports]);

  const listConversations = useCallback(async (): Promise<ConversationSummary[]> => {
    const list = (await ports.listConversations()).map(summarizeConversation).filter((entry) => entry.id !== "");
    if (mounted.current) setConversations((previous) => reuseUnchanged(previous, list));
    return list;
  }, [ports]);

  /** Re-reads the selected conversation for the panel's own counts, dropping a reply that comes too late. */
  const refreshSelected = useCallback(async () => {
    const id = conversationIdRef.current;
    if (!id) return;
    const ticket = reads.current.begin(id);
    try {
      const read = await ports.readConversation(id);
      if (!mounted.current || !reads.current.isCurrent(ticket)) return;
      setSnapshot(read);
      setConversationLoading(false);
    } catch {
      // The thread shows its own failure; the counts keep their last value.
      if (mounted.current && reads.current.isCurrent(ticket)) setConversationLoading(false);
    }
  }, [ports]);

  const createConversation = useCallback(async () => {
    if (creatingRef.current) return;
    creatingRef.current = true;
    setCreating(true);
    try {
      let created: Row;
      try {
        created = await ports.createConversation();
      } catch {
        if (mounted.current) setError({ title: "新建对话失败", message: "暂时无法创建或打开新对话，请重试。" });
        return;
      }
      const id = textField(created.id);
      if (!mounted.current) return;
      if (id === "") {
        setError({ title: "新建对话失败", message: "暂时无法创建或打开新对话，请重试。" });
        return;
      }
      setError(null);
      void openConversation(id);
      try {
        await listConversations();
      } catch {
        if (mounted.current) setError({ title: "对话历史暂不可用", message: "新对话已打开，但历史列表暂未刷新。" });
      }
    } finally {
      creatingRef.current = false;
      if (mounted.current) setCreating(false);
    }
  }, [ports, openConversation, listConversations]);

  // ---- opening

  useEffect(() => {
    mounted.current = true;
    const registered = cancels.current;
    void ports.providerStatus().then((status) => mounted.current && setProviderStatus(status), () => mounted.current && setProviderStatus(null));
    void ports.nickname().then((name) => mounted.current && setNickname(name), () => undefined);
    void ports.listAttachments().then(
      (list) => mounted.current && setAttachments(list),
      () => mounted.current && setError({ title: "关联材料暂不可用", message: "暂时无法读取可用材料列表，请稍后重试。" }),
    );
    void ports.listProjects().then(
      (list) => {
        if (!mounted.current) return;
        setProjects(list);
        setScope((current) => (current === "" ? chooseInitialProject(list) : current));
      },
      () => {
        // The list stays unknown (not empty): without it a conversation may not go out without a project.
        if (mounted.current) setProjectsFailed(true);
      },
    );
    void listConversations().then(
      (list) => {
        if (mounted.current && list.length > 0 && conversationIdRef.current === null) void openConversation(list[0]!.id);
      },
      () => mounted.current && setError({ title: "对话历史暂不可用", message: "暂时无法读取对话历史。" }),
    );
    return () => {
      // Closing the panel stops whatever the hosted views still run and drops every late reply.
      mounted.current = false;
      reads.current.reset();
      for (const cancel of [...registered]) {
        try {
          cancel();
        } catch {
          // One failing cancel must not keep the others from running.
        }
      }
      registered.clear();
    };
  }, [ports, listConversations, openConversation]);

  // The research objects of the project in scope, read once the builder shows them: reading every
  // collection while the panel opens would hold up the history and the thread.
  const [objectsWanted, setObjectsWanted] = useState(false);
  if (workspace === "context-builder" && !objectsWanted) {
    setObjectsWanted(true);
    if (projectId) setObjectsLoading(true);
  }
  useEffect(() => {
    const isLatest = objectReads.begin();
    setObjects(null);
    if (!projectId || !objectsWanted) {
      setObjectsLoading(false);
      return;
    }
    setObjectsLoading(true);
    ports.listObjects(projectId).then(
      (list) => {
        if (!isLatest()) return;
        setObjects(list);
        setObjectsLoading(false);
      },
      () => {
        if (!isLatest()) return;
        setObjectsLoading(false);
        setSelection([]);
        setBuiltContext(null);
        setError({ title: "研究对象暂不可用", message: "暂时无法读取当前课题的研究对象，请稍后重试。" });
      },
    );
  }, [ports, projectId, objectsWanted]);

  // ---- left column

  const changeScope = useCallback((next: string) => {
    setScope(next);
    setSelection([]);
    setOneShot(null);
    setManaged([]);
    discardBuilt();
    setError(null);
    setWorkspace((current) => (current.startsWith("context-") ? "context-builder" : "chat"));
    if (next !== "" && next !== OTHER_SCOPE) rememberProject(next, projectsRef.current ?? []);
  }, [discardBuilt]);

  const setAnswerDetail = useCallback((detail: AiAnswerDetail) => {
    setAnswerDetailState(detail);
    discardBuilt();
  }, [discardBuilt]);

  const setContextDetail = useCallback((detail: AiContextDetail) => {
    setContextDetailState(detail);
    discardBuilt();
  }, [discardBuilt]);

  const setAssociatedDocuments = useCallback((value: AssociatedDocuments) => {
    setAssociatedDocumentsState(value);
    discardBuilt();
  }, [discardBuilt]);

  const visibleConversations = useMemo(() => (conversations ?? []).filter((entry) => matchesSearch(entry, search)), [conversations, search]);

  // ---- builder

  const toggleSelected = useCallback((object: AiSelectedObject) => {
    const result = toggleObject(selection, object);
    if (result.kind === "limit") {
      setError({ title: "已达到选择上限", message: `每次最多选择 ${SELECTION_LIMIT} 个研究对象。` });
      return;
    }
    setSelection(result.selection);
    discardBuilt();
  }, [selection, discardBuilt]);

  const buildContext = useCallback(async () => {
    if (!conversationId) {
      setError({ title: "请先选择对话", message: "新建或选择一个对话后再构建上下文。" });
      return;
    }
    if (scope === OTHER_SCOPE) {
      setError({ title: t("aiOtherScopeTitle"), message: t("aiOtherScopeMessage") });
      return;
    }
    if (!projectId) {
      setError({ title: t("aiMissingProjectTitle"), message: t("aiMissingProjectMessage") });
      return;
    }
    if (building) return;
    setBuilding(true);
    const request = { projectTitle, contextDetail, associatedDocuments, objects: selection };
    try {
      const result = await ports.buildContext(request);
      if (!mounted.current) return;
      setBuiltContext(result.context);
      setAssociated(result.associated);
      setError(null);
      setWorkspace("context-preview");
    } catch {
      if (mounted.current) setError({ title: t("aiContextBuildFailed"), message: t("aiContextBuildFailedMessage") });
    } finally {
      if (mounted.current) setBuilding(false);
    }
  }, [conversationId, scope, projectId, projectTitle, building, contextDetail, associatedDocuments, selection, ports, t]);

  // ---- attachments

  const chooseOneShot = useCallback((attachment: AiOneShotAttachment | null) => {
    setOneShot(attachment);
    discardBuilt();
  }, [discardBuilt]);

  const toggleManaged = useCallback((ref: AttachmentFileRef) => {
    const result = toggleManagedAttachment(managed, ref, attachments?.limit ?? null);
    if (result.kind === "refused") {
      setError({ title: result.title, message: result.message });
      return;
    }
    setManaged(result.selection);
    discardBuilt();
  }, [managed, attachments, discardBuilt]);

  // ---- workspaces

  const returnToChat = useCallback(() => {
    setContextDirty(false);
    setParseStatus({ status: "idle" });
    setWorkspace("chat");
  }, [setContextDirty]);

  // ---- what the hosted views get

  const slotState: AiPanelSlotState = {
    conversationId,
    projectId,
    answerDetail,
    contextDetail,
    selectedObjects: selection,
    builtContext,
    oneShotAttachment: oneShot,
    managedAttachmentFileRefIds: managed,
    question,
    sendGate: gate,
    providerBoundary: boundary,
  };

  const actions: AiPanelSlotActions = useMemo(() => ({
    setQuestion,
    reportBusy: (reason, on) => setBusyReasons((current) => {
      if (current.has(reason) === on) return current;
      const next = new Set(current);
      if (on) next.add(reason);
      else next.delete(reason);
      return next;
    }),
    reportContextRequestReviewActive: setReviewActive,
    reportBlockingPromptWarning: (forQuestion, blocking) => setBlockingWarning({ question: forQuestion, blocking }),
    showError: (title, message) => setError({ title, message }),
    sendCompleted: () => {
      setOneShot(null);
      setQuestion("");
    },
    conversationChanged: () => {
      void listConversations().catch(() => undefined);
      void refreshSelected();
    },
    registerCancel: (cancel) => {
      cancels.current.add(cancel);
      return () => void cancels.current.delete(cancel);
    },
    reportParseStatus: (status, failure) => setParseStatus({ status, failure }),
  }), [listConversations, refreshSelected]);

  const categoryCounts = useMemo(() => {
    const counts = {} as Record<ObjectCategory, number>;
    for (const { id } of OBJECT_CATEGORIES) counts[id] = objects?.[id].length ?? 0;
    return counts;
  }, [objects]);

  return {
    workspace, setWorkspace, returnToChat,
    providerStatus, boundary, nickname,
    attachments, oneShot, chooseOneShot, managed, toggleManaged,
    projects, projectsFailed, scope, changeScope, projectId,
    answerDetail, setAnswerDetail, contextDetail, setContextDetail, associatedDocuments, setAssociatedDocuments,
    conversations, visibleConversations, search, setSearch, conversationId, snapshot, conversationLoading, openConversation, creating, createConversation,
    selection, toggleSelected, category, setCategory, objects, objectsLoading, categoryCounts,
    builtContext, associated, building, buildContext,
    question, gate, busy, busyReasons, contextDirty, setContextDirty,
    error, setError, parseStatus,
    slotState, actions,
  };
}

export type PanelController = ReturnType<typeof usePanelController>;
