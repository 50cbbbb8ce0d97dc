// The history list of the AI panel: titles, the search, the three time groups and the shown times.
import { trimWhiteSpace, WHITE_SPACE_RUN } from "../../data/paths/text";
import { type Row, textField } from "../../data/row";
import { isQuickAnalysisConversation, QUICK_ANALYSIS_LABEL } from "../../services/ai/quickAnalysisCoordinator";

export interface ConversationSummary {
  id: string;
  title: string;
  latestMessage: string;
  updatedAt: string;
}

export type HistoryGroupLabel = "今天" | "近 7 天" | "更早";
export interface HistoryGroup { label: HistoryGroupLabel; conversations: ConversationSummary[] }

const TITLE_LIMIT = 52;
export const UNTITLED_CONVERSATION = "新对话";

/** The first user message with white space collapsed, cut to 52 characters with "…" as the last one. */
export function conversationTitle(firstUserMessage: string | null | undefined): string {
  const collapsed = trimWhiteSpace((firstUserMessage ?? "").replace(WHITE_SPACE_RUN, " "));
  if (collapsed === "") return UNTITLED_CONVERSATION;
  const chars = Array.from(collapsed);
  return chars.length > TITLE_LIMIT ? `${chars.slice(0, TITLE_LIMIT - 1).join("")}…` : collapsed;
}

/** The first 16 characters of the update time, with "T" shown as a blank. */
export const historyTime = (updatedAt: string): string => updatedAt.slice(0, 16).replace("T", " ");

export function matchesSearch(conversation: ConversationSummary, search: string): boolean {
  const needle = trimWhiteSpace(search).toLocaleLowerCase();
  if (needle === "") return true;
  return conversation.title.toLocaleLowerCase().includes(needle) || conversation.latestMessage.toLocaleLowerCase().includes(needle);
}

/** Groups in list order; a time that cannot be read counts as older. Empty groups are left out. */
export function groupConversations(conversations: readonly ConversationSummary[], now: Date): HistoryGroup[] {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const weekStart = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 6).getTime();
  const groups: HistoryGroup[] = [
    { label: "今天", conversations: [] },
    { label: "近 7 天", conversations: [] },
    { label: "更早", conversations: [] },
  ];
  for (const conversation of conversations) {
    const time = Date.parse(conversation.updatedAt);
    const index = Number.isNaN(time) ? 2 : time >= midnight ? 0 : time >= weekStart ? 1 : 2;
    groups[index]!.conversations.push(conversation);
  }
  return groups.filter((group) => group.conversations.length > 0);
}

/**
 * One history entry from a record of the conversation list. An AI analysis run's conversation is
 * titled as the run: its first message is the run's instruction to the model, not the person's words.
 */
export function summarizeConversation(record: Row): ConversationSummary {
  return {
    id: textField(record.id),
    title: isQuickAnalysisConversation(record.stableKey) ? QUICK_ANALYSIS_LABEL : conversationTitle(textField(record.firstUserMessage)),
    latestMessage: textField(record.latestMessage),
    updatedAt: textField(record.updatedAt),
  };
}

const sameSummary = (a: ConversationSummary, b: ConversationSummary): boolean =>
  a.id === b.id && a.title === b.title && a.latestMessage === b.latestMessage && a.updatedAt === b.updatedAt;

/**
 * A re-read list that keeps the earlier entry objects where nothing changed (and the earlier list
 * when no entry did), so the history redraws only the entries a reply changed.
 */
export function reuseUnchanged(previous: readonly ConversationSummary[] | null, next: ConversationSummary[]): ConversationSummary[] {
  if (!previous) return next;
  const known = new Map(previous.map((entry) => [entry.id, entry]));
  let changed = previous.length !== next.length;
  const merged = next.map((entry, index) => {
    const earlier = known.get(entry.id);
    if (earlier && sameSummary(earlier, entry)) {
      if (previous[index] !== earlier) changed = true;
      return earlier;
    }
    changed = true;
    return entry;
  });
  return changed ? merged : (previous as ConversationSummary[]);
}
