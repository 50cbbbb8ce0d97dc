import { describe, expect, it } from "vitest";
import { QUICK_ANALYSIS_QUESTION } from "../../services/ai/quickAnalysisCoordinator";
import { conversationTitle, groupConversations, historyTime, matchesSearch, reuseUnchanged, summarizeConversation, type ConversationSummary } from "./conversationHistory";

describe("conversation titles", () => {
  it.each([
    ["runs of white space collapse", "  How\n\n does \t it  work? ", "How does it work?"],
    ["no user message reads as a new conversation", undefined, "新对话"],
    ["a blank message reads as a new conversation", " \u3000\n", "新对话"],
    ["52 characters stay whole", "字".repeat(52), "字".repeat(52)],
    ["a longer text keeps 51 characters and ends in …", "字".repeat(53), `${"字".repeat(51)}…`],
    ["characters outside the basic plane count once", "😀".repeat(60), `${"😀".repeat(51)}…`],
  ])("%s", (_name, message, title) => {
    expect(conversationTitle(message)).toBe(title);
  });

  it("reads a list record and shows its time without the T", () => {
    const summary = summarizeConversation({ id: "c1", updatedAt: "2026-12-14T08:05:09.123Z", firstUserMessage: "a  b", latestMessage: "Answer" });
    expect(summary).toEqual({ id: "c1", title: "a b", latestMessage: "Answer", updatedAt: "2026-12-14T08:05:09.123Z" });
    expect(historyTime(summary.updatedAt)).toBe("2026-12-14 08:05");
  });
});

describe("an AI analysis run in the history", () => {
  it.each([
    ["a run's conversation is titled as the run, whatever its instruction", "quick-analysis:run-1", QUICK_ANALYSIS_QUESTION, "AI分析"],
    ["a conversation of the panel keeps its first question", "global-ai-chat/c1", "Analyse this", "Analyse this"],
    ["a run without a message is still the run", "quick-analysis:run-2", undefined, "AI分析"],
  ])("%s", (_name, stableKey, firstUserMessage, title) => {
    const summary = summarizeConversation({ id: "c1", stableKey, updatedAt: "2026-12-14T08:05:09.123Z", firstUserMessage, latestMessage: "" });
    expect(summary.title).toBe(title);
    expect(matchesSearch(summary, title)).toBe(true);
  });
});

describe("history groups and search", () => {
  const entry = (id: string, updatedAt: string, title = id, latestMessage = ""): ConversationSummary => ({ id, title, latestMessage, updatedAt });
  const now = new Date(2026, 11, 14, 15, 0, 0);
  const local = (day: number, hour: number) => new Date(2026, 11, day, hour, 0, 0).toISOString();

  it("sorts into today, the last seven days and older, leaving empty groups out", () => {
    const groups = groupConversations([
      entry("today-midnight", local(14, 0)),
      entry("yesterday", local(13, 23)),
      entry("six-days-back", local(8, 0)),
      entry("seven-days-back", local(7, 23)),
      entry("unreadable", "not a time"),
    ], now);
    expect(groups.map((group) => [group.label, group.conversations.map((c) => c.id)])).toEqual([
      ["今天", ["today-midnight"]],
      ["近 7 天", ["yesterday", "six-days-back"]],
      ["更早", ["seven-days-back", "unreadable"]],
    ]);
    expect(groupConversations([entry("old", local(1, 0))], now).map((group) => group.label)).toEqual(["更早"]);
  });

  it.each([
    ["matches the title ignoring case", "BUDGET", true],
    ["matches the latest message", "lemma", true],
    ["a blank search matches everything", "  ", true],
    ["other text does not match", "tensor", false],
  ])("%s", (_name, search, matches) => {
    expect(matchesSearch(entry("c", "", "Budget plan", "See Lemma 3"), search)).toBe(matches);
  });
});

describe("a re-read history list", () => {
  const entry = (id: string, updatedAt = "2026-12-14T08:00:00.000Z", title = id): ConversationSummary => ({ id, title, latestMessage: "", updatedAt });

  it("keeps the earlier entries that did not change, and the earlier list when none did", () => {
    const previous = [entry("a"), entry("b"), entry("c")];
    const same = reuseUnchanged(previous, [entry("a"), entry("b"), entry("c")]);
    expect(same).toBe(previous);

    // "b" was answered: it moves to the top with a new time; "a" and "c" stay the same objects.
    const next = reuseUnchanged(previous, [entry("b", "2026-12-14T09:00:00.000Z"), entry("a"), entry("c")]);
    expect(next.map((e) => e.id)).toEqual(["b", "a", "c"]);
    expect(next[0]!.updatedAt).toBe("2026-12-14T09:00:00.000Z");
    expect([next[1], next[2]]).toEqual([previous[0], previous[2]]);
    expect(next[1]).toBe(previous[0]);

    // Same entries in another order, one removed, one added: a new list every time.
    expect(reuseUnchanged(previous, [entry("b"), entry("a"), entry("c")])).not.toBe(previous);
    expect(reuseUnchanged(previous, [entry("a"), entry("b")]).map((e) => e.id)).toEqual(["a", "b"]);
    expect(reuseUnchanged(previous, [...previous.map((e) => ({ ...e })), entry("d")]).map((e) => e.id)).toEqual(["a", "b", "c", "d"]);
    expect(reuseUnchanged(null, previous)).toBe(previous);
  });
});
