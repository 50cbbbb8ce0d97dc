import { describe, expect, it } from "vitest";
import type { PlanningRecord } from "../data/planning/envelope";
import { isoWeekKey, parseIsoDateTime } from "./planningDates";
import {
  computeTimeLabel, currentCheckpoint, getRoutinePeriodBounds, getRoutinePeriodKey, projectDisplayStatus, projectOverviewSummary, projectRoutineSummary,
  routeCheckpointProgressSummary, routeDisplayStatus, routineCurrentPeriodSummary, taskCheckpointProgressSummary, taskDisplayStatus, toRouteDisplay, toTaskDisplay,
} from "./planningSummaries";

const rec = (fields: Record<string, unknown>): PlanningRecord => ({ id: "x", ...fields }) as PlanningRecord;

describe("display statuses", () => {
  it.each([
    [projectDisplayStatus, "active", "in_progress"], [projectDisplayStatus, "paused", "blocked"], [projectDisplayStatus, "archived", "archived"],
    [projectDisplayStatus, "planning", "planned"], [projectDisplayStatus, "weird", "planned"],
    [routeDisplayStatus, "adjusted", "blocked"], [routeDisplayStatus, "completed", "completed"], [routeDisplayStatus, undefined, "planned"],
    [taskDisplayStatus, "doing", "in_progress"], [taskDisplayStatus, "done", "completed"], [taskDisplayStatus, "delayed", "blocked"],
    [taskDisplayStatus, "cancelled", "archived"], [taskDisplayStatus, "todo", "planned"],
  ] as const)("%o(%s) is %s", (fn, stored, shown) => expect(fn(stored)).toBe(shown));

  it("maps task types and route progress", () => {
    expect(toTaskDisplay(rec({ taskType: "meeting" })).taskType).toBe("analysis");
    expect(toTaskDisplay(rec({ taskType: "idea" })).taskType).toBe("idea");
    expect(toRouteDisplay(rec({ status: "completed" })).progress).toBe(100);
    expect(toRouteDisplay(rec({ status: "completed", customFields: { progress: 40 } })).progress).toBe(40);
    expect(toRouteDisplay(rec({ timePrecision: "phase" })).timeScale).toBe("quarter");
  });
});

describe("time labels", () => {
  it.each([
    ["", "", undefined, "Unscheduled"],
    ["", "2025-03-31", undefined, "2025-03-31"],
    ["2025-01-01", "2025-03-31", undefined, "2025-01-01 - 2025-03-31"],
    ["2025-01-01", "2025-01-01", undefined, "2025-01-01"],
    ["2025-01-01", "2025-03-31", "Phase 2", "Phase 2"],
  ])("%s/%s/%s → %s", (start, end, stored, label) => expect(computeTimeLabel(start, end, stored)).toBe(label));
});

describe("checkpoint progress", () => {
  const four = [rec({ status: "abandoned" }), rec({ status: "completed" }), rec({ status: "completed" }), rec({ status: "planned" })];
  it("rounds the route rate to a percentage and keeps the task rate as a fraction", () => {
    expect(routeCheckpointProgressSummary("r", four).completionRate).toBe(67);
    expect(taskCheckpointProgressSummary("t", four).completionRate).toBeCloseTo(2 / 3, 10);
    expect(routeCheckpointProgressSummary("r", [rec({ status: "abandoned" })]).completionRate).toBe(0);
  });
  it("chooses the current checkpoint by text sort key, then recency", () => {
    const a2 = rec({ id: "a2", status: "active", orderIndex: 2 });
    const a10 = rec({ id: "a10", status: "active", orderIndex: 10 });
    expect(currentCheckpoint([a10, a2])?.id).toBe("a10");
    const planned = [rec({ id: "p1", status: "planned", updatedAt: "2025-01-01" }), rec({ id: "p2", status: "planned", updatedAt: "2025-02-01" })];
    expect(currentCheckpoint([...planned, rec({ id: "b", status: "blocked" })])?.id).toBe("b");
    expect(currentCheckpoint(planned)?.id).toBe("p2");
    const feedback = routeCheckpointProgressSummary("r", [rec({ id: "f1", feedback: "ok", updatedAt: "1" }), rec({ id: "f2", feedback: "  ", updatedAt: "2" })]);
    expect(feedback.latestFeedback?.id).toBe("f1");
  });
});

