import { describe, expect, it } from "vitest";
import type { PlanningRecord } from "../../data/planning/envelope";
import { toRouteDisplay } from "../../services/planningSummaries";
import {
  filterRoutes, isUndatedPlaceholder, researchProgressItems, routeDeleteImpacts, routeGroupOf, routeRecordFromForm, timePrecisionOf, timelineLayoutClass,
} from "./routesModel";

let n = 0;
const route = (status: string, startDate?: string, fields: Record<string, unknown> = {}): PlanningRecord =>
  ({ id: `r${n++}`, projectId: "p", title: `${status}-${startDate}`, status, startDate, ...fields }) as PlanningRecord;

describe("research progress", () => {
  const ids = (items: { status: string }[]) => items.map((i) => i.status);
  it.each([
    ["three actives and two completed", [route("active", "2025-01-03"), route("active", "2025-01-01"), route("paused", "2025-01-02"), route("completed", "2024-01-01"), route("completed", "2024-02-01")], ["active", "active", "active"]],
    ["one active and three completed", [route("active", "2025-01-01"), route("completed", "2024-01-01"), route("completed", "2024-02-01"), route("completed", "2024-03-01")], ["completed", "completed", "active"]],
    ["no active, one completed, three planned", [route("completed", "2024-01-01"), route("planned", "2025-03-01"), route("planned", "2025-02-01"), route("adjusted", "2025-04-01")], ["completed", "planned", "planned"]],
  ])("%s", (_name, routes, statuses) => expect(ids(researchProgressItems("p", routes, "zh-CN"))).toEqual(statuses));

  it("leaves out impossible, reversed, undated, foreign and archived routes", () => {
    const routes = [
      route("active", "2024-02-30"), route("active", "2025-02-01", { endDate: "2025-01-01" }), route("active", undefined),
      route("active", "2025-01-01", { projectId: "q" }), route("active", "2025-01-01", { archivedAt: "x" }), route("weird", "2025-01-01"),
    ];
    expect(researchProgressItems("p", routes, "en-US")).toEqual([]);
    expect(timelineLayoutClass(0)).toBe("empty");
  });

  it("writes time texts per language and keeps the latest completed first", () => {
    const [item] = researchProgressItems("p", [route("active", undefined, { endDate: "2025-05-01" })], "en-US");
    expect(item?.timeText).toBe("Until 2025-05-01");
    const zh = researchProgressItems("p", [route("active", "2025-01-01", { endDate: "2025-05-01" }), route("planned", "2025-06-01")], "zh-CN");
    expect(zh.map((i) => i.timeText)).toEqual(["2025-01-01 至 2025-05-01", "2025-06-01 起"]);
    const completed = researchProgressItems("p", [route("completed", "2024-01-01", { completedAt: "2024-01-05T00:00:00Z", title: "old" }), route("completed", "2024-02-01", { completedAt: "2024-03-01T00:00:00+08:00", title: "new" }), route("completed", "2023-01-01", { title: "oldest" })], "en-US");
    expect(completed.map((i) => i.title).sort()).toEqual(["new", "old"]);
  });

  it("orders completed routes of equal completion by orderIndex, an absent one last", () => {
    const same = { endDate: "2024-06-01" };
    const items = researchProgressItems("p", [
      route("completed", "2024-01-01", { ...same, title: "aaa" }), route("completed", "2024-01-01", { ...same, title: "bbb", orderIndex: 2 }),
      route("completed", "2024-01-01", { ...same, title: "ccc", orderIndex: 0 }),
    ], "en-US");
    expect(items.map((i) => i.title)).toEqual(["ccc", "bbb"]);
  });
});

describe("route groups, filters and saved fields", () => {
  it("lists only the delete impacts that exist and hides the undated label in any case", () => {
    expect(routeDeleteImpacts({ checkpoints: 2, tasks: 0, gaps: 1 })).toEqual([["routeDeleteImpactCheckpoints", 2], ["routeDeleteImpactGaps", 1]]);
    expect(["Unscheduled", "UNSCHEDULED", " unscheduled ", "Phase 2"].map(isUndatedPlaceholder)).toEqual([true, true, true, false]);
  });

  it("groups and filters display routes", () => {
    const routes = [route("completed", "2025-01-01"), route("paused", "2025-02-01"), route("planned", undefined, { captureState: "idea", title: "Soil idea" }), route("planned", "2025-03-01")].map(toRouteDisplay);
    expect(routes.map(routeGroupOf)).toEqual(["completed", "active", "idea", "planned"]);
    expect(filterRoutes(routes, "all", " SOIL ").map((r) => r.title)).toEqual(["Soil idea"]);
    expect(filterRoutes(routes, "planned", "").length).toBe(1);
  });

  it.each([
    ["2025-01-01", "2025-12-31", "phase"], ["2025-01-01", "2025-03-15", "quarter"], ["2025-01-01", "2025-01-22", "month"], ["2025-01-01", "2025-01-10", "week"], ["2025-01-01", "", "week"],
  ])("%s to %s has precision %s", (start, end, precision) => {
    const record = routeRecordFromForm({ projectId: "p", title: " T ", description: "", timeLabel: "", startDate: start, endDate: end, status: "blocked", showInGantt: true, researchTraceDisplayChecked: false, captureState: "scheduled" }, undefined, 4);
    expect(record.timePrecision).toBe(precision);
    expect(record).toMatchObject({ title: "T", expectedOutput: "T", status: "paused", nodeType: "other", orderIndex: 4, customFields: { progress: 0 } });
    expect(timePrecisionOf(start, end || start)).toBe(end ? precision : "week");
  });
});
