import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { publishRefreshEvent, type RefreshEvent } from "../data/refreshEvents";
import { entityWriteFeedback, errorFeedback, normalizeWriteFeedback } from "../data/writeFeedback";
import {
  createFeedbackHandle,
  FeedbackStore,
  feedbackStore,
  isVisibleTo,
  narrowWriteScope,
  pushPageFeedback,
  pushRefreshEventFeedback,
  pushReloadErrorFeedback,
  pushWriteFeedback,
  type FeedbackScope,
  type WriteFeedbackEntry,
} from "../data/feedbackStore";
import { dismissToast, getCurrentToast, publishToast, retainToastFeed, toastText } from "../data/toastStore";

const event = (id: string, change: Partial<RefreshEvent> = {}): RefreshEvent => ({
  id, keys: ["task.changed"], affectedEntities: [], affectedScopes: [], source: "service.write", warnings: [], errors: [], skipped: [], createdAt: "t", ...change,
});

const clearToast = () => {
  const toast = getCurrentToast();
  if (toast) dismissToast(toast.id);
};

beforeEach(() => {
  for (const entry of [...feedbackStore.all()]) feedbackStore.dismiss(entry.id);
  clearToast();
});

const entry = (change: Partial<WriteFeedbackEntry> = {}): WriteFeedbackEntry => ({
  id: Math.random().toString(36), severity: "error", title: "Action failed", details: [], affectedEntities: [], affectedScopes: [],
  createdAt: "t", source: "pageMessage", scope: { classification: "action-local", page: "tasks" }, ...change,
});

describe("feedback store limits", () => {
  it("keeps the five newest of six operations in one scope, and leaves other scopes alone", () => {
    const store = new FeedbackStore();
    store.push(entry({ operation: "other", scope: { classification: "action-local", page: "routes" } }));
    for (let i = 1; i <= 6; i += 1) store.push(entry({ operation: `op${i}` }));
    expect(store.all().map((e) => e.operation)).toEqual(["op6", "op5", "op4", "op3", "op2", "other"]);
  });

  it("folds the same notice within 3.5 s, and keeps both after", () => {
    let now = 0;
    const store = new FeedbackStore(() => now);
    store.push(entry({ summary: "disk full" }));
    now = 3499;
    store.push(entry({ summary: "disk full" }));
    expect(store.all()).toHaveLength(1);
    now = 7000;
    store.push(entry({ summary: "disk full" }));
    expect(store.all()).toHaveLength(2);
  });

  it("replaces an entry with the same dedupe key and scope, and clears by key only what the viewer sees", () => {
    const store = new FeedbackStore();
    store.push(entry({ dedupeKey: "k", summary: "first" }));
    store.push(entry({ dedupeKey: "k", summary: "second" }));
    store.push(entry({ dedupeKey: "k", scope: { classification: "action-local", page: "routes" } }));
    expect(store.all().map((e) => e.summary)).toEqual([undefined, "second"]);
    const handle = createFeedbackHandle({ page: "tasks" }, store);
    handle.clearFeedbackByDedupeKey("k");
    expect(store.all().map((e) => e.scope)).toEqual([{ classification: "action-local", page: "routes" }]);
  });
});

describe("visibility to a viewer", () => {
  const owner = (channel?: string): FeedbackScope => ({ classification: "owner", page: "experiments", projectId: "p1", ownerType: "experiment", ownerId: "e1", channel });
  it.each<[string, FeedbackScope, string | undefined, string[] | undefined, boolean]>([
    ["a global entry everywhere", { classification: "global", source: "quickAnalysis" }, undefined, undefined, true],
    ["another page", { classification: "action-local", page: "routes" }, "p1", undefined, false],
    ["another project", { classification: "project", page: "experiments", projectId: "p2" }, "p1", undefined, false],
    ["an entry without project on a project view", { classification: "action-local", page: "experiments" }, "p1", undefined, true],
    ["the exact channel", owner("primary"), "p1", ["experiment:e1:primary"], true],
    ["another channel", owner("primary"), "p1", ["experiment:e1:dedicated_notes"], false],
    ["no channel, any key of the owner", owner(), "p1", ["experiment:e1:dedicated_notes"], true],
    ["no channel, a longer owner id", owner(), "p1", ["experiment:e10:primary"], false],
    ["an owner entry for a viewer without owner keys", owner(), "p1", undefined, false],
  ])("%s", (_label, scope, projectId, ownerKeys, visible) => {
    expect(isVisibleTo({ scope }, { page: "experiments", projectId, ownerKeys })).toBe(visible);
  });

  it("shows a page that is about no project or owner every notice of its own page, and only of it", () => {
    const restored = [owner(), { classification: "project", page: "experiments", projectId: "p1" }, { classification: "action-local", page: "routes" }] as FeedbackScope[];
    expect(restored.map((scope) => [isVisibleTo({ scope }, { page: "experiments" }), isVisibleTo({ scope }, { page: "experiments", wholePage: true })])).toEqual([[false, true], [false, true], [false, false]]);
  });
});

