import { describe, expect, it } from "vitest";
import {
  changeReviewProject, changeReviewType, checkReviewForm, chooseSelectedReview, deleteFailureClass, filterPicker, filterReviewList, formFromReview, newReviewForm,
  reviewDisplayTitle, reviewInRange, reviewRecordOfForm, saveFailureText, selectionAfterLoad, tagOptions, tickPlanningTarget, timeFilterMatches, DEFAULT_PICKER_FILTER,
  type ReviewForm, type SaveContext, type SelectionField,
} from "./reviewsModel";

// A Sunday: this week runs from Monday 2026-03-09.
const TODAY = "2026-03-15";

describe("review list", () => {
  it.each([
    ["this_week from Monday", { periodStart: "2026-03-09", periodEnd: "2026-03-09" }, "this_week", true],
    ["this_week excludes the Sunday before", { periodEnd: "2026-03-08", periodStart: "2026-03-01" }, "this_week", false],
    ["a span overlapping the range", { periodStart: "2026-02-01", periodEnd: "2026-03-10" }, "this_week", true],
    ["last_30_days starts 29 days back", { periodStart: "2026-02-14", periodEnd: "2026-02-14" }, "last_30_days", true],
    ["last_30_days not 30 days back", { periodStart: "2026-02-13", periodEnd: "2026-02-13" }, "last_30_days", false],
    ["last quarter is hidden by this_quarter", { periodStart: "2025-12-01", periodEnd: "2025-12-31" }, "this_quarter", false],
    ["but shown by all", { periodStart: "2025-12-01", periodEnd: "2025-12-31" }, "all", true],
    ["no period falls back to updatedAt", { updatedAt: "2026-03-02T10:00:00.000Z" }, "this_month", true],
    ["an unreadable date never matches", { periodEnd: "March 2026" }, "this_month", false],
  ] as const)("%s", (_name, review, range, expected) => {
    expect(reviewInRange(review, range, TODAY)).toBe(expected);
  });

  it("lists the project's reviews of the type, newest date key first", () => {
    const entries = [
      { id: "a", projectId: "p1", reviewType: "stage", periodEnd: "2026-01-10" },
      { id: "b", projectId: "p1", reviewType: "stage", updatedAt: "2026-02-01T00:00:00.000Z" },
      { id: "c", projectId: "p2", reviewType: "stage", periodEnd: "2026-03-01" },
      { id: "d", projectId: "p1", reviewType: "periodic", periodEnd: "2026-03-01" },
      { id: "e", projectId: "p1", reviewType: "stage", periodStart: "2026-02-20" },
    ];
    expect(filterReviewList(entries, { projectId: "p1", reviewType: "stage", timeRange: "all" }, TODAY).map((e) => e.id)).toEqual(["e", "b", "a"]);
  });

  it.each([
    ["the trimmed title", { title: "  Q1 ", periodLabel: "L" }, "Q1"],
    ["the period label", { title: " ", periodLabel: "Week 3" }, "Week 3"],
    ["the first sentence of the first filled section", { outlineSections: [{ key: "a", content: " " }, { key: "b", content: "Done two runs. Then more" }] }, "Done two runs."],
    ["a Chinese sentence", { outlineSections: [{ key: "a", content: "完成实验。下一步" }] }, "完成实验。"],
    ["a line break ends the sentence", { outlineSections: [{ key: "a", content: "line one\nline two" }] }, "line one"],
    ["the id", { id: "r9" }, "r9"],
    ["nothing", {}, undefined],
  ] as const)("display title: %s", (_name, review, title) => {
    expect(reviewDisplayTitle(review)).toBe(title);
  });

  it("keeps a listed selection, else picks the first review with a structured state", () => {
    const list = [{ id: "a", structuredStateStatus: "not_provisioned" }, { id: "b", structuredStateStatus: "available" }];
    expect(chooseSelectedReview(list, "a")).toBe("a");
    expect(chooseSelectedReview(list, "gone")).toBe("b");
    expect(chooseSelectedReview([list[0]!], undefined)).toBeUndefined();
  });

  it("tells the selection a load will make only when it changes", () => {
    const entries = [
      { id: "old", projectId: "p1", reviewType: "stage", periodEnd: "2026-03-01", structuredStateStatus: "available" },
      { id: "new", projectId: "p1", reviewType: "periodic", periodEnd: "2026-03-10", structuredStateStatus: "available" },
      { id: "other", projectId: "p2", reviewType: "stage", periodEnd: "2026-03-12", structuredStateStatus: "available" },
    ];
    const all = { projectId: "p1", reviewType: "all", timeRange: "all" } as const;
    expect(selectionAfterLoad(entries, all, TODAY, undefined)).toBe("new");
    expect(selectionAfterLoad(entries, { ...all, reviewType: "stage" }, TODAY, "new")).toBe("old");
    expect(selectionAfterLoad(entries, all, TODAY, "old")).toBeUndefined();
    expect(selectionAfterLoad(entries, all, TODAY, "other")).toBe("new");
  });
});

