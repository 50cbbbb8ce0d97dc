import { describe, expect, it } from "vitest";
import { associatedDocumentsLine, buildPanelContext, type ContextBuilderPorts } from "./contextBuilder";
import { builtContextSummary, contextEntryText, contextModeLabel } from "./contextSummary";
import { toggleObject } from "./objectSelection";
import type { AiBuiltContext, AiSelectedObject } from "./slotContract";

const object = (type: string, id: string, label = id): AiSelectedObject => ({ type, id, label });

describe("object selection", () => {
  const five = ["a", "b", "c", "d", "e"].map((id) => object("task", id));

  it("refuses a sixth object and keeps the five", () => {
    expect(toggleObject(five, object("route", "f"))).toEqual({ kind: "limit" });
  });

  it("always removes, even at the limit", () => {
    const result = toggleObject(five, object("task", "c"));
    expect(result.kind === "changed" && result.selection.map((o) => o.id)).toEqual(["a", "b", "d", "e"]);
  });

  it("tells objects of different types apart by type and id", () => {
    const result = toggleObject([object("task", "x")], object("route", "x"));
    expect(result.kind === "changed" && result.selection).toHaveLength(2);
  });
});

describe("the built-context summary", () => {
  const built = (objects: AiSelectedObject[], contextDetail: AiBuiltContext["contextDetail"] = "STANDARD"): AiBuiltContext => ({ contextDetail, markdown: "", objects, materialFileRefIds: [] });

  it.each([
    ["nothing included", [], [], "未包含研究对象或材料"],
    ["two labels of a type, then the next type", [object("task", "1", "整理数据"), object("task", "2", "写方法"), object("experiment", "3", "对照实验")], [], "研究任务：整理数据、写方法；实验：对照实验"],
    ["more than two labels give the count", [object("route", "1", "甲"), object("route", "2", "乙"), object("route", "3", "丙")], [], "研究路线：甲、乙 等 3 项"],
    ["no usable label gives the count alone", [object("finding", "1", " "), object("finding", "2", "")], [], "关键发现：2 项"],
    ["long labels are cut to 24 characters", [object("literature", "1", "文".repeat(30))], [], `文献：${"文".repeat(23)}…`],
    ["materials come last", [object("review", "1", "周复盘")], ["a.md", "b.md", "c.md"], "复盘：周复盘；材料：a.md、b.md 等 3 项"],
  ])("%s", (_name, objects, materials, summary) => {
    expect(builtContextSummary(built(objects), materials)).toBe(summary);
  });

  it("cuts the whole line to 150 characters", () => {
    const objects = ["route", "task", "experiment", "run", "literature"].map((type, index) => object(type, `${index}`, "名".repeat(24)));
    const summary = builtContextSummary(built(objects), ["材".repeat(24), "料".repeat(24)]);
    expect(Array.from(summary).length).toBe(150);
    expect(summary.endsWith("…")).toBe(true);
  });

  it.each([
    [0, null, "构建上下文", "尚未构建，点击选择上下文对象"],
    [3, null, "构建上下文", "已选择 3 个对象，尚未构建内容"],
    [1, built([object("task", "1", "T")], "MINIMAL"), "上下文内容（精简）", "研究任务：T"],
  ] as const)("the entry with %i selected", (count, context, title, detail) => {
    expect(contextEntryText(count, context, [])).toEqual({ title, detail });
  });

  it("labels the modes, BRIEF as standard", () => {
    expect(["MINIMAL", "BRIEF", "STANDARD", "DETAILED"].map((mode) => contextModeLabel(mode as "BRIEF"))).toEqual(["精简", "标准", "标准", "详细"]);
  });
});

describe("building the context", () => {
  const ports: ContextBuilderPorts = {
    summary: async (type, id, fallback) => ({ entityType: type, entityId: id, title: fallback, status: "active", subtitle: "说明", sourceModule: "x", sourceAvailable: id !== "gone" }),
    linked: async () => [],
    currentManuscript: async (category, id) => (category === "experiment" ? (id === "e1" ? "fr-1" : null) : undefined),
  };

  it("counts current manuscripts found and missing only with include", async () => {
    const objects = [object("experiment", "e1", "实验一"), object("experiment", "e2", "实验二"), object("task", "t1", "任务")];
    const included = await buildPanelContext(ports, { projectTitle: "课题", contextDetail: "STANDARD", associatedDocuments: "include", objects });
    expect(included.associated).toEqual({ included: 1, missing: 1 });
    expect(included.context.materialFileRefIds).toEqual(["fr-1"]);
    expect(included.context.markdown).toContain("## 实验：实验一");
    expect(included.context.markdown).toContain("- 当前文稿：未找到");
    expect(associatedDocumentsLine(included.associated)).toBe("已纳入 1 份当前关联文档，另有 1 项未找到可用当前文稿。");

    const excluded = await buildPanelContext(ports, { projectTitle: "课题", contextDetail: "MINIMAL", associatedDocuments: "exclude", objects });
    expect(excluded.associated).toEqual({ included: 0, missing: 0 });
    expect(excluded.context.markdown).not.toContain("当前文稿");
    expect(excluded.context.markdown).not.toContain("状态");
    expect(associatedDocumentsLine(excluded.associated)).toBe("已纳入 0 份当前关联文档。");
  });

  it("says when an object can no longer be read", async () => {
    const result = await buildPanelContext(ports, { projectTitle: "课题", contextDetail: "BRIEF", associatedDocuments: "exclude", objects: [object("task", "gone", "旧任务")] });
    expect(result.context.markdown).toContain("当前无法读取此对象");
  });
});