describe("routine periods", () => {
  it.each([
    ["2021-01-03", "weekly", "2020-W53"], ["2021-01-04", "weekly", "2021-W01"], ["2024-12-30", "weekly", "2025-W01"],
    ["2024-02-29", "monthly", "2024-02"], ["2024-02-29", "daily", "2024-02-29"],
  ])("%s %s → %s", (day, frequency, key) => expect(getRoutinePeriodKey(day, frequency)).toBe(key));

  it("gives Monday-to-Sunday and month bounds, and refuses unreadable dates", () => {
    expect(getRoutinePeriodBounds("2024-12-30", "weekly")).toEqual({ periodStart: "2024-12-30", periodEnd: "2025-01-05" });
    expect(getRoutinePeriodBounds("2024-02-10", "monthly")).toEqual({ periodStart: "2024-02-01", periodEnd: "2024-02-29" });
    expect(() => getRoutinePeriodKey("2024-02-30", "daily")).toThrow("Invalid routine period date: 2024-02-30.");
    expect(() => getRoutinePeriodKey("March 3", "daily")).toThrow("Invalid routine period date: March 3.");
    expect(isoWeekKey("2026-12-31")).toBe("2026-W53");
  });

  it("counts check-ins of the period with at least one each", () => {
    const routine = rec({ id: "r1", frequency: "daily", targetType: "count", targetCount: 3 });
    const checkIns = [rec({ routineId: "r1", periodKey: "2025-05-05", count: 2 }), rec({ routineId: "r1", periodKey: "2025-05-05", count: 0 }), rec({ routineId: "r1", periodKey: "2025-05-04", count: 9 })];
    const summary = routineCurrentPeriodSummary(routine, checkIns, "2025-05-05");
    expect([summary.totalCount, summary.checkInCount, summary.isCompleted, summary.completionRate]).toEqual([3, 2, true, 1]);
    const described = routineCurrentPeriodSummary(rec({ id: "r1", targetType: "description" }), [], "2025-05-05");
    expect([described.completionRate, described.isCompleted]).toEqual([0, false]);
  });

  it("keeps active project and global routines whose dates enclose the day", () => {
    const routines = [
      rec({ id: "own", projectId: "p1" }), rec({ id: "global" }), rec({ id: "other", projectId: "p2" }), rec({ id: "off", projectId: "p1", isActive: false }),
      rec({ id: "ended", endDate: "2025-05-04T00:00:00.000Z" }), rec({ id: "later", startDate: "2025-05-06" }),
    ];
    expect(projectRoutineSummary("p1", routines, [], "2025-05-05").summaries.map((s) => s.routineId)).toEqual(["own", "global"]);
  });
});

describe("project overview summary", () => {
  it("falls back with the failure's text and still counts progress", () => {
    const routes = [toRouteDisplay(rec({ status: "active" }))];
    const summary = projectOverviewSummary("p", routes, [], { error: new Error("boom") }, "now");
    expect(summary.progress.routeActive).toBe(1);
    expect(summary.researchContext).toMatchObject({ warnings: ["boom"], warningCount: 1, partial: true, aiReady: false, routeCount: 0, taskCount: 0 });
    expect(projectOverviewSummary("p", [], [], undefined, "now").researchContext.warnings).toEqual(["Project research context is unavailable."]);
  });
});

describe("strict ISO date-time", () => {
  it.each([
    ["2025-01-01T10:00:00Z", Date.UTC(2025, 0, 1, 10)], ["2025-01-01T10:00:00+02:00", Date.UTC(2025, 0, 1, 8)],
    ["2025-02-30T10:00:00Z", undefined], ["2025-01-01 10:00", undefined], ["Jan 1 2025", undefined],
  ])("%s", (input, ms) => expect(parseIsoDateTime(input)).toBe(ms));
});