describe("write feedback entries", () => {
  const base: FeedbackScope = { classification: "action-local", page: "reviews", projectId: "p0" };
  it.each<[string, Parameters<typeof normalizeWriteFeedback>[0], FeedbackScope, FeedbackScope]>([
    ["one owner with its project", { affectedEntities: [{ type: "output", id: "o1" }], affectedScopes: [{ module: "outputConversion", projectId: "p1" }] }, base,
      { classification: "owner", page: "reviews", projectId: "p1", ownerType: "researchOutput", ownerId: "o1" }],
    ["one owner, two projects", { affectedEntities: [{ type: "review", id: "r1" }], affectedScopes: [{ module: "review", projectId: "p1" }, { module: "task", projectId: "p2" }] }, base,
      { classification: "owner", page: "reviews", projectId: "p0", ownerType: "review", ownerId: "r1" }],
    ["two owners, one project", { affectedEntities: [{ type: "review", id: "r1" }, { type: "review", id: "r2" }], affectedScopes: [{ module: "review", projectId: "p1" }] }, base,
      { classification: "project", page: "reviews", projectId: "p1" }],
    ["no owner, no project", { affectedEntities: [{ type: "task", id: "t1" }] }, base, base],
    ["a global base", { affectedEntities: [{ type: "review", id: "r1" }] }, { classification: "global" }, { classification: "global" }],
    // Nobody selects a deleted record: its result stays with the page and project it was asked from.
    ["the owner it deleted", { affectedEntities: [{ type: "experimentRun", id: "run-1", relation: "deleted" }], affectedScopes: [{ module: "experiment" }] }, base, base],
    ["the owner it deleted, in its project", { affectedEntities: [{ type: "output", id: "o1", relation: "deleted" }], affectedScopes: [{ module: "output", projectId: "p1" }] }, base,
      { classification: "project", page: "reviews", projectId: "p1" }],
    ["the project it deleted", { affectedEntities: [{ type: "project", id: "p1", relation: "deleted" }], affectedScopes: [{ module: "project", projectId: "p1" }] }, base, base],
    ["the project it archived", { affectedEntities: [{ type: "project", id: "p1", relation: "archived" }], affectedScopes: [{ module: "project", projectId: "p1" }] }, base, base],
    ["a path record deleted under its owner", { affectedEntities: [{ type: "fileRef", id: "f1", relation: "deleted" }, { type: "review", id: "r1", relation: "owner" }] }, base,
      { classification: "owner", page: "reviews", projectId: "p0", ownerType: "review", ownerId: "r1" }],
  ])("narrows the scope: %s", (_label, input, scope, expected) => {
    expect(narrowWriteScope(normalizeWriteFeedback({ operation: "op", ...input }), scope)).toEqual(expected);
  });

  it("labels entities and scopes, lists details once and summarises with the first", () => {
    const feedback = normalizeWriteFeedback({
      operation: "planning.updateTask",
      warnings: [" w ", "w"],
      skipped: ["t2"],
      missingReferences: [{ relationType: "supports", targetType: "route", targetId: "r9" }, { targetType: "task", targetId: "t7" }],
      affectedEntities: [{ type: "task", id: "t1", relation: "updated", label: "Write draft" } as never, { type: "route", id: "r1" }],
      affectedScopes: [{ module: "task", projectId: "p1", taskId: "t1" }, { module: "global" }],
    });
    const made = pushWriteFeedback(feedback, "tasks");
    expect(made).toMatchObject({
      severity: "partial",
      summary: "w",
      details: ["w", "Skipped: t2", "Missing reference: supports route:r9", "Missing reference: task:t7"],
      affectedEntities: ["Write draft (updated)", "route:r1"],
      affectedScopes: ["task (project:p1, task:t1)", "global"],
    });
    expect(made.id).toMatch(/^writeFeedback:\d+:[0-9a-z]+$/);
  });

  it("suppresses a clean formal success: no shown entry and no toast", () => {
    const feedback = entityWriteFeedback({ operation: "planning.createProject", primaryEntity: { type: "project", id: "p1", relation: "created" } });
    expect(pushWriteFeedback(feedback, "projects").formalCrudTerminalPresentation).toBe("suppress");
    expect(getCurrentToast()).toBeUndefined();
  });

  it("shows a failed project creation as guidance and a failure toast that drops later toasts", () => {
    const made = pushWriteFeedback(errorFeedback({ operation: "planning.createProject", errors: ["PLANNING_WRITE_REFUSED"] }), "projects");
    expect(made.formalCrudTerminalPresentation).toBe("guidance-only");
    const toast = getCurrentToast()!;
    expect([toastText(toast, true), toastText(toast, false), toast.id]).toEqual(["课题 · 创建 · 失败", "Project · Create · Failed", expect.stringMatching(/^business-operation-toast-\d+$/)]);
    expect(publishToast({ objectType: "task", action: "update", result: "success" })).toBeUndefined();
    dismissToast("business-operation-toast-0");
    expect(getCurrentToast()).toBe(toast);
  });

  // What the run's delete on Experiments answers: the record vanishes from view, so the toast says
  // what became of it; a result that is not clean also stays on the page without the run selected.
  it.each<[string, Parameters<typeof normalizeWriteFeedback>[0], "success" | "failure", "suppress" | "guidance-only", boolean]>([
    ["clean", { status: "success" }, "success", "suppress", false],
    ["with a warning (a partial result)", { status: "success", warnings: ["Recycle entry not written."] }, "failure", "guidance-only", true],
  ])("tells a deleted run %s in a toast, and a result that is not clean on the page", (_label, outcome, result, presentation, shown) => {
    const made = pushWriteFeedback(normalizeWriteFeedback({
      operation: "experimentRun.deleteExperimentRun.safe", affectedEntities: [{ type: "experimentRun", id: "run-1", relation: "deleted" }],
      affectedScopes: [{ module: "experiment" }], messages: [{ severity: "success", message: "Run moved to the recycle bin." }], ...outcome,
    }), "experiments", "p1");
    const toast = getCurrentToast()!;
    expect([toastText(toast, true), toastText(toast, false)]).toEqual(result === "success"
      ? ["实验运行 · 删除 · 成功", "Experiment run · Delete · Succeeded"] : ["实验运行 · 删除 · 失败", "Experiment run · Delete · Failed"]);
    expect(made.formalCrudTerminalPresentation).toBe(presentation);
    // The page no longer selects the run: its viewer names only the experiment.
    const viewer = { page: "experiments", projectId: "p1", ownerKeys: ["experiment:e1:primary"] };
    expect(feedbackStore.visible(viewer).filter((entry) => entry.formalCrudTerminalPresentation !== "suppress").length > 0).toBe(shown);
  });

  it.each([
    ["experiment.deleteExperiment.safe", "experiment", "实验 · 删除 · 成功"],
    ["planning.deleteTask", "task", "任务 · 删除 · 成功"],
    ["literature.deleteLiterature", "literature", "文献 · 删除 · 成功"],
    ["planning.deleteRouteNode", "routeNode", "路线 · 删除 · 成功"],
  ])("tells the clean delete of %s in its toast", (operation, type, text) => {
    pushWriteFeedback(entityWriteFeedback({ operation, primaryEntity: { type, id: "x1", relation: "deleted" } }), "page");
    expect(toastText(getCurrentToast()!, true)).toBe(text);
  });

  it("raises no toast for a clean update, nor for a delete the page tells in its own entry", () => {
    pushWriteFeedback(entityWriteFeedback({ operation: "planning.updateTask", primaryEntity: { type: "task", id: "t1", relation: "updated" } }), "tasks");
    // A review's delete names no entity the toast can be derived from; its page's entry says it.
    const made = pushWriteFeedback(normalizeWriteFeedback({ status: "success", operation: "review.softDelete", messages: [{ severity: "success", message: "复盘已移入回收站。" }] }), "reviews", "p1");
    expect([getCurrentToast(), made.formalCrudTerminalPresentation, made.summary]).toEqual([undefined, undefined, "复盘已移入回收站。"]);
  });

  describe("a write that goes through after its refusal", () => {
    const refused = (operation: string, page: string, owner?: { type: string; id: string }) =>
      pushWriteFeedback(errorFeedback({ operation, errors: ["数据库正忙，未保存任何内容；请稍后重试。"], affectedEntities: owner ? [{ ...owner, relation: "updated" }] : [] }), page, "p1");
    const stored = (operation: string, page: string, type: string, id: string, relation: "created" | "updated" | "deleted") =>
      pushWriteFeedback(entityWriteFeedback({ operation, primaryEntity: { type, id, relation }, messages: [{ severity: "success", message: "已保存。" }] }), page, "p1");
    it.each<[string, () => unknown, () => WriteFeedbackEntry, boolean, string]>([
      ["a create retried", () => refused("planning.createReviewWithTargets", "reviews"), () => stored("planning.createReviewWithTargets", "reviews", "review", "r1", "created"), true, "复盘 · 创建 · 成功"],
      ["an edit of the same record retried", () => refused("experiment.updateExperiment", "experiments", { type: "experiment", id: "e1" }),
        () => stored("experiment.updateExperiment", "experiments", "experiment", "e1", "updated"), true, "实验 · 修改 · 成功"],
      ["a delete of the same record retried", () => refused("planning.deleteTask", "tasks", { type: "task", id: "t1" }), () => stored("planning.deleteTask", "tasks", "task", "t1", "deleted"), true, "任务 · 删除 · 成功"],
      ["an edit of another record", () => refused("experiment.updateExperiment", "experiments", { type: "experiment", id: "e1" }),
        () => stored("experiment.updateExperiment", "experiments", "experiment", "e2", "updated"), false, "实验 · 修改 · 失败"],
      ["an edit whose refusal named no record", () => refused("experiment.updateExperiment", "experiments"), () => stored("experiment.updateExperiment", "experiments", "experiment", "e2", "updated"), false, "实验 · 修改 · 失败"],
      ["a create on another page", () => refused("planning.createTask", "routes"), () => stored("planning.createTask", "tasks", "task", "t3", "created"), false, "任务 · 创建 · 失败"],
    ])("%s: its refusal's entry and toast give way to its own answer only when it is the same write", (_name, refuse, store, retried, toast) => {
      refuse();
      expect(toastText(getCurrentToast()!, true)).toMatch(/失败$/);
      const made = store();
      const refusals = feedbackStore.all().filter((each) => each.severity === "error");
      expect([refusals.length, made.formalCrudTerminalPresentation, toastText(getCurrentToast()!, true)]).toEqual([retried ? 0 : 1, retried ? undefined : "suppress", toast]);
    });
  });

  it("raises no toast for a delete the user cancelled", () => {
    pushWriteFeedback(normalizeWriteFeedback({ status: "skipped", operation: "planning.deleteTask", skipped: ["user_cancelled"], messages: [{ severity: "info", message: "kept", code: "user_cancelled" }] }), "tasks");
    expect(getCurrentToast()).toBeUndefined();
  });

  it("pushes through a page's handle with its scope, and adapts results and errors", () => {
    const handle = createFeedbackHandle({ page: "tasks", projectId: "p1" });
    expect(handle.consumeWriteResult(false, { operation: "planning.reopenTask" }).status).toBe("skipped");
    expect(handle.consumeWriteError(new Error("down"), { operation: "planning.queryTasks" }).errors).toEqual(["down"]);
    expect(handle.entries().map((e) => [e.operation, e.scope])).toEqual([
      ["planning.queryTasks", { classification: "action-local", page: "tasks", projectId: "p1" }],
      ["planning.reopenTask", { classification: "action-local", page: "tasks", projectId: "p1" }],
    ]);
    handle.clearFeedback();
    expect(handle.entries()).toEqual([]);
  });
});

