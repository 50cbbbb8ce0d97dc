import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { COLLECTION_DATASET_VERSION } from "../data/collections/descriptors";
import { subscribeRefreshEvents, type RefreshEvent } from "../data/refreshEvents";
import { getPlanningFeedbackCardSummary, setOutputGapFeedbackCardStatus } from "./outputGapFeedbackCardService";

const KEY = "tessary.outputGapFeedbackCards";
const card = (id: string, fields: Record<string, unknown>) => ({
  id, projectId: "p1", outputGapId: "gap-1", type: "route", title: id, description: null, status: "pending", priority: "medium",
  archivedAt: null, createdAt: "2025-01-01T00:00:00.000Z", updatedAt: "2025-01-01T00:00:00.000Z", deletedAt: null, ...fields,
});

function store(cards: Record<string, unknown>[]) {
  localStorage.setItem(KEY, JSON.stringify(cards));
  localStorage.setItem(`${KEY}.datasetVersion`, COLLECTION_DATASET_VERSION);
}
const stored = () => JSON.parse(localStorage.getItem(KEY) ?? "[]") as Record<string, unknown>[];

let events: RefreshEvent[];
let subscription: { unsubscribe: () => void };
beforeEach(() => {
  localStorage.clear();
  events = [];
  subscription = subscribeRefreshEvents((event) => events.push(event));
});
afterEach(() => subscription.unsubscribe());

describe("planning feedback card summary", () => {
  it("keeps the project's live cards of the owner kind, newest update first", async () => {
    store([
      card("older", { updatedAt: "2025-02-01T00:00:00.000Z" }),
      card("resolved-newest", { status: "resolved", updatedAt: "2025-03-01T00:00:00.000Z" }),
      card("archived", { archivedAt: "2025-03-02T00:00:00.000Z", updatedAt: "2025-03-02T00:00:00.000Z" }),
      card("deleted", { deletedAt: "2025-03-03T00:00:00.000Z", updatedAt: "2025-03-03T00:00:00.000Z" }),
      card("other-project", { projectId: "p2", updatedAt: "2025-04-01T00:00:00.000Z" }),
      card("task-card", { type: "task", updatedAt: "2025-04-01T00:00:00.000Z" }),
      card("middle", { updatedAt: "2025-02-15T00:00:00.000Z" }),
    ]);
    const summary = await getPlanningFeedbackCardSummary("p1", "route");
    expect(summary.cards.map((c) => c.id)).toEqual(["resolved-newest", "middle", "older"]);
    expect((await getPlanningFeedbackCardSummary("p1", "task")).cards.map((c) => c.id)).toEqual(["task-card"]);
    expect((await getPlanningFeedbackCardSummary("p3", "route")).cards).toEqual([]);
  });
});

describe("setting a card's status", () => {
  it.each(["archived", "", "Resolved"])("refuses the status %j and writes nothing", async (status) => {
    store([card("c1", {})]);
    const before = localStorage.getItem(KEY);
    await expect(setOutputGapFeedbackCardStatus("c1", status, { operation: "outputGapFeedbackCard.setRouteReminderStatus" }))
      .rejects.toThrow(`Unsupported OutputGapFeedbackCard status: ${status}.`);
    expect(localStorage.getItem(KEY)).toBe(before);
    expect(events).toEqual([]);
  });

  it("stores the status and publishes the gap change under the page's operation", async () => {
    store([card("c1", { projectId: "p1", outputGapId: "gap-9" })]);
    const operation = "outputGapFeedbackCard.setTaskReminderStatus";
    const result = await setOutputGapFeedbackCardStatus("c1", "resolved", { operation });
    const saved = stored()[0]!;
    expect(saved.status).toBe("resolved");
    expect(String(saved.updatedAt) > "2025-01-01T00:00:00.000Z").toBe(true);
    expect(result.data.status).toBe("resolved");
    expect(result.feedback).toMatchObject({
      status: "success", operation, refreshKeys: ["output.gap.changed"],
      affectedEntities: [{ type: "outputGapFeedbackCard", id: "c1", relation: "updated" }, { type: "outputGap", id: "gap-9" }],
    });
    expect(result.feedback.affectedScopes).toEqual([expect.objectContaining({ module: "outputConversion", projectId: "p1", outputGapId: "gap-9" })]);
    expect(events).toHaveLength(1);
    expect(events[0]).toMatchObject({ keys: ["output.gap.changed"], operation, source: "service.write", writeFeedbackStatus: "success" });

    await setOutputGapFeedbackCardStatus("c1", "pending", { operation });
    expect(stored()[0]!.status).toBe("pending");
  });

  it.each([
    ["a missing card", [card("c1", {})], "missing"],
    ["a deleted card", [card("c1", { deletedAt: "2025-02-01T00:00:00.000Z" })], "c1"],
  ])("fails for %s without announcing anything", async (_name, cards, id) => {
    store(cards);
    await expect(setOutputGapFeedbackCardStatus(id, "resolved", { operation: "x" })).rejects.toThrow("OutputGapFeedbackCard update failed.");
    expect(events).toEqual([]);
  });
});