const options = {
  routes: [{ id: "r1", projectId: "p1" }, { id: "r2", projectId: "p2" }],
  tasks: [{ id: "t1", projectId: "p1", routeNodeId: "r1" }, { id: "t2", projectId: "p2", routeNodeId: "r2" }],
};

describe("review form", () => {
  it("fills from a review: dates cut, missing targets left out, ids trimmed once", () => {
    const form = formFromReview(
      { title: "T", projectId: "p1", reviewType: "periodic", periodStart: "2026-03-01T00:00:00.000Z", periodEnd: "2026-03-07", outlineSections: [{ key: "period_summary", content: "x" }] },
      [{ targetType: "experiment", targetId: " e1 " }, { targetType: "experiment", targetId: "e1" }, { targetType: "literature", targetId: "l1", missing: true }],
    );
    expect(form).toMatchObject({ periodStart: "2026-03-01", periodEnd: "2026-03-07", experimentIds: ["e1"], literatureIds: [], researchTraceDisplayChecked: false });
    expect(form.outlineSections[0]).toEqual({ key: "period_summary", content: "x" });
  });

  it("a type change keeps shared keys only and resets the trace box", () => {
    const stage = { ...newReviewForm("p1"), researchTraceDisplayChecked: false };
    stage.outlineSections = stage.outlineSections.map((s) => ({ ...s, content: s.key }));
    const periodic = changeReviewType(stage, "periodic");
    expect(periodic.outlineSections.find((s) => s.key === "major_problems")?.content).toBe("major_problems");
    expect(periodic.outlineSections.find((s) => s.key === "period_summary")?.content).toBe("");
    expect(periodic.researchTraceDisplayChecked).toBe(false);
    expect(changeReviewType(periodic, "stage").researchTraceDisplayChecked).toBe(true);
  });

  it("a project change clears experiments, runs and literature and keeps that project's routes", () => {
    const form: ReviewForm = { ...newReviewForm("p1"), routeNodeIds: ["r1"], experimentIds: ["e1"], experimentRunIds: ["x"], literatureIds: ["l1"] };
    expect(changeReviewProject(form, "p2", options)).toMatchObject({ projectId: "p2", routeNodeIds: [], experimentIds: [], experimentRunIds: [], literatureIds: [] });
  });

  it("ticking a task of another project moves the form and drops the other project's routes", () => {
    const form: ReviewForm = { ...newReviewForm("p1"), routeNodeIds: ["r1"], experimentIds: ["e1"] };
    expect(tickPlanningTarget(form, "taskIds", options.tasks[1]!, true, options)).toMatchObject({ projectId: "p2", routeNodeIds: [], taskIds: ["t2"], experimentIds: [] });
    expect(tickPlanningTarget(form, "routeNodeIds", options.routes[0]!, false, options).routeNodeIds).toEqual([]);
  });
});

