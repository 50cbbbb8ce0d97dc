import { describe, expect, it } from "vitest";
import type { PlanningRecord } from "../../data/planning/envelope";
import { toTaskDisplay } from "../../services/planningSummaries";
import { captureStateOfDates, filterTasks, isDueSoon, isOverdue, isValidTargetCount, taskCounts, taskGroupOf, taskSaveOperation, timeRangeBounds } from "./tasksModel";

const task = (fields: Record<string, unknown>) => toTaskDisplay({ id: String(fields.title ?? "t"), projectId: "p", title: "t", status: "todo", ...fields } as PlanningRecord);
const today = "2025-05-11"; // a Sunday

describe("task save operation", () => {
  it.each([
    ["done", "doing", "planning.reopenTask"], ["todo", "delayed", "planning.postponeTask"], ["done", "cancelled", "planning.updateTask"],
    ["doing", "done", "planning.completeTask"], ["delayed", "delayed", "planning.updateTask"], [undefined, "done", "planning.createTask"],
  ] as const)("%s → %s is %s", (stored, next, operation) => expect(taskSaveOperation(stored, next)).toBe(operation));

  it("derives the capture state and checks routine target counts", () => {
    expect([captureStateOfDates("", ""), captureStateOfDates("", "2025-01-01")]).toEqual(["unscheduled", "scheduled"]);
    expect(["1", "3", "1.5", "0", " ", "-2"].map(isValidTargetCount)).toEqual([true, true, false, false, false, false]);
  });
});

describe("task time ranges and counts", () => {
  it("covers Monday to Sunday for this week on a Sunday, and month and rolling windows", () => {
    expect(timeRangeBounds("this_week", today)).toEqual({ from: "2025-05-05", to: "2025-05-11" });
    expect(timeRangeBounds("this_month", "2024-02-10")).toEqual({ from: "2024-02-01", to: "2024-02-29" });
    expect(timeRangeBounds("last_7_days", today)).toEqual({ from: "2025-05-05", to: today });
  });

  it.each([
    [{ dueDate: "2025-05-12" }, true, false], [{ dueDate: "2025-05-19" }, false, false], [{ dueDate: "2025-05-18" }, true, false],
    [{ dueDate: "2025-05-12", status: "done" }, false, false], [{ dueDate: "2025-05-10" }, false, true], [{ dueDate: "2025-05-10", status: "cancelled" }, false, false],
  ])("%o due soon %s, overdue %s", (fields, soon, overdue) => {
    expect(isDueSoon(task(fields), today)).toBe(soon);
    expect(isOverdue(task(fields), today)).toBe(overdue);
  });

  it("groups, counts and filters by route, range, priority and keyword", () => {
    const tasks = [
      task({ title: "a", status: "done", dueDate: "2025-05-06" }), task({ title: "b", status: "delayed", routeNodeId: "r1" }),
      task({ title: "c", taskType: "idea", scheduledDate: "2025-05-07", priority: "high" }), task({ title: "d", status: "blocked", acceptanceCriteria: "Soil" }),
    ];
    expect(tasks.map(taskGroupOf)).toEqual(["completed", "in_progress", "idea", "in_progress"]);
    expect(taskCounts(tasks, today)).toMatchObject({ total: 4, active: 2, idea: 1, blocked: 1, completed: 1, planned: 0 });
    const all = { routeNodeId: "all", timeRange: "all" as const, priority: "all", keyword: "" };
    expect(filterTasks(tasks, "p", { ...all, timeRange: "this_week" }, today).map((t) => t.title)).toEqual(["a", "c"]);
    expect(filterTasks(tasks, "p", { ...all, routeNodeId: "r1" }, today).map((t) => t.title)).toEqual(["b"]);
    expect(filterTasks(tasks, "p", { ...all, priority: "high" }, today).map((t) => t.title)).toEqual(["c"]);
    expect(filterTasks(tasks, "p", { ...all, keyword: " soil" }, today).map((t) => t.title)).toEqual(["d"]);
  });
});
