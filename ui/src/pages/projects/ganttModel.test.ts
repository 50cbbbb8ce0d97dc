import { describe, expect, it } from "vitest";
import type { PlanningRecord } from "../../data/planning/envelope";
import { buildProjectRouteGantt, ganttBar, ganttTicks, initialGanttScroll, initialGanttVerticalScroll, todayPosition } from "./ganttModel";

const route = (id: string, fields: Record<string, unknown>): PlanningRecord => ({ id, projectId: "p", title: id, status: "planned", ...fields }) as PlanningRecord;
const project = { id: "p", title: "P" } as PlanningRecord;

describe("gantt model", () => {
  it("sorts, hides and warns as the rules say", () => {
    const model = buildProjectRouteGantt("p", project, [
      route("late-end", { startDate: "2025-01-01", endDate: "2025-03-01", orderIndex: 0 }),
      route("early-end", { startDate: "2025-01-01", endDate: "2025-02-01", orderIndex: 5 }),
      route("same-end-order1", { startDate: "2025-01-01", endDate: "2025-03-01", orderIndex: 1 }),
      route("paused", { status: "paused", endDate: "2025-01-01" }),
      route("off", { startDate: "2025-01-01", showInGantt: false }),
      route("idea", { captureState: "idea" }),
      route("nodate", {}),
      route("bad", { startDate: "2025-05-01", endDate: "2025-04-01" }),
      route("archived", { status: "archived", startDate: "2025-01-01" }),
      route("other", { projectId: "q", startDate: "2025-01-01" }),
    ]);
    expect(model.visibleItems.map((i) => i.routeId)).toEqual(["early-end", "late-end", "same-end-order1", "paused"]);
    expect(model.hiddenSummary).toEqual({ hiddenByDisplaySwitch: 1, hiddenIdeaWithoutDate: 1, hiddenNoDate: 1, hiddenInvalidDateRange: 1 });
    expect(model.warnings.map((w) => w.code)).toEqual(["unknownStatus", "invalidDateRange"]);
    expect(model.visibleItems[3]).toMatchObject({ status: "active", displayMode: "fadeLeft", timeLabel: "截至 2025-01-01" });
    expect(model.defaultVerticalAnchorRouteId).toBe("paused");
    expect([model.rangeStart, model.rangeEnd]).toEqual(["2025-01-01", "2025-03-01"]);
  });

  it("reports a missing project and an empty model without range", () => {
    const model = buildProjectRouteGantt("p", undefined, [route("n", {})]);
    expect(model.warnings).toEqual([{ code: "missingProject", message: "Project was not found: p." }]);
    expect(model.rangeStart).toBeUndefined();
    expect(model.timeTicks).toEqual([]);
  });
});

describe("gantt ticks", () => {
  it.each([
    ["2025-01-01", "2025-01-05", "day", ["01-01", "01-02", "01-03", "01-04", "01-05"]],
    ["2025-01-01", "2025-02-15", "week", ["01-06", "01-13", "01-20", "01-27", "02-03", "02-10"]],
    ["2025-01-15", "2025-05-01", "month", ["2025-02", "2025-03", "2025-04", "2025-05"]],
    ["2025-01-01", "2026-12-31", "quarter", ["2025 Q1", "2025 Q2", "2025 Q3", "2025 Q4", "2026 Q1", "2026 Q2", "2026 Q3", "2026 Q4"]],
    ["2020-06-01", "2025-01-01", "year", ["2021", "2022", "2023", "2024", "2025"]],
    ["2025-01-03", "2025-01-03", "day", ["01-03"]],
  ])("%s to %s uses %s ticks", (start, end, granularity, labels) => {
    const ticks = ganttTicks(start, end);
    expect(ticks.every((t) => t.granularity === granularity)).toBe(true);
    expect(ticks.map((t) => t.label)).toEqual(labels);
  });

  it("labels full dates across years, thins to 12 and refuses reversed ranges", () => {
    const ticks = ganttTicks("2024-12-20", "2025-02-10");
    expect(ticks[0]).toMatchObject({ granularity: "week", date: "2024-12-23", label: "2024-12-23", id: "gantt-tick:week:2024-12-23" });
    expect(ticks[ticks.length - 1]?.date).toBe("2025-02-10");
    // A span of more than two months is labelled by month, even across years.
    expect(ganttTicks("2024-11-20", "2025-02-10").map((t) => t.label)).toEqual(["2024-12", "2025-01", "2025-02"]);
    expect(ganttTicks("2025-01-01", "2025-01-13").length).toBe(12);
    expect(ganttTicks("2025-02-01", "2025-01-01")).toEqual([]);
    // A week range with no Monday before its end still shows the start.
    expect(ganttTicks("2025-01-07", "2025-01-21").map((t) => t.date)).toEqual(["2025-01-13", "2025-01-20"]);
  });
});

describe("gantt bars and today", () => {
  const item = (startDate?: string, endDate?: string) => {
    const model = buildProjectRouteGantt("p", project, [route("r", { startDate, endDate })]);
    return model.visibleItems[0]!;
  };
  it.each([
    [item("2025-01-01", "2025-01-02"), { left: 0, width: 6, text: "2025-01-01...2025-01-02" }],
    [item(undefined, "2025-01-02"), { left: 0, width: 8, text: "...2025-01-02" }],
    [item("2025-12-31", undefined), { left: 100, width: 8, text: "2025-12-31..." }],
    [item("2025-01-01", "2025-12-31"), { left: 0, width: 100 }],
  ])("bar %#", (it_, expected) => expect(ganttBar(it_, "2025-01-01", "2025-12-31")).toMatchObject(expected));

  it("places today and the first scroll", () => {
    expect(todayPosition("2024-12-31", "2025-01-01", "2025-01-11")).toEqual({ state: "beforeRange" });
    expect(todayPosition("2025-01-06", "2025-01-01", "2025-01-11")).toEqual({ state: "inRange", position: 0.5 });
    expect(todayPosition("bad", "2025-01-01", "2025-01-11")).toEqual({ state: "unavailable" });
    expect(initialGanttScroll({ state: "inRange", position: 0.5 }, 4000, 1000)).toBe(1500);
    expect(initialGanttScroll({ state: "inRange", position: 0.01 }, 4000, 1000)).toBe(0);
    expect(initialGanttScroll({ state: "afterRange" }, 4000, 1000)).toBe(3000);
    // Vertically: the anchor row below the 32 px header with 8 px to spare, within the scrollable span.
    expect(initialGanttVerticalScroll(32 + 36 * 5, 32, 400)).toBe(172);
    expect(initialGanttVerticalScroll(32, 32, 400)).toBe(0);
    expect(initialGanttVerticalScroll(32 + 36 * 20, 32, 300)).toBe(300);
  });
});