describe("pickers", () => {
  it.each([
    ["all matches anything", "", "", "all", true],
    ["unscheduled only without dates", "", "", "unscheduled", true],
    ["unscheduled refuses dated", "2026-03-01", "", "unscheduled", false],
    ["a span into this month", "2026-02-01", "2026-03-01", "this_month", true],
    ["last month is not this month", "2026-02-01", "2026-02-28", "this_month", false],
    ["this quarter from January", "2026-01-05", "", "this_quarter", true],
    ["undated is not this quarter", "", "", "this_quarter", false],
  ] as const)("time: %s", (_name, start, end, time, expected) => {
    expect(timeFilterMatches(start, end, time, TODAY)).toBe(expected);
  });

  it("filters literature by keyword over authors and doi, importance unset and selected-only", () => {
    const items = [
      { id: "a", title: "Graphene", authors: [{ name: "Li Wei" }], doi: "10.1/x", importance: "core" },
      { id: "b", title: "Other", authors: ["Smith"], importance: "" },
    ];
    const run = (over: Partial<typeof DEFAULT_PICKER_FILTER>, selected: string[] = []) =>
      filterPicker("literature", items, { ...DEFAULT_PICKER_FILTER, ...over }, selected, TODAY).map((i) => i.id);
    expect(run({ keyword: " li wei " })).toEqual(["a"]);
    expect(run({ keyword: "10.1/X" })).toEqual(["a"]);
    expect(run({ importance: "unset" })).toEqual(["b"]);
    expect(run({ selectedOnly: true }, ["b"])).toEqual(["b"]);
  });

  it("filters experiments by tag ignoring case and unrated; offers each tag once", () => {
    const items = [{ id: "a", tags: ["Laser"], rating: "good" }, { id: "b", tags: ["laser", "Zinc"] }];
    expect(filterPicker("experiments", items, { ...DEFAULT_PICKER_FILTER, tag: "LASER", rating: "unrated" }, [], TODAY).map((i) => i.id)).toEqual(["b"]);
    expect(tagOptions(items)).toEqual(["Laser", "Zinc"]);
  });
});

