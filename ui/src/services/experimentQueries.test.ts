import { describe, expect, it } from "vitest";
import type { EntityRecord } from "../data/collections/repository";
import type { Row } from "../data/row";
import { createExperimentQueries, matchesExperimentQuery, renderExperimentRunRecord, type ExperimentRunContext } from "./experimentQueries";

const experiment = {
  id: "e1", projectId: "p1", routeId: "r1", taskId: null, status: "running", rating: "good", tags: ["Vibration", "rig"], title: "Rotor balance",
  methodSummary: "FFT (a+b)*", usableForPaper: true, customFields: [{ name: "gain", value: 12 }],
};

describe("experiment query matching", () => {
  it.each([
    ["no members", {}, true],
    ["project and route", { projectId: "p1", routeId: "r1" }, true],
    ["another task", { taskId: "t1" }, false],
    ["one of the statuses", { status: ["planned", "running"] }, true],
    ["a rating it lacks", { rating: "excellent" }, false],
    ["any tag ignoring case", { tags: ["VIBRATION", "x"] }, true],
    ["all tags when asked", { tags: ["vibration", "x"], tagMatch: "all" }, false],
    ["a keyword in a summary", { keyword: "  fft " }, true],
    ["a keyword with pattern characters as plain text", { keyword: "(a+b)*" }, true],
    ["a pattern that only a regular expression would match", { keyword: "a.b" }, false],
    ["a custom field as name and value", { keyword: "gain 12" }, true],
    ["a usable flag it lacks", { usableForReport: true }, false],
  ])("%s", (_label, query, expected) => expect(matchesExperimentQuery(experiment, query)).toBe(expected));
});

describe("run record text", () => {
  it("reads the unknown run", () => expect(renderExperimentRunRecord(null)).toBe("# 实验运行记录\n\n未找到实验运行记录。"));

  it("writes sections, lists, groups and path summaries", () => {
    const context = {
      run: {
        id: "run-1", title: "R1", status: "completed", conditionSummary: "", methodSummary: "m",
        conditionItems: [{ name: "speed", value: 1500, unit: "rpm", role: "independent_variable", description: "steady" }],
        methodSteps: [{ order: 1, title: "Mount", toolOrMethod: "jig" }], resultSummary: "ok", conclusion: "",
      },
      experiment: { id: "e1", title: "E", nextAction: "repeat" },
      project: { title: "P" }, route: null, task: null,
      metrics: [{ name: "RMS", metricGroup: "vib", value: 0.4, unit: "g", baselineValue: 0.5, description: "" }],
      fileRefs: [{ fileType: "", title: "/d/run/raw.csv", path: "/d/run/raw.csv" }],
      parentExperimentFileRefs: [{ fileType: "data_folder", title: "Data", path: "/lab/e1/data", description: "all" }],
    } as unknown as ExperimentRunContext;
    const text = renderExperimentRunRecord(context);
    expect(text).toContain("- 所属课题: P\n- 所属路线: 未填写\n");
    expect(text).toContain("- 条件摘要: 未填写\n- speed: 1500 rpm (independent_variable)；steady\n");
    expect(text).toContain("- 1. Mount [jig]\n");
    expect(text).toContain("## 指标结果\n\n- RMS (vib): 0.4 g；baseline=0.5\n");
    expect(text).toContain("### data_folder\n\n- Data (data_folder)；all\n  - 路径摘要: …/e1/data\n\n### other\n\n- raw.csv (other)\n  - 路径摘要: …/run/raw.csv\n");
    expect(text.endsWith("- 结果摘要: ok\n- 结论: 未填写\n- 父实验下一步动作: repeat")).toBe(true);
  });
});

