import { describe, expect, it } from "vitest";
import { duplicateHintOf, generatedResultItemsByMetricIds, runDraft } from "./experimentOutputGeneration";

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
