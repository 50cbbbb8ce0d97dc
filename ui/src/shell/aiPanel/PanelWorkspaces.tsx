// The panel's five workspaces: chat, context preview and edit, the context builder and the AI
// operations. The AI views are given by the slots; a missing slot shows a neutral placeholder.
import { useEffect, useRef, type ReactNode } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { AttachmentComposer } from "./AttachmentComposer";
import { associatedDocumentsLine, type AssociatedDocuments } from "./contextBuilder";
import { contextEntryText, operationsEntryText } from "./contextSummary";
import { categoryLabel, isSelected, OBJECT_CATEGORIES, SELECTION_LIMIT, type ObjectCategory } from "./objectSelection";
import { LabelledSelect } from "./LabelledSelect";
import { NewConversationButton } from "./PanelLeftColumn";
import { CONVERSATION_FAILED } from "./panelSession";
import { panelText } from "./panelTypes";
import { OTHER_SCOPE } from "./projectScope";
import { sendStatusNoticeKey } from "./sendGate";
import type { AiContextDetail, AiPanelSlots } from "./slotContract";
import type { PanelController } from "./usePanelController";

export const CONTEXT_DETAILS: readonly { value: AiContextDetail; label: string }[] = [
  { value: "MINIMAL", label: "最少必要信息" },
  { value: "BRIEF", label: "简要" },
  { value: "STANDARD", label: "标准" },
  { value: "DETAILED", label: "详细" },
];

const ASSOCIATED_DOCUMENTS: readonly { value: AssociatedDocuments; label: string }[] = [
  { value: "exclude", label: "不包含关联文档" },
  { value: "include", label: "包含关联文档" },
];

const PARSE_LABELS = { idle: "准备解析", parsing: "解析中", failed: "解析失败", done: "解析完成" } as const;

interface WorkspaceProps { panel: PanelController; slots: AiPanelSlots; onReturnToChat(): void }

const Placeholder = ({ testId }: { testId: string }) => <div className="ai-panel-slot-placeholder" data-testid={testId} aria-hidden="true" />;

function WorkspaceHeader({ title, onReturnToChat, children }: { title: string; onReturnToChat(): void; children?: ReactNode }) {
  return (
    <header className="ai-panel-workspace-header">
      <h3>{title}</h3>
      {children}
      <button type="button" className="secondary-button" onClick={onReturnToChat}>返回聊天</button>
    </header>
  );
}

// Its texts are put into words here, so a failure raised before a language switch follows it.
function ErrorBox({ panel }: { panel: PanelController }) {
  const i18n = useI18n();
  if (!panel.error) return null;
  return (
    <div className="ai-panel-error" role="alert" data-testid="ai-panel-error">
      <strong>{panelText(panel.error.title, i18n)}</strong>
      <p>{panelText(panel.error.message, i18n)}</p>
    </div>
  );
}

function materialLabels(panel: PanelController): string[] {
  const names = new Map((panel.attachments?.fileRefs ?? []).map((ref) => [ref.fileRefId, ref.displayName]));
  return (panel.builtContext?.materialFileRefIds ?? []).map((id) => names.get(id) ?? id);
}

/** No conversation open; it takes the focus the thread it replaced held (the way back from a conversation gone). */
function NoConversation({ panel }: { panel: PanelController }) {
  const area = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const lost = !document.activeElement || document.activeElement === document.body;
    if (lost) area.current?.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
  }, []);
  return (
    <div ref={area} className="ai-panel-empty-state" data-testid="ai-panel-no-conversation">
      <h3>开始一次对话</h3>
      <p>创建对话后选择课题、构建上下文，再确认发送。</p>
      <NewConversationButton panel={panel} label="新建对话" />
    </div>
  );
}

