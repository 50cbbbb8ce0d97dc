import { describe, expect, it } from "vitest";
import { matchesExperimentQuery, renderExperimentRunRecord, type ExperimentRunContext } from "./experimentQueries";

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