describe("saving", () => {
  const all = (ids: string[]) => new Set(ids);
  const sets = (ids: Record<SelectionField, string[]>) =>
    Object.fromEntries(Object.entries(ids).map(([k, v]) => [k, all(v)])) as Record<SelectionField, Set<string>>;
  const loaded = { routeNodeIds: ["r1", "r2"], taskIds: ["t1"], experimentIds: ["e1", "e2", "eX"], experimentRunIds: ["x1"], literatureIds: ["l1", "l2"] };
  const context: SaveContext = {
    projectIds: all(["p1"]), optionsLoading: false, optionsFailed: false, known: sets(loaded),
    valid: sets({ ...loaded, routeNodeIds: ["r1"], experimentIds: ["e1", "e2"] }),
  };
  const form = (over: Partial<ReviewForm>): ReviewForm => ({ ...newReviewForm("p1"), ...over });

  it.each([
    ["no project", form({ projectId: "" }), {}, "projectRequired"],
    ["options still loading", form({}), { optionsLoading: true }, "optionsLoading"],
    ["options failed", form({}), { optionsFailed: true }, "optionsFailed"],
    ["one period date", form({ periodStart: "2026-03-01" }), {}, "periodPair"],
    ["a label without a start", form({ periodLabel: "W3" }), {}, "periodPair"],
    ["start after end", form({ periodStart: "2026-03-02", periodEnd: "2026-03-01" }), {}, "periodOrder"],
    ["periodic without dates", form({ reviewType: "periodic" }), {}, "periodicPeriod"],
    ["one experiment only", form({ reviewType: "experiment_comparison", experimentIds: ["e1", "e1"] }), {}, "experimentComparison"],
    ["one literature record", form({ reviewType: "literature_comparison", literatureIds: ["l1", "gone"] }), {}, "literatureComparison"],
    ["a cross-project route", form({ routeNodeIds: ["r2"] }), {}, "invalidTargets"],
  ] as const)("refuses %s", (_name, input, over, problem) => {
    expect(checkReviewForm(input, { ...context, ...over })).toEqual({ problem });
  });

  it("accepts one experiment and one run for a comparison, dropping unknown ids", () => {
    const result = checkReviewForm(form({ reviewType: "experiment_comparison", experimentIds: ["e1", "unknown"], experimentRunIds: ["x1"] }), context);
    expect("form" in result && result.form.experimentIds).toEqual(["e1"]);
  });

  it("sends optional texts only when filled and targets in kind order", () => {
    const record = reviewRecordOfForm(form({ title: " T ", description: " ", periodLabel: "W", literatureIds: ["l1"], routeNodeIds: ["r1"] }), "create");
    expect(record).toMatchObject({ title: "T", periodLabel: "W", targets: [{ targetType: "routeNode", targetId: "r1" }, { targetType: "literature", targetId: "l1" }] });
    expect("description" in record).toBe(false);
  });

  it("sends on edit only what changed since the form was filled, the period's dates together", () => {
    const stored = { id: "v1", title: " Week 9 ", projectId: "p1", reviewType: "periodic", periodStart: "2026-03-02T00:00:00.000Z", periodEnd: "2026-03-08T23:59:59.999Z", periodLabel: "W9" };
    const opened = formFromReview(stored, [{ targetType: "task", targetId: "t1" }]);
    const retitled = reviewRecordOfForm({ ...opened, title: "Week nine" }, "edit", opened);
    expect(retitled).toEqual({ title: "Week nine", targets: [{ targetType: "task", targetId: "t1" }] });
    expect(reviewRecordOfForm({ ...opened, periodEnd: "2026-03-09" }, "edit", opened)).toMatchObject({ periodStart: "2026-03-02", periodEnd: "2026-03-09" });
    expect(reviewRecordOfForm({ ...opened, description: "" }, "edit", opened)).not.toHaveProperty("description");
  });

  it.each([
    ["Review target contract violation: experiment_comparison requires at least 2 Experiment or ExperimentRun targets.", "experimentComparison"],
    ["Review target contract violation: task target t1 must belong to project p1.", "invalidTargets"],
    ["Review period contract violation: periodStart must not be later than periodEnd.", "periodOrder"],
    ["PLANNING_AUTHORITY_PROJECT_UNAVAILABLE", "projectUnavailable"],
    ["Review projectId is required.", "projectRequired"],
    ["REPOSITORY_REVISION_STALE: changed", "dataChanged"],
    ["PLANNING_REVIEW_TARGET_LINK_WRITE_FAILED", "targetsNotSaved"],
    ["PROVISIONING_ROOT_MISSING", "manuscriptIncomplete"],
    ["AUTHORITY_LEASE_CONFLICT", "creationUnavailable"],
    ["Review scope contract violation", "invalidObjects"],
    ["disk full", "saveFailed"],
  ] as const)("maps a failed save %#", (message, expected) => {
    expect(saveFailureText(message)).toBe(expected);
  });

  it.each([
    ["InternalFailure", "x", "planning_unavailable"],
    ["", "review_lifecycle_planning_unavailable_SNAPSHOT", "planning_unavailable"],
    ["LeaseStale", "x", "state_changed"],
    ["", "review_lifecycle_planning_conflict_stale", "state_changed"],
    ["", "review_lifecycle_source_state_conflict", "state_changed"],
    ["", "review_lifecycle_pending_conflict", "state_changed"],
    ["NotWritable", "PLANNING_AUTHORITY_OWNER_NOT_WRITABLE", "authority_unavailable"],
    ["", "review_already_deleted_without_recoverable_action", "gone"],
    ["", "review_not_found", "gone"],
    ["Deleted", "PLANNING_AUTHORITY_OWNER_DELETED", "gone"],
  ] as const)("classes a failed delete %s %s", (status, code, expected) => {
    expect(deleteFailureClass(status, code)).toBe(expected);
  });
});