function ChatWorkspace({ panel, slots }: WorkspaceProps) {
  const i18n = useI18n();
  const { t } = i18n;
  const entry = contextEntryText(panel.selection.length, panel.builtContext, materialLabels(panel));
  const results = Array.isArray(panel.snapshot?.standardResults) ? (panel.snapshot.standardResults as Record<string, unknown>[]) : [];
  const noticeKey = sendStatusNoticeKey(panel.gate, panel.boundary, panel.question);
  const greeting = `${panel.nickname ?? "你好"}，我们从哪里继续呢`;
  const thread = () => {
    const loading = <p className="ai-panel-loading" role="status">{t("aiConversationLoading")}</p>;
    if (!panel.conversationId) {
      // Until the history is read it is not known whether there is a conversation to open.
      if (panel.conversations === null && !panel.historyFailed) return loading;
      return <NoConversation panel={panel} />;
    }
    if (panel.conversationFailed && !panel.snapshot) {
      // Said here as well when the box has since taken another failure; messages already read stay.
      if (panel.error === CONVERSATION_FAILED) return null;
      return (
        <div className="ai-panel-empty-state" data-testid="ai-panel-conversation-failed">
          <h3>{panelText(CONVERSATION_FAILED.title, i18n)}</h3>
          <p>{panelText(CONVERSATION_FAILED.message, i18n)}</p>
        </div>
      );
    }
    if (panel.conversationLoading || !panel.snapshot) return loading;
    if (!slots.thread) return <Placeholder testId="ai-panel-thread-placeholder" />;
    return slots.thread({
      state: panel.slotState,
      actions: panel.actions,
      composerAttachments: <AttachmentComposer panel={panel} />,
      sendStatusNotice: noticeKey ? <p className="ai-panel-send-notice" role="status" data-testid="ai-panel-send-notice">{t(noticeKey)}</p> : null,
    });
  };
  return (
    <div className="ai-panel-chat">
      <p className="ai-panel-greeting">{greeting}</p>
      <div className="ai-panel-entries">
        <button
          type="button"
          className="ai-panel-entry"
          data-testid="ai-panel-context-entry"
          disabled={!panel.projectId}
          onClick={() => panel.setWorkspace(panel.builtContext ? "context-preview" : "context-builder")}
        >
          <strong>{entry.title}</strong>
          <span>{entry.detail}</span>
        </button>
        <button type="button" className="ai-panel-entry" data-testid="ai-panel-operations-entry" disabled={!panel.projectId} onClick={() => panel.setWorkspace("operations")}>
          <strong>AI操作建议</strong>
          <span>{operationsEntryText(results)}</span>
        </button>
      </div>
      <ErrorBox panel={panel} />
      {thread()}
    </div>
  );
}

function ContextWorkspace({ panel, slots, onReturnToChat, editing }: WorkspaceProps & { editing: boolean }) {
  const view = () => {
    if (!panel.builtContext) {
      return (
        <div className="ai-panel-empty-state">
          <h3>尚未构建上下文</h3>
          <p>选择研究对象后即可构建。</p>
          <button type="button" className="primary-button" onClick={() => panel.setWorkspace("context-builder")}>构建上下文</button>
        </div>
      );
    }
    if (!slots.contextPreview) return <Placeholder testId="ai-panel-context-placeholder" />;
    return slots.contextPreview({
      state: panel.slotState,
      actions: panel.actions,
      editing,
      setContextDirty: panel.setContextDirty,
      setEditing: (edit) => panel.setWorkspace(edit ? "context-edit" : "context-preview"),
    });
  };
  return (
    <div className="ai-panel-context">
      <WorkspaceHeader title="构建上下文" onReturnToChat={onReturnToChat} />
      <ErrorBox panel={panel} />
      {view()}
    </div>
  );
}

// A category's number of objects; never a number while they are read or could not be read.
function ObjectCount({ count, panel }: { count: number | null; panel: PanelController }) {
  if (count !== null) return <span className="ai-panel-count">{count}</span>;
  if (panel.objectsFailed) return <span className="ai-panel-count" title="研究对象暂不可用">–</span>;
  return panel.objectsLoading ? <span className="ai-panel-count">…</span> : null;
}

