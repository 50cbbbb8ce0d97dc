// The AI panel's conversations: the history list and its search, opening one (with the context it
// froze last), re-reading the open one, and creating a new one. A reply is applied only while it is
// still the answer to the latest read.
import { useCallback, useMemo, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import { matchesSearch, reuseUnchanged, summarizeConversation, type ConversationSummary } from "./conversationHistory";
import { ConversationReads } from "./conversationReads";
import { latestFrozenContext } from "./frozenContext";
import { SELECTION_LIMIT } from "./objectSelection";
import type { AiPanelPorts } from "./panelPorts";
import type { ScopeProject } from "./projectScope";
import type { AiBuiltContext, AiContextDetail, AiSelectedObject } from "./slotContract";
import { type Row, textField } from "../../data/row";
import type { PanelError } from "./panelTypes";

type Setter<T> = Dispatch<SetStateAction<T>>;

/** What opening a conversation resets or takes over from the rest of the panel. */
export interface ConversationDeps {
  ports: AiPanelPorts;
  mounted: RefObject<boolean>;
  projectsRef: RefObject<ScopeProject[] | null>;
  setQuestion: Setter<string>;
  setSelection: Setter<AiSelectedObject[]>;
  setBuiltContext: Setter<AiBuiltContext | null>;
  setAssociated: Setter<{ included: number; missing: number } | null>;
  setBlockingWarning: Setter<{ question: string; blocking: boolean } | null>;
  setScope: Setter<string>;
  setContextDetailState: Setter<AiContextDetail>;
  setError: Setter<PanelError | null>;
}

export function usePanelConversations(deps: ConversationDeps) {
  const { ports, mounted, projectsRef, setQuestion, setSelection, setBuiltContext, setAssociated, setBlockingWarning, setScope, setContextDetailState, setError } = deps;
  const [conversations, setConversations] = useState<ConversationSummary[] | null>(null);
  const [search, setSearch] = useState("");
  const [conversationId, setConversationId] = useState<string | null>(null);
  const [snapshot, setSnapshot] = useState<Row | null>(null);
  const [conversationLoading, setConversationLoading] = useState(false);
  const [creating, setCreating] = useState(false);

  const reads = useRef(new ConversationReads());
  const creatingRef = useRef(false);
  const conversationIdRef = useRef(conversationId);
  conversationIdRef.current = conversationId;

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

  const visibleConversations = useMemo(() => (conversations ?? []).filter((entry) => matchesSearch(entry, search)), [conversations, search]);

  return {
    conversations, visibleConversations, search, setSearch, conversationId, snapshot, conversationLoading, creating,
    reads, conversationIdRef, openConversation, listConversations, refreshSelected, createConversation,
  };
}
