// The panel's left column: model card, new conversation, project scope, answer detail and history.
import { memo, useEffect, useMemo, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { afterFrames } from "../frames";
import { LabelledSelect } from "./LabelledSelect";
import { groupConversations, historyTime, type ConversationSummary } from "./conversationHistory";
import { OTHER_SCOPE, sortProjectsByTitle } from "./projectScope";
import type { AiAnswerDetail } from "./slotContract";
import type { PanelController } from "./usePanelController";

export const ANSWER_DETAILS: readonly { value: AiAnswerDetail; label: string }[] = [
  { value: "CONCISE", label: "简洁" },
  { value: "STANDARD", label: "标准" },
  { value: "DETAILED", label: "详细" },
  { value: "UNRESTRICTED", label: "充分展开" },
];

export function NewConversationButton({ panel, label }: { panel: PanelController; label: string }) {
  const disabled = panel.creating || panel.busyReasons.has("sending") || panel.busyReasons.has("parsing");
  return (
    <button type="button" className="primary-button" disabled={disabled} onClick={() => void panel.createConversation()}>
      {panel.creating ? "创建中…" : label}
    </button>
  );
}

export function PanelLeftColumn({ panel, onOpenSettings }: { panel: PanelController; onOpenSettings(): void }) {
  const { t } = useI18n();
  const status = panel.providerStatus;
  // A status still being read is not one that could not be read.
  const providerText = status === undefined ? "读取中…" : status?.provider || "不可用";
  const modelText = status === undefined ? "读取中…" : status?.model || "不可用";
  return (
    <section className="ai-panel-left" aria-label="AI模型与对话管理">
      <section className="ai-panel-model-card" data-testid="ai-panel-model-card">
        <div className="ai-panel-model-card__head">
          <h3>AI模型</h3>
          {/* The dictionary's "设置" has its English word; the card's title has none and stays as it is. */}
          <button type="button" className="secondary-button" onClick={onOpenSettings}>{t("settings")}</button>
        </div>
        <dl>
          <dt>服务提供方</dt><dd>{providerText}</dd>
          <dt>模型</dt><dd>{modelText}</dd>
        </dl>
      </section>
      <NewConversationButton panel={panel} label="＋ 新建对话" />
      <label className="ai-panel-field">
        <span>当前课题</span>
        <select id="global-ai-project-scope" data-testid="global-ai-project-scope" value={panel.scope} onChange={(event) => panel.changeScope(event.target.value)}>
          <option value="">{panel.projects === null && !panel.projectsFailed ? "课题加载中…" : "选择课题"}</option>
          {sortProjectsByTitle(panel.projects ?? []).map((project) => <option key={project.id} value={project.id}>{project.title}</option>)}
          <option value={OTHER_SCOPE}>{t("aiOtherScope")}</option>
        </select>
      </label>
      {panel.projectsFailed && <p className="ai-panel-note" role="status">{t("aiProjectsLoadFailed")}</p>}
      <LabelledSelect id="global-ai-output-detail" label="AI回答详细程度" value={panel.answerDetail} options={ANSWER_DETAILS} onChange={panel.setAnswerDetail} />
      <ConversationHistory
        entries={panel.visibleConversations}
        total={panel.conversations?.length ?? null}
        failed={panel.historyFailed}
        stale={panel.historyStale}
        search={panel.search}
        onSearch={panel.setSearch}
        currentId={panel.conversationId}
        onOpen={panel.openConversation}
      />
    </section>
  );
}

// The history redraws only when its entries, the search or the current conversation change (not
// at every state change of the panel), and then only the entries that changed.
interface HistoryProps {
  entries: readonly ConversationSummary[];
  /** null until the history is read. */
  total: number | null;
  failed: boolean;
  /** The latest re-read failed: the entries are the ones read before it. */
  stale: boolean;
  search: string;
  onSearch(search: string): void;
  currentId: string | null;
  onOpen(id: string): void;
}

// Entries a first look at the history shows: the panel draws these first and the rest after, a
// batch a frame, so a long history holds up neither the panel's first frame nor the ones after.
// The first batch waits one frame more: the frame after the first screen stays as light as it.
const FIRST_SCREEN_ENTRIES = 40;
const ENTRIES_PER_FRAME = 100;

function useDrawnCount(count: number): number {
  const [drawn, setDrawn] = useState(FIRST_SCREEN_ENTRIES);
  // After the frame that shows what is drawn so far.
  useEffect(
    () => (drawn >= count ? undefined : afterFrames(drawn === FIRST_SCREEN_ENTRIES ? 2 : 1, () => setDrawn(drawn + ENTRIES_PER_FRAME))),
    [drawn, count],
  );
  return drawn;
}

const ConversationHistory = memo(function ConversationHistory({ entries, total, failed, stale, search, onSearch, currentId, onOpen }: HistoryProps) {
  const { t } = useI18n();
  const drawn = useDrawnCount(entries.length);
  const groups = useMemo(() => groupConversations(drawn < entries.length ? entries.slice(0, drawn) : entries, new Date()), [entries, drawn]);
  return (
    <section className="ai-panel-history" data-testid="ai-panel-history">
      <h3>对话历史{total !== null && <> <span className="ai-panel-count">{total}</span></>}</h3>
      <input type="search" placeholder="搜索对话" aria-label="搜索对话" value={search} onChange={(event) => onSearch(event.target.value)} />
      {stale && total !== null && <p className="ai-panel-note" role="status">历史列表暂未刷新。</p>}
      {total === null ? (
        failed ? <p className="ai-panel-empty">暂时无法读取对话历史。</p> : <p className="ai-panel-loading" role="status">{t("aiConversationLoading")}</p>
      ) : groups.length === 0 ? (
        <p className="ai-panel-empty">{total === 0 ? "新建第一个对话以开始。" : "没有匹配的对话。"}</p>
      ) : (
        groups.map((group) => (
          <div key={group.label} className="ai-panel-history__group">
            <h4>{group.label}</h4>
            <ul>
              {group.conversations.map((conversation) => (
                <HistoryEntry key={conversation.id} conversation={conversation} current={conversation.id === currentId} onOpen={onOpen} />
              ))}
            </ul>
          </div>
        ))
      )}
    </section>
  );
});

const HistoryEntry = memo(function HistoryEntry({ conversation, current, onOpen }: { conversation: ConversationSummary; current: boolean; onOpen(id: string): void }) {
  return (
    <li>
      <button type="button" className="ai-panel-history__entry" aria-current={current ? "true" : undefined} onClick={() => onOpen(conversation.id)}>
        <span className="ai-panel-history__title">{conversation.title}</span>
        <span className="ai-panel-history__time">{historyTime(conversation.updatedAt)}</span>
      </button>
    </li>
  );
});