function BuilderWorkspace({ panel, onReturnToChat }: WorkspaceProps) {
  const list = panel.objects?.[panel.category] ?? [];
  const canBuild = !panel.busy && !!panel.projectId && panel.scope !== OTHER_SCOPE;
  return (
    <div className="ai-panel-builder" data-testid="ai-panel-builder">
      <WorkspaceHeader title="构建上下文" onReturnToChat={onReturnToChat} />
      <ErrorBox panel={panel} />
      <div className="ai-panel-builder__body">
        <section className="ai-panel-builder__left" aria-label="对象选择">
          <h4>对象选择</h4>
          <LabelledSelect id="global-ai-builder-context-mode" label="上下文详细程度" value={panel.contextDetail} options={CONTEXT_DETAILS} onChange={panel.setContextDetail} />
          <LabelledSelect id="global-ai-builder-associated-documents" label="关联文档" value={panel.associatedDocuments} options={ASSOCIATED_DOCUMENTS} onChange={panel.setAssociatedDocuments} />
          <div className="ai-panel-categories">
            {OBJECT_CATEGORIES.map((category) => (
              <button
                key={category.id}
                type="button"
                className="ai-panel-category"
                aria-pressed={panel.category === category.id}
                onClick={() => panel.setCategory(category.id as ObjectCategory)}
              >
                {category.label} <ObjectCount count={panel.categoryCounts[category.id]} panel={panel} />
              </button>
            ))}
          </div>
        </section>
        <section className="ai-panel-builder__right">
          {!panel.projectId ? (
            <div className="ai-panel-empty-state">
              <h4>请先选择当前课题</h4>
              <p>返回左侧选择课题后即可添加研究对象。</p>
            </div>
          ) : (
            <>
              <div className="ai-panel-selected" aria-label="已选择对象列表">
                <h4>已选择对象列表 <span className="ai-panel-count">{panel.selection.length}/{SELECTION_LIMIT}</span></h4>
                {panel.selection.length === 0 ? (
                  <p className="ai-panel-empty">尚未选择研究对象。</p>
                ) : (
                  <ul className="ai-panel-chips">
                    {panel.selection.map((object) => (
                      <li key={`${object.type}:${object.id}`} className="ai-panel-chip">
                        {categoryLabel(object.type)} · {object.label}
                        <button type="button" aria-label={`移除 ${object.label}`} onClick={() => panel.toggleSelected(object)}>×</button>
                      </li>
                    ))}
                  </ul>
                )}
              </div>
              {panel.associated && panel.associatedDocuments === "include" && <p className="ai-panel-note">{associatedDocumentsLine(panel.associated)}</p>}
              {panel.objectsLoading ? (
                <p className="ai-panel-loading" role="status">正在加载研究对象…</p>
              ) : panel.objectsFailed ? (
                <p className="ai-panel-note" role="status" data-testid="ai-panel-objects-failed">暂时无法读取当前课题的研究对象，请稍后重试。</p>
              ) : list.length === 0 ? (
                <p className="ai-panel-empty">当前课题没有此类对象。</p>
              ) : (
                <ul className="ai-panel-objects" data-testid="ai-panel-objects">
                  {list.map((object) => (
                    <li key={object.id}>
                      <label>
                        <input type="checkbox" checked={isSelected(panel.selection, object)} onChange={() => panel.toggleSelected(object)} />
                        {object.label}
                      </label>
                    </li>
                  ))}
                </ul>
              )}
            </>
          )}
        </section>
      </div>
      <footer className="ai-panel-builder__footer">
        <button type="button" className="primary-button" data-testid="ai-panel-build" disabled={!canBuild} onClick={() => void panel.buildContext()}>
          {panel.building ? "构建中…" : "确认并构建"}
        </button>
      </footer>
    </div>
  );
}

function OperationsWorkspace({ panel, slots, onReturnToChat }: WorkspaceProps) {
  const parse = panel.parseStatus;
  return (
    <div className="ai-panel-operations">
      <WorkspaceHeader title="AI操作建议" onReturnToChat={onReturnToChat}>
        <span className={`ai-panel-status-chip is-${parse.status}`} title={parse.status === "failed" ? parse.failure : undefined}>{PARSE_LABELS[parse.status]}</span>
      </WorkspaceHeader>
      <ErrorBox panel={panel} />
      {slots.operations ? slots.operations({ state: panel.slotState, actions: panel.actions }) : <Placeholder testId="ai-panel-operations-placeholder" />}
    </div>
  );
}

export function PanelWorkspace(props: WorkspaceProps) {
  switch (props.panel.workspace) {
    case "chat":
      return <ChatWorkspace {...props} />;
    case "context-preview":
      return <ContextWorkspace {...props} editing={false} />;
    case "context-edit":
      return <ContextWorkspace {...props} editing />;
    case "context-builder":
      return <BuilderWorkspace {...props} />;
    case "operations":
      return <OperationsWorkspace {...props} />;
  }
}
