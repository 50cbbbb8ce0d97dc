import { describe, expect, it } from "vitest";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import { fillPlaceholders, switchConfirmationText } from "./switchConfirmation";

const experiment = findOutlineDescriptor({ ownerType: "experiment", channel: "primary" });

describe("switch confirmation text", () => {
  it("lists every descriptor field as imported or missing", () => {
    const text = switchConfirmationText({ fileName: "第二稿.md", ownerDisplayName: "实验文稿", descriptor: experiment, importedKeys: ["purposeAndQuestion", "resultSummary"] });
    expect(text).toBe(
      "确认将“第二稿.md”设为当前实验文稿。默认稿保持不变，文稿正文内容保留，文件不会移动、改名或删除；结构化纲要仅按当前文稿切换规则更新。\n\n"
      + "结构化纲要可导入字段（2）：实验目的与问题、结果摘要；缺失字段（4）：条件摘要、方法摘要、结论与下一步、其他。缺失字段按空值处理，不继承原稿。",
    );
  });

  it("puts a blank before a Latin owner name, says 无 for an empty side and appends notices", () => {
    const all = experiment.fields.map((f) => f.stableKey);
    const text = switchConfirmationText({ fileName: "r.md", ownerDisplayName: "Run 文稿", descriptor: experiment, importedKeys: all, notices: ["标题重复", "空段落"] });
    expect(text).toContain("设为当前 Run 文稿。");
    expect(text).toContain("缺失字段（0）：无。");
    expect(text.endsWith(" 内容提示：标题重复；空段落（不阻断切换）。")).toBe(true);
  });

  it("leaves unknown placeholders as written", () => {
    expect(fillPlaceholders("{a} {b} {a}", { a: "x" })).toBe("x {b} x");
  });
});
