import { beforeEach, describe, expect, it } from "vitest";
import type { RefreshEvent } from "../data/refreshEvents";
import { feedbackStore, pushPageFeedback, pushRefreshEventFeedback, pushReloadErrorFeedback } from "./feedbackStore";
import { dismissToast, getCurrentToast } from "./toastStore";

const event = (id: string, change: Partial<RefreshEvent> = {}): RefreshEvent => ({
  id, keys: ["task.changed"], affectedEntities: [], affectedScopes: [], source: "service.write", warnings: [], errors: [], skipped: [], createdAt: "t", ...change,
});

beforeEach(() => {
  feedbackStore.clear({ page: "tasks" });
  const toast = getCurrentToast();
  if (toast) dismissToast(toast.id);
});

describe("feedback entries of pages, refresh events and reloads", () => {
  it.each<[string, Partial<RefreshEvent>, string | undefined]>([
    ["a clean success", { writeFeedbackStatus: "success" }, undefined],
    ["a partial write", { writeFeedbackStatus: "partial" }, "partial"],
    ["an event with errors", { errors: ["disk full"] }, "error"],
    ["a skipped item", { skipped: ["t1"] }, "skipped"],
    ["a reason on a non-success", { reason: "stale", writeFeedbackStatus: "skipped" }, "skipped"],
  ])("%s gives %s", (_label, change, severity) => {
    expect(pushRefreshEventFeedback(event(`e-${_label}`, change), "tasks")?.severity).toBe(severity);
  });

  it("uses each refresh event once", () => {
    expect(pushRefreshEventFeedback(event("once", { errors: ["x"] }), "tasks")).toBeDefined();
    expect(pushRefreshEventFeedback(event("once", { errors: ["x"] }), "tasks")).toBeUndefined();
  });

  it("raises the failure toast for a page error of a formal operation and keeps it", () => {
    const entry = pushPageFeedback({ severity: "error", title: "Action failed", operation: "planning.createTask" }, "tasks");
    expect(entry.formalCrudTerminalPresentation).toBe("guidance-only");
    expect(getCurrentToast()).toMatchObject({ objectType: "task", action: "create", result: "failure" });
    pushPageFeedback({ severity: "error", title: "Action failed", operation: "planning.createProject" }, "tasks");
    expect(getCurrentToast()?.objectType).toBe("task");
  });

  it("records a failed reload as a warning naming the page", () => {
    const entry = pushReloadErrorFeedback(new Error("gone"), event("r", { reason: "why" }), "tasks");
    expect(entry).toMatchObject({ severity: "warning", title: "Page refresh did not complete", summary: "gone", reason: "page:tasks", details: ["why", "task.changed"] });
  });
});
