import { describe, expect, it } from "vitest";
import {
  attachmentsOf, deletePlan, emptyExperimentForm, emptyMetricForm, emptyListTextKey, EMPTY_FILTERS, experimentRecordFromForm, experimentWorkspaceFolder,
  filterRuns, metricFormOf, metricRecordFromForm, pathRecordFromForm, queryFocusOf, runWorkspaceFolder, splitTags, withFormProject, withFormTask, withinTimeRange,
} from "./experimentsModel";

const now = Date.parse("2026-03-10T12:00:00.000Z");
const hoursAgo = (h: number) => new Date(now - h * 3_600_000).toISOString();

describe("time range", () => {
  it.each([
    ["today keeps 24 hours", { updatedAt: hoursAgo(24) }, "today", true],
    ["today drops older", { updatedAt: hoursAgo(25) }, "today", false],
    ["updatedAt wins over createdAt", { updatedAt: hoursAgo(1), createdAt: hoursAgo(900) }, "week", true],
    ["createdAt when no updatedAt", { createdAt: hoursAgo(24 * 31) }, "month", false],
    ["no date at all is kept", {}, "today", true],
    ["an unreadable date is kept", { updatedAt: "yesterday" }, "today", true],
    ["all time keeps everything", { updatedAt: hoursAgo(1e6) }, "", true],
  ])("%s", (_label, record, range, kept) => expect(withinTimeRange(record, ["updatedAt", "createdAt"], range as never, now)).toBe(kept));
});

describe("run list filter", () => {
  const runs = [
    { id: "a", title: "Spin up", status: "completed", completedAt: hoursAgo(2), updatedAt: hoursAgo(900), tags: ["vib"] },
    { id: "b", title: "Cool", runLabel: "R-2", status: "planned", startedAt: hoursAgo(200), conclusion: "bearing OK" },
    { id: "c", title: "", runLabel: "", status: "failed", updatedAt: hoursAgo(1) },
  ];
  it.each([
    ["status", { status: "planned" }, ["b"]],
    ["completedAt before updatedAt", { timeRange: "today" }, ["a", "c"]],
    ["keyword over label, conclusion and tags", { keyword: " BEARING " }, ["b"]],
    ["keyword in tags", { keyword: "vib" }, ["a"]],
  ])("%s", (_label, filters, ids) => expect(filterRuns(runs, { timeRange: "", status: "", keyword: "", ...filters } as never, now).map((r) => r.id)).toEqual(ids));
});

describe("metric values", () => {
  it.each([
    ["percentage number", { valueType: "percentage", value: " 12.5 " }, 12.5],
    ["number blank", { valueType: "number", value: "  " }, ""],
    ["text kept as typed", { valueType: "text", value: " 12 a " }, " 12 a "],
    ["boolean text kept", { valueType: "boolean", value: "true" }, "true"],
  ])("%s", (_label, form, value) => {
    const check = metricRecordFromForm({ ...emptyMetricForm(), name: "m", ...form }, [], "create");
    expect(check.ok && check.record.value).toBe(value);
  });

  it.each([
    ["letters in a percentage", { valueType: "percentage", value: "12%" }, "metricNumberInvalid"],
    ["infinity", { valueType: "number", value: "Infinity" }, "metricNumberInvalid"],
    ["a blank name", { name: "  ", value: "1" }, "metricNameRequired"],
  ])("refuses %s", (_label, form, problem) => expect(metricRecordFromForm({ ...emptyMetricForm(), name: "m", ...form }, [], "create")).toEqual({ ok: false, problem }));

  it("opens a stored number without a type as a number and keeps other custom fields on save", () => {
    const form = metricFormOf({ name: "m", value: 3, customFields: [{ name: "isKeyResult", value: true }] });
    expect(form).toMatchObject({ value: "3", valueType: "number", isKeyResult: true });
    const check = metricRecordFromForm({ ...form, isKeyResult: false }, [{ name: "note" }, { name: "isKeyResult", value: true }], "edit");
    expect(check.ok && (check.record.customFields as { name: string; value?: unknown }[]).map((f) => [f.name, f.value])).toEqual([["note", undefined], ["isKeyResult", false]]);
  });
});

