import { describe, expect, it } from "vitest";
import { findOutlineDescriptor } from "../../data/outline/descriptors";
import {
  ARCHIVE_BEGIN_LINE, ARCHIVE_END_LINE, appendedWriteBack, archiveBlock, headerWriteBack, markerKind, presentOutlineValues, readArchiveOutline, scanMarkerSpans,
  targetCleanupPlan, withoutContextHeader,
} from "./archiveOutline";

const experiment = findOutlineDescriptor({ ownerType: "experiment", channel: "primary" });
const finding = findOutlineDescriptor({ ownerType: "finding", channel: "primary" });
const facts = { projectTitle: "课题甲", ownerTitle: "实验一", rating: "", tags: ["a", "b"] };

describe("marker lines", () => {
  it.each([
    [ARCHIVE_BEGIN_LINE, "BEGIN"],
    [ARCHIVE_END_LINE, "END"],
    ["<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 | x -->", "BEGIN"],
    ["<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 |  -->", undefined], // 54 bytes: empty hint
    ["<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 | a--b -->", undefined],
    [`${ARCHIVE_BEGIN_LINE} `, undefined],
    [` ${ARCHIVE_END_LINE}`, undefined],
  ])("%j is %s", (line, kind) => expect(markerKind(line)).toBe(kind));

  it("gives byte offsets past each terminator, a byte order mark counted", () => {
    const content = `\uFEFF${ARCHIVE_BEGIN_LINE}\r\n中\r${ARCHIVE_END_LINE}\nx\n${ARCHIVE_END_LINE}`;
    const spans = scanMarkerSpans(content);
    expect(spans).toEqual([
      { lineStartByte: 3, ownedEndByte: 3 + 51 + 2, markerKind: "BEGIN" },
      { lineStartByte: 3 + 53 + 4, ownedEndByte: 3 + 53 + 4 + 50, markerKind: "END" },
      { lineStartByte: 3 + 53 + 4 + 50 + 2, ownedEndByte: 3 + 53 + 4 + 50 + 2 + 49, markerKind: "END" },
    ]);
    expect(new TextEncoder().encode(content).length).toBe(spans[2]!.ownedEndByte);
  });

  it("plans the target's clean-up only when it has marker lines, keeping the mark", () => {
    expect(targetCleanupPlan("plain\n", "utf-8")).toBeUndefined();
    const plan = targetCleanupPlan(`a\n${ARCHIVE_BEGIN_LINE}\nb\n${ARCHIVE_END_LINE}\n`, "utf-8-bom")!;
    expect(plan.expectedPostText).toBe("\uFEFFa\nb\n");
    expect(plan.expectedPreByteLength).toBe(3 + 2 + 52 + 2 + 50);
    expect(plan.exactMarkerSpans.map((s) => s.markerKind)).toEqual(["BEGIN", "END"]);
  });
});

