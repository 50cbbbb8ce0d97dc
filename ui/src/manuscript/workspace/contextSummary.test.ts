import { describe, expect, it } from "vitest";
import type { ExperimentDetailContext } from "../../services/experimentQueries";
import { experimentContextSummary } from "./contextSummary";

const context = (experiment: Record<string, unknown>, project: Record<string, unknown> | null = { id: "p", title: "转子课题" }) =>
  ({ experiment: { id: "e", ...experiment }, project } as unknown as ExperimentDetailContext);
const labels = (rating: string) => ({ good: "良好" })[rating];

describe("experiment context summary", () => {
  it("writes the header lines and every outline field, with fallbacks", () => {
    const text = experimentContextSummary(context({ title: " 平衡实验 ", rating: "good", tags: ["振动", " ", "平衡"], purposeAndQuestion: "验证配重", other: "" }), labels);
    expect(text).toBe([
      "## 实验上下文摘要", "", "- 实验：平衡实验", "- 课题：转子课题", "- 评级：良好", "- 标签：振动、平衡", "",
      "### 实验目的与问题", "", "验证配重", "", "### 条件摘要", "", "未填写", "", "### 方法摘要", "", "未填写", "",
      "### 结果摘要", "", "未填写", "", "### 结论与下一步", "", "未填写", "", "### 其他", "", "未填写",
    ].join("\n"));
  });

  it.each([
    ["missing title, rating and tags", {}, ["- 实验：未填写", "- 评级：未填写", "- 标签：未填写"]],
    ["an unknown rating stays as stored", { rating: "custom" }, ["- 评级：custom"]],
    ["tags stored as JSON text", { tags: "[\"a\",\"b\"]" }, ["- 标签：a、b"]],
  ])("%s", (_name, experiment, expected) => {
    const lines = experimentContextSummary(context(experiment), labels).split("\n");
    for (const line of expected) expect(lines).toContain(line);
  });

  it.each([
    ["a POSIX path", "数据在 /home/u/data/run1.csv 中", "数据在 [local path] 中"],
    ["a file URL", "见 file:///C:/data/a.csv", "见 [local path]"],
    ["a UNC path", "共享 \\\\server\\share\\a.csv", "共享 [local path]"],
    ["a drive letter", "D:\\exp\\a.csv 为原始数据", "[local path] 为原始数据"],
    ["folded blank lines", "第一行\r\n\r\n\r\n\r\n第二行", "第一行\n\n第二行"],
  ])("cleans %s", (_name, value, expected) => {
    const text = experimentContextSummary(context({ methodSummary: value }), labels);
    expect(text).toContain(`### 方法摘要\n\n${expected}\n\n### 结果摘要`);
  });

  it("redacts paths in the header too", () => {
    expect(experimentContextSummary(context({ title: "/srv/secret/实验" }), labels)).toContain("- 实验：[local path]");
  });

  it("fails without an experiment or a project", () => {
    expect(() => experimentContextSummary(null, labels)).toThrow("EXPERIMENT_CONTEXT_SUMMARY_NOT_FOUND");
    expect(() => experimentContextSummary(context({ title: "x" }, null), labels)).toThrow("EXPERIMENT_CONTEXT_SUMMARY_PROJECT_MISSING");
  });
});