describe("experiment form", () => {
  const planning = {
    routeNodes: [{ id: "r1", projectId: "p1" }, { id: "r2", projectId: "p2" }],
    tasks: [{ id: "t1", projectId: "p1", routeNodeId: "r1" }, { id: "t2", projectId: "p2", routeNodeId: "" }, { id: "t3", projectId: "p1", routeNodeId: "r2" }],
  };
  it.each([
    ["keeps a route and task of the new project", { projectId: "p0", routeId: "r1", taskId: "t1" }, "p1", ["r1", "t1"]],
    ["drops another project's route and its task", { projectId: "p1", routeId: "r1", taskId: "t1" }, "p2", ["", ""]],
    ["keeps a routeless task of the project", { projectId: "p1", routeId: "r1", taskId: "t2" }, "p2", ["", "t2"]],
  ])("changing the project %s", (_label, links, projectId, [routeId, taskId]) => {
    expect(withFormProject({ ...emptyExperimentForm(), ...links }, projectId, planning)).toMatchObject({ projectId, routeId, taskId });
  });

  it("takes a chosen task's route only within the form's project", () => {
    expect(withFormTask({ ...emptyExperimentForm("p1") }, "t1", planning).routeId).toBe("r1");
    expect(withFormTask({ ...emptyExperimentForm("p1"), routeId: "r1" }, "t3", planning).routeId).toBe("r1");
  });

  it("sends trimmed outline fields, an always-present result summary and split tags", () => {
    const record = experimentRecordFromForm({ ...emptyExperimentForm("p1"), title: " T ", methodSummary: "  ", other: " o ", tags: "a，b, ,c", rating: "" }, { customFields: [{ name: "x" }] });
    expect(record).toEqual({
      projectId: "p1", routeId: null, taskId: null, title: "T", resultSummary: "", other: "o", status: "planned", tags: ["a", "b", "c"],
      usableForPaper: false, usableForReport: false, usableForPatent: false, dataPath: "", customFields: [{ name: "x" }],
    });
    expect(splitTags(" , ")).toEqual([]);
  });

  it("names which empty text applies", () => {
    expect(emptyListTextKey(EMPTY_FILTERS)).toBe("experimentEmpty");
    expect(emptyListTextKey({ ...EMPTY_FILTERS, projectId: "p1" })).toBe("listEmptyProject");
    expect(emptyListTextKey({ ...EMPTY_FILTERS, projectId: "p1", timeRange: "week" })).toBe("listEmptyFilters");
  });
});

describe("path records", () => {
  const folder = { id: "w", ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", resourceKind: "folder", fileRole: "defaultFolder", locationMode: "managed", path: "/m/e1", pathIdentityKey: "/m/e1" };
  it("shows the workspace folder only when the binding names a passing reference", () => {
    expect(experimentWorkspaceFolder([folder], { defaultFolderFileRefId: "w" }, "e1")).toBe(folder);
    expect(experimentWorkspaceFolder([{ ...folder, pathIdentityKey: "/m/E1" }], { defaultFolderFileRefId: "w" }, "e1")).toBeUndefined();
    expect(experimentWorkspaceFolder([folder], null, "e1")).toBeUndefined();
    const runFolder = { ...folder, ownerType: "experimentRun", ownerId: "r1" };
    expect(runWorkspaceFolder([runFolder], "r1")).toBe(runFolder);
    expect(runWorkspaceFolder([runFolder, { ...runFolder, id: "w2" }], "r1")).toBeUndefined();
  });

  it("lists a run's attachments only when the user added them", () => {
    const refs = [{ id: "a", fileRole: "attachment", resourceKind: "file", source: "user" }, { id: "b", fileRole: "attachment", resourceKind: "file", source: "ai" }];
    expect(attachmentsOf(refs, "experimentRun").map((r) => r.id)).toEqual(["a"]);
    expect(attachmentsOf(refs, "experiment").map((r) => r.id)).toEqual(["a", "b"]);
  });

  it("titles a record without title by the path's last segment", () => {
    expect(pathRecordFromForm({ fileType: "other", path: " /lab/run 3/data.csv ", title: " ", description: " " }, "create")).toEqual({ fileType: "other", path: "/lab/run 3/data.csv", title: "data.csv" });
  });
});

describe("delete previews and query focus", () => {
  it("rates a metric delete high only when a result item came from it", () => {
    expect(deletePlan("metric", { id: "m", title: "M", parentId: "r1" }, {}, "en-US").riskLevel).toBe("medium");
    const plan = deletePlan("metric", { id: "m", title: "M", parentId: "r1" }, { generatedItem: { id: "i1", title: "Item" } }, "zh-CN");
    expect([plan.riskLevel, plan.preview.affectedItems?.[0]?.title, plan.recycleSummary]).toEqual(["high", "Item", "ResultMetric metadata for Run r1 was soft-deleted."]);
  });

  it.each([
    ["runId=r&experimentId=e", { kind: "run", id: "r" }, "r|e||"],
    ["focus=e&taskId=t", { kind: "experiment", id: "e" }, "|e|t|"],
    ["projectId=p", { kind: "project", id: "p" }, "|||p"],
    ["", { kind: "none" }, "|||"],
  ])("query %s", (query, focus, key) => expect(queryFocusOf(new URLSearchParams(query))).toEqual({ focus, key }));
});