describe("page messages, refresh events and reloads", () => {
  it.each<[string, Partial<RefreshEvent>, string | undefined]>([
    ["a clean success", { writeFeedbackStatus: "success" }, undefined],
    ["a partial write", { writeFeedbackStatus: "partial" }, "partial"],
    ["an event with errors", { errors: ["disk full"] }, "error"],
    ["a skipped item", { skipped: ["t1"] }, "skipped"],
    ["a reason on a non-success", { reason: "stale", writeFeedbackStatus: "skipped" }, "skipped"],
    ["a reason on a success", { reason: "stale", writeFeedbackStatus: "success" }, undefined],
  ])("%s gives %s", (label, change, severity) => {
    expect(pushRefreshEventFeedback(event(`e-${label}`, change), "tasks")?.severity).toBe(severity);
  });

  it("uses each refresh event once, under its own id", () => {
    expect(pushRefreshEventFeedback(event("once", { errors: ["x"] }), "tasks")?.id).toBe("refreshEvent:once");
    expect(pushRefreshEventFeedback(event("once", { errors: ["x"] }), "tasks")).toBeUndefined();
  });

  it("raises the failure toast for a page error of a formal operation and keeps it", () => {
    const made = pushPageFeedback({ severity: "error", title: "Action failed", operation: "planning.createTask" }, "tasks");
    expect(made.formalCrudTerminalPresentation).toBe("guidance-only");
    expect(getCurrentToast()).toMatchObject({ objectType: "task", action: "create", result: "failure" });
    pushPageFeedback({ severity: "error", title: "Action failed", operation: "planning.createProject" }, "tasks");
    expect(getCurrentToast()?.objectType).toBe("task");
  });

  it.each<[string, "success" | "info" | "error", string[], string | undefined]>([
    ["experiment.manuscript.switch", "success", [], "suppress"],
    ["experiment.manuscript.switch", "info", [], undefined],
    ["literature.manuscript.switch", "info", [], "suppress"],
    ["review.manuscript.openCurrent", "success", ["opened"], "suppress"],
    ["experiment.manuscript.switchPreflight", "error", [], undefined],
    ["planning.updateTask", "success", [], "suppress"],
    ["planning.updateTask", "success", ["note"], undefined],
    ["researcherProfile.update", "success", [], undefined],
    ["output.lifecycle.softDelete", "success", [], undefined],
  ])("a page message %s (%s, details %j) is stored as %s", (operation, severity, details, presentation) => {
    expect(pushPageFeedback({ severity, title: "t", operation, details }, "experiments").formalCrudTerminalPresentation).toBe(presentation);
  });

  it("records a failed reload as a warning naming the page", () => {
    const made = pushReloadErrorFeedback(new Error("gone"), event("r", { reason: "why", affectedEntities: [{ type: "task", id: "t1" }] }), "tasks");
    expect(made).toMatchObject({ severity: "warning", title: "Page refresh did not complete", summary: "gone", reason: "page:tasks", details: ["why", "task.changed"], affectedEntities: ["task:t1"] });
  });
});

