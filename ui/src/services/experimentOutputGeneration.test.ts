import { describe, expect, it } from "vitest";
import { createExperimentOutputGenerationService, duplicateHintOf, generatedResultItemsByMetricIds, runDraft } from "./experimentOutputGeneration";
import { linkedItemStore } from "./resultItems/primaryLinkedItem.testkit";

const item = (id: string, metricId?: unknown, deletedAt?: string) => ({ id, deletedAt, customFields: metricId === undefined ? [] : [{ name: "experimentOutputGenerationMetricId", value: metricId }] });

describe("result items generated from metrics", () => {
  it("keys the last live item per metric, comparing ids as text", () => {
    const items = [item("a", "m1"), item("b", 7), item("c", "m1"), item("d", "m2", "t"), item("e")];
    expect(Object.fromEntries(Object.entries(generatedResultItemsByMetricIds(items, ["m1", "7", "m2"])).map(([k, v]) => [k, v.id]))).toEqual({ m1: "c", 7: "b" });
    expect(generatedResultItemsByMetricIds(items, [])).toEqual({});
  });

  it.each([
    ["no earlier item", { sourceType: "experimentRun", sourceId: "r1" }, [], undefined],
    ["two linked items", { sourceType: "experimentRun", sourceId: "r1" }, [["i1", "r1"], ["i2", "r1"], ["i3", "r2"]], "Existing ResultItem records already use this source: 2."],
    ["a metric counts the larger of links and generated items", { sourceType: "experimentRun", sourceId: "r1", metricId: "m1" }, [["i1", "r1"]], "Existing ResultItem records already reference this metric context: 2."],
  ])("duplicate hint with %s", (_label, source, linkPairs, hint) => {
    const items = [item("i1", "m1"), item("i2", "m1"), item("i3")];
    const links = (linkPairs as string[][]).map(([ownerId, sourceId]) => ({ ownerType: "resultItem", ownerId, sourceType: "experimentRun", sourceId }));
    expect(duplicateHintOf(source, items, links)).toBe(hint);
  });
});

describe("draft hygiene", () => {
  it("redacts local paths and collapses white space in titles and snapshot lines", () => {
    const draft = runDraft({ id: "r1", title: "  ", runLabel: "Run  at /home/ana/x", conditionSummary: "data in C:\\lab\\a.csv", methodSummary: "", resultSummary: "ok\n\n fine" }, { title: "E" });
    expect(draft.sourceTitle).toBe("Run at [local path]");
    expect(draft.sourceSummarySnapshot).toBe("运行标签：Run at [local path]\n所属实验：E\ndata in [local path]\nok fine");
    expect(draft.resultItemTitle).toBe("实验运行结果：Run at [local path]");
  });
});