describe("experiment contexts", () => {
  const at = "2026-01-01T00:00:00.000Z";
  const row = (id: string, fields: Row): EntityRecord => ({ id, createdAt: at, updatedAt: at, ...fields });
  const experiments = [row("e1", { projectId: "p1", title: "One" }), row("e2", { projectId: "p1", title: "Two" }), row("e3", { projectId: "p2", title: "Three" })];
  // Stored order, which the contexts keep: e1's runs come r2 before r1.
  const runs = [row("r2", { experimentId: "e1" }), row("r3", { experimentId: "e2" }), row("r1", { experimentId: "e1" }), row("r9", { experimentId: "e3" })];
  // A metric is its run's, whatever experiment it names.
  const metrics = [row("m1", { runId: "r1", experimentId: "e1" }), row("m2", { runId: "r2", experimentId: "e2" }), row("m3", { runId: "r3", experimentId: "e2" }), row("m9", { runId: "r9" })];
  const fileRefs = [
    row("f1", { ownerType: "experiment", ownerId: "e1" }), row("f2", { ownerType: "experimentRun", ownerId: "r1" }),
    row("f3", { ownerType: "experimentRun", ownerId: "e1" }), row("f4", { ownerType: "experimentRun", ownerId: "r3" }), row("f9", { ownerType: "experiment", ownerId: "e3" }),
  ];
  const outputs = [row("o1", { experimentId: "e1" }), row("o2", { experimentId: "e1", deletedAt: at }), row("o3", { experimentId: "e2" })];

  function queries() {
    const reads: string[] = [];
    const of = <T extends Row>(name: string, rows: T[], field: string) => async (ids: readonly string[]) => {
      reads.push(`${name} ${ids.join(",")}`);
      return rows.filter((stored) => ids.includes(stored[field] as string));
    };
    const byId = <T extends Row>(rows: T[]) => async (id: string) => rows.find((stored) => stored.id === id);
    const ports = {
      listExperiments: async () => experiments, getExperiment: byId(experiments), getRun: byId(runs),
      runsOf: of("runs", runs, "experimentId"), metricsOf: of("metrics", metrics, "runId"), fileRefsOf: of("fileRefs", fileRefs, "ownerId"), outputsOf: of("outputs", outputs, "experimentId"),
      planning: async () => ({ projects: [{ id: "p1", title: "P" }], routeNodes: [], tasks: [] }), outputs: async () => outputs,
      binding: async (_type: string, id: string) => (id === "e1" ? { currentFileRefId: "f1" } : undefined),
    };
    return { reads, queries: createExperimentQueries(ports) };
  }
  const ids = (rows: readonly Row[]) => rows.map((stored) => stored.id);

  it("reads only the selected experiment's runs, their metrics and files, and its outputs", async () => {
    const { reads, queries: q } = queries();
    const context = (await q.getExperimentDetailContext("e1"))!;
    expect(reads.sort()).toEqual(["fileRefs e1,r2,r1", "metrics r2,r1", "outputs e1", "runs e1"]);
    expect(ids(context.runs)).toEqual(["r2", "r1"]);
    expect(Object.fromEntries(Object.entries(context.metricsByRunId).map(([run, list]) => [run, ids(list)]))).toEqual({ r2: ["m2"], r1: ["m1"] });
    expect(ids(context.experimentFileRefs)).toEqual(["f1"]);
    expect(ids(context.relatedFileRefs)).toEqual(["f1", "f2"]);
    expect(ids(context.outputs)).toEqual(["o1"]);
    expect(context.manuscriptBinding).toEqual({ currentFileRefId: "f1" });
    expect(context.summaryInfo).toMatchObject({ runCount: 2, metricCount: 2, fileRefCount: 2, outputCount: 1 });
    expect(await q.getExperimentDetailContext("gone")).toBeNull();
  });

  it("reads a run's own metrics and files, and each collection once for a project's contexts", async () => {
    const { reads, queries: q } = queries();
    const run = (await q.getExperimentRunContext("r1"))!;
    expect(reads.sort()).toEqual(["fileRefs r1,e1", "metrics r1"]);
    expect([ids(run.metrics), ids(run.fileRefs), ids(run.parentExperimentFileRefs)]).toEqual([["m1"], ["f2"], ["f1"]]);

    reads.length = 0;
    const contexts = await q.getExperimentsByProjectContext("p1");
    expect(reads.sort()).toEqual(["fileRefs e1,e2,r2,r3,r1", "metrics r2,r3,r1", "outputs e1,e2", "runs e1,e2"]);
    expect(contexts.map((context) => [context.experiment.id, ids(context.runs), ids(context.relatedFileRefs), context.manuscriptBinding])).toEqual([
      ["e1", ["r2", "r1"], ["f1", "f2"], { currentFileRefId: "f1" }],
      ["e2", ["r3"], ["f4"], null],
    ]);
  });
});