describe("archive block", () => {
  it("reads back what it wrote, values with heading or marker lines included", () => {
    const values = { purposeAndQuestion: "为什么\n## 不是标题\n### 也不是", other: `${ARCHIVE_END_LINE}` };
    const block = archiveBlock(experiment, values, "\r\n");
    expect(block.split("\r\n").filter((line) => markerKind(line))).toHaveLength(2);
    expect(readArchiveOutline(`正文\r\n${block}`, experiment)).toEqual({ ok: true, values, hasBlock: true });
  });

  it.each([
    ["no block: nothing imported", "只有正文", { ok: true, values: {}, hasBlock: false }],
    ["two blocks", `${ARCHIVE_BEGIN_LINE}\n${ARCHIVE_END_LINE}\n${ARCHIVE_BEGIN_LINE}\n${ARCHIVE_END_LINE}`, { ok: false, stage: "BLOCK", code: "AMBIGUOUS" }],
    ["end before begin", `${ARCHIVE_END_LINE}\n${ARCHIVE_BEGIN_LINE}`, { ok: false, stage: "BLOCK", code: "AMBIGUOUS" }],
    ["a foreign field", `${ARCHIVE_BEGIN_LINE}\n### 不存在\nx\n${ARCHIVE_END_LINE}`, { ok: false, stage: "FIELD", code: "UNKNOWN" }],
    ["a repeated field", `${ARCHIVE_BEGIN_LINE}\n### 其他\nx\n### 其他\ny\n${ARCHIVE_END_LINE}`, { ok: false, stage: "FIELD", code: "DUPLICATE" }],
  ])("%s", (_name, text, expected) => expect(readArchiveOutline(text, experiment)).toEqual(expected));

  it("reads an owner's present values by persistence identity", () => {
    const run = findOutlineDescriptor({ ownerType: "experimentRun", channel: "primary" });
    expect(presentOutlineValues(run, { conclusion: "结论", summaryOther: " ", methodSummary: "方法" })).toEqual({ conclusionNotes: "结论", methodSummary: "方法" });
    const literature = findOutlineDescriptor({ ownerType: "literature", channel: "literature_outline" });
    expect(presentOutlineValues(literature, { abstract: "摘", customFields: { outlineOther: "它" } })).toEqual({ summary: "摘", other: "它" });
    const review = findOutlineDescriptor({ ownerType: "review", channel: "primary", reviewType: "stage" });
    const key = review.fields[0]!.stableKey;
    expect(presentOutlineValues(review, { outlineSections: [{ key, content: "内容" }] })).toEqual({ [key]: "内容" });
  });
});

describe("old current write-back", () => {
  const block = archiveBlock(finding, { content: "旧发现" }, "\n");

  it("appends one block after the text without its marker lines", () => {
    const old = `正文\n${ARCHIVE_BEGIN_LINE}\n旧\n${ARCHIVE_END_LINE}\n\n`;
    expect(appendedWriteBack(old, block)).toBe(`正文\n旧\n\n${block}`);
    expect(appendedWriteBack("", block)).toBe(block);
    expect(appendedWriteBack("a\r\n", block)).toBe(`a\r\n\r\n${block}`);
    expect(appendedWriteBack("a", block)).toBe(`a\n\n${block}`);
  });

  it("puts the experiment's header on top and keeps the body, replacing an earlier header", () => {
    const body = "# 标题\r\n\r\n## 方法\r\n正文\r\n";
    const expBlock = archiveBlock(experiment, { resultSummary: "结果" }, "\r\n");
    const first = headerWriteBack(body, facts, expBlock);
    expect(first.startsWith("## 实验上下文摘要\r\n\r\n- 课题：课题甲\r\n- 实验：实验一\r\n- 评级：未填写\r\n- 标签：a、b\r\n\r\n")).toBe(true);
    expect(first.endsWith(`\r\n## 文稿正文\r\n\r\n${body}`)).toBe(true);
    expect(withoutContextHeader(first)).toBe(body);
    // A second switch replaces the header instead of stacking one more.
    const second = headerWriteBack(first, facts, archiveBlock(experiment, {}, "\r\n"));
    expect(withoutContextHeader(second)).toBe(body);
    expect(second.split("\r\n").filter((line) => markerKind(line))).toHaveLength(2);
  });

  it.each([
    ["no header: the text as it is", "\n\n## 方法\n正文", "\n\n## 方法\n正文"],
    ["a header section runs to the next level-2 heading", "## 结构化摘要\nx\n### y\n## 方法\n正文", "## 方法\n正文"],
    ["the body heading ends the header", "## 文稿正文\n\n## 结构化纲要\n正文", "## 结构化纲要\n正文"],
    ["a byte order mark stays", "\uFEFF## 实验上下文摘要\n- x\n## 文稿正文\n\nbody", "\uFEFFbody"],
  ])("header recognition: %s", (_name, text, body) => expect(withoutContextHeader(text)).toBe(body));
});