describe("result item generation service", () => {
  type Row = Record<string, unknown>;
  const experiment = { id: "e1", projectId: "p1", routeId: "rt", taskId: null, title: "Rotor", purposeAndQuestion: "Why", conditionSummary: "", methodSummary: "", resultSummary: "", conclusionAndNextSteps: "" };
  const run = { id: "r1", experimentId: "e1", projectId: "p1", routeId: null, taskId: "t9", title: "Run 7", runLabel: "", conditionSummary: "", methodSummary: "", resultSummary: "", conclusion: "" };
  const metric = { id: "m1", runId: "r1", experimentId: "e1", name: "Speed", value: "1500", unit: "rpm", metricGroup: "", description: "at /home/ana/x" };

  function setup(over: { run?: Row | undefined; experiment?: Row | undefined; refusals?: string[] } = {}) {
    const store = linkedItemStore(over.refusals);
    const { items, links } = store;
    const asked: string[][] = [];
    const service = createExperimentOutputGenerationService({
      ...store.ports,
      readExperiment: async (id) => ("experiment" in over ? over.experiment : experiment)?.id === id ? ("experiment" in over ? over.experiment : experiment) : undefined,
      readRun: async (id) => ("run" in over ? over.run : run)?.id === id ? ("run" in over ? over.run : run) : undefined,
      readMetric: async (id) => (id === "m1" ? metric : undefined),
      runs: async () => [run, { id: "r2", experimentId: "e1" }],
      resultItems: async () => items,
      resultItemsOfExperiments: async (ids) => (asked.push([...ids]), items.filter((item) => ids.includes(String(item.experimentId)))),
      sourceLinks: async () => links,
      sourceSummary: async (id) => ({ cards: links.filter((link) => link.ownerId === id) }),
    });
    return { service, items, links, asked };
  }

  it("builds a metric draft on its run, with the value, the three-line note and a cleaned description", async () => {
    const draft = await setup().service.buildMetricResultItemDraft("m1");
    expect(draft).toMatchObject({
      trigger: "resultMetric", triggerId: "m1", sourceType: "experimentRun", sourceId: "r1", resultItemTitle: "Speed：1500 rpm", resultType: "metric",
      metricContext: { metricId: "m1", value: "1500 rpm", unit: "rpm", description: "at [local path]", sourceResolution: "experimentRun" },
      sourceNote: "来源于指标上下文。\n指标名称：Speed 指标值：1500 rpm 指标说明：at [local path]\n正式来源：实验运行 Run 7",
    });
  });

  it("falls back to the experiment as a metric's source, and refuses a metric with neither", async () => {
    const draft = await setup({ run: undefined }).service.buildMetricResultItemDraft("m1");
    expect(draft).toMatchObject({ sourceType: "experiment", sourceId: "e1", sourceSummarySnapshot: "Why" });
    await expect(setup({ run: undefined, experiment: undefined }).service.buildMetricResultItemDraft("m1")).rejects.toThrow("Cannot determine a legal Experiment or ExperimentRun source for this metric.");
  });

  it("creates a metric's item with its generation fields and primary source link, the second time with a duplicate hint", async () => {
    const { service, items, links } = setup();
    const confirm = { confirmedByUser: true, resultItemTitle: "  Speed  result ", summary: "see C:\\lab\\a.csv", sourceNote: " " };
    const first = await service.createResultItemFromResultMetric("m1", confirm);
    expect(first.resultItem).toMatchObject({
      projectId: "p1", routeId: "rt", taskId: "t9", experimentId: "e1", experimentRunId: "r1", sourceType: "experimentRun", sourceId: "r1", title: "Speed result",
      resultType: "metric", status: "pending_review", summary: "see [local path]",
    });
    expect((first.resultItem.customFields as Row[]).map((field) => [field.name, field.value])).toEqual([["experimentOutputGenerationTrigger", "resultMetric"], ["experimentOutputGenerationMetricId", "m1"]]);
    expect(links[0]).toMatchObject({ ownerType: "resultItem", ownerId: first.resultItem.id, relationType: "primary", sourceNote: expect.stringContaining("来源于指标上下文。") });
    expect(first.duplicateHint).toBeUndefined();
    const again = await service.createResultItemFromResultMetric("m1", confirm);
    expect(again.duplicateHint).toBe("Existing ResultItem records already reference this metric context: 1.");
    expect(items).toHaveLength(2);
  });

  it.each([
    ["on its run", {}],
    ["on its experiment, the run not readable then", { run: undefined }],
  ])("finds a metric's generated item made %s through its experiment's items alone", async (_name, over) => {
    const { service, items, asked } = setup(over);
    await service.createResultItemFromResultMetric("m1", { confirmedByUser: true, resultItemTitle: "Speed" });
    items.push({ id: "elsewhere", experimentId: "e2", customFields: [{ name: "experimentOutputGenerationMetricId", value: "m1" }] });
    expect((await service.getGeneratedResultItemsByMetrics([metric], run)).m1).toMatchObject({ id: items[0]!.id });
    expect(asked).toEqual([["e1"]]);
    expect(await service.getGeneratedResultItemsByMetrics([], run)).toEqual({});
    expect(asked).toHaveLength(1);
  });

  it.each([
    ["no confirmation", {}, {}, "User confirmation is required before creating a ResultItem."],
    ["a blank title", {}, { confirmedByUser: true, resultItemTitle: " \n " }, "结果项标题不能为空。"],
    ["a run without any project", { run: { ...run, projectId: "" }, experiment: { ...experiment, projectId: "" } }, { confirmedByUser: true, resultItemTitle: "T" }, "Cannot determine a project for this run-generated ResultItem."],
  ])("refuses a run item with %s", async (_name, over, confirmation, message) => {
    await expect(setup(over as never).service.createResultItemFromExperimentRun("r1", confirmation)).rejects.toThrow(message);
  });

  it("stores neither the item nor its link when the store refuses them; confirming again with a corrected title stores one of each", async () => {
    const refusal = "failed to save SQLite record: database is locked";
    const { service, items, links } = setup({ refusals: [refusal] });
    await expect(service.createResultItemFromExperiment("e1", { confirmedByUser: true, resultItemTitle: "Rotor result", summary: "first" })).rejects.toThrow(refusal);
    expect([items, links]).toEqual([[], []]);
    const created = await service.createResultItemFromExperiment("e1", { confirmedByUser: true, resultItemTitle: "Rotor result (corrected)", summary: "second" });
    expect([items.length, links.length, created.resultItem.title, created.resultItem.summary, created.sourceSummary.cards.length]).toEqual([1, 1, "Rotor result (corrected)", "second", 1]);
  });
});
