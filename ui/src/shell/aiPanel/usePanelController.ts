// The AI panel's state and the actions on it: opening steps, conversations, project scope, the
// builder, attachments and the send gate. Every reply of the backend is applied only while it is
// still the answer to the latest question asked.
import { useCallback, useEffect, useRef, useState } from "react";
import { toggleManagedAttachment, type AttachmentFileRef, type AttachmentList } from "./attachmentChecks";
import type { AssociatedDocuments } from "./contextBuilder";
import type { AiPanelPorts, ProviderStatus } from "./panelPorts";
import { chooseInitialProject, OTHER_SCOPE, rememberProject, usableProjectId, type ScopeProject } from "./projectScope";
import { providerBoundary, scopeMissing, sendGate } from "./sendGate";
import type {
  AiAnswerDetail, AiBuiltContext, AiBusyReason, AiContextDetail, AiOneShotAttachment, AiPanelSlotState, AiParseStatus, AiSelectedObject,
} from "./slotContract";
import { type Row, textField } from "../../data/row";
import { usePanelBuilder } from "./usePanelBuilder";
import { usePanelConversations } from "./usePanelConversations";
import { usePanelSlotActions } from "./usePanelSlotActions";
import type { PanelError, Workspace } from "./panelTypes";

export interface PanelControllerOptions {
  ports: AiPanelPorts;
  /** The context editor's unsaved state, reported to the shell at every change. */
  onContextDirty(dirty: boolean): void;
}

export function usePanelController({ ports, onContextDirty }: PanelControllerOptions) {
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
  const [selection, setSelection] = useState<AiSelectedObject[]>([]);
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

  const mounted = useRef(true);
  const cancels = useRef(new Set<() => void>());
  const projectsRef = useRef<ScopeProject[] | null>(null);
  projectsRef.current = projects;
  const dirtyReport = useRef(onContextDirty);
  dirtyReport.current = onContextDirty;

  // ---- conversations

  const {
    conversations, visibleConversations, search, setSearch, conversationId, snapshot, conversationLoading, creating,
    reads, conversationIdRef, openConversation, listConversations, refreshSelected, createConversation,
  } = usePanelConversations({
    ports, mounted, projectsRef, setQuestion, setSelection, setBuiltContext, setAssociated, setBlockingWarning, setScope, setContextDetailState, setError,
  });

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

  // ---- builder

  const { category, setCategory, objects, objectsLoading, categoryCounts, toggleSelected, buildContext } = usePanelBuilder({
    ports, mounted, workspace, setWorkspace, conversationId, scope, projectId, projectTitle, contextDetail, associatedDocuments, selection, setSelection, building, setBuilding,
    setBuiltContext, setAssociated, setError, discardBuilt,
  });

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

  const actions = usePanelSlotActions({
    setQuestion, setBusyReasons, setReviewActive, setBlockingWarning, setError, setOneShot, setParseStatus, listConversations, refreshSelected, cancels,
  });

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