describe("toast feed over refresh events", () => {
  let release: () => void = () => {};
  afterEach(() => release());

  it.each<[string, Partial<RefreshEvent>, object | undefined]>([
    ["a clean formal success", { operation: "planning.updateTask", writeFeedbackStatus: "success", affectedEntities: [{ type: "task", id: "t", relation: "updated" }] }, undefined],
    ["a success with warnings", { operation: "planning.updateTask", writeFeedbackStatus: "success", warnings: ["w"], affectedEntities: [{ type: "task", id: "t", relation: "updated" }] },
      { objectType: "task", action: "update", result: "success" }],
    ["a partial write", { operation: "planning.deleteRouteNode", writeFeedbackStatus: "partial" }, { objectType: "route", action: "delete", result: "failure" }],
    ["a failed lifecycle delete of one output", { operation: "output.lifecycle.softDelete", writeFeedbackStatus: "error", affectedEntities: [{ type: "output", id: "o" }] },
      { objectType: "researchOutput", action: "delete", result: "failure" }],
    ["a write that is no formal operation", { operation: "planning.createTaskCheckpoint", writeFeedbackStatus: "error" }, undefined],
    ["an event from another source", { operation: "planning.createTask", writeFeedbackStatus: "error", source: "manual" }, undefined],
  ])("%s", (_label, change, toast) => {
    release = retainToastFeed();
    publishRefreshEvent(event("feed", change));
    expect(getCurrentToast()).toEqual(toast === undefined ? undefined : expect.objectContaining(toast));
  });

  it("listens only while someone holds it", () => {
    const first = retainToastFeed();
    const second = retainToastFeed();
    first();
    first();
    publishRefreshEvent(event("held", { operation: "planning.createTask", writeFeedbackStatus: "error" }));
    expect(getCurrentToast()?.objectType).toBe("task");
    clearToast();
    second();
    publishRefreshEvent(event("released", { operation: "planning.createTask", writeFeedbackStatus: "error" }));
    expect(getCurrentToast()).toBeUndefined();
  });
});
