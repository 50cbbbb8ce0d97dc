import { beforeEach, describe, expect, it } from "vitest";
import { createOutputRecord, getOutputRecord, updateOutputRecord } from "../../services/outputConversionService";
import { getOutputEntityView, type OutputEntityRow, type OutputEntityView } from "../../services/outputEntityQueries";
import {
  cleanContextValue, createForm, depositionDraft, depositionErrorKey, editForm, filterRows, formProblem, formRecord, outlineLabel, outputContextStructure, sourceErrorKey,
  type ObjectForm, withFormField,
} from "./outputsModel";
import { enUS } from "../../i18n/en-US";
import { zhCN } from "../../i18n/zh-CN";
import type { TextKey } from "../../i18n/types";
import { outlineFields, type OutputLayer } from "../../services/outputLayers";

const uuid = () => "u-1";

describe("object form records", () => {
  it.each([
    ["resultItem", { projectId: "p", sourceType: "manual", sourceId: "manual:u-1", isAsset: true, title: "T", resultType: "other", status: "marked", summary: "d" }],
    ["finding", { projectId: "p", title: "T", summary: " d ", findingType: "other", status: "pending_confirmation" }],
    ["outputCandidate", { projectId: "p", title: "T", description: "d", candidateType: "paper", status: "pending_evaluation", maturity: "", priority: "" }],
    ["outputGap", { projectId: "p", outputCandidateId: "c-1", confirmedByUser: true, title: "T", description: " d ", gapType: "analysis", status: "pending" }],
    ["researchOutput", { projectId: "p", outputName: "T", outputType: "other", status: "draft", usableForPaper: false, description: " d ", provenance: { sourceType: "manual", confirmedByUser: true } }],
  ] as const)("%s on create sends its creation fields and the outline list", (layer, expected) => {
    const form = { ...createForm(layer, "p", "c-1"), title: " T ", description: " d " };
    const record = formRecord(form, uuid);
    expect(record).toMatchObject(expected);
    expect((record.structuredSummary as { key: string }[]).length).toBe(6);
    expect("value" in record).toBe(false);
  });

  it("sends no creation-only fields on edit and reads a gap's candidate from either direction", () => {
    const detail = {
      id: "g-1", projectId: "p", status: "pending", entity: { id: "g-1", title: "Gap", description: "d", gapType: "data", priority: "high" },
      structuredSummary: [{ key: "gapDescription", label: "", value: "d", order: 1 }],
      relationSummary: [{ sourceType: "outputGap", sourceId: "g-1", targetType: "outputCandidate", targetId: "c-9", relationType: "blocks" }],
    } as unknown as OutputEntityView;
    const form = editForm("outputGap", detail, false);
    expect(form).toMatchObject({ candidateId: "c-9", type: "data", priority: "high", title: "Gap" });
    const record = formRecord(form, uuid);
    expect(record).not.toHaveProperty("outputCandidateId");
    expect(record).not.toHaveProperty("confirmedByUser");
  });

  it.each([
    [{ title: "  " }, "outputsProjectTitleRequired"],
    [{ projectId: "" }, "outputsProjectTitleRequired"],
    [{ candidateId: "" }, "outputsGapCandidateRequired"],
    [{}, undefined],
  ])("gap form %o has problem %s", (patch, problem) => {
    expect(formProblem({ ...createForm("outputGap", "p", "c-1"), title: "T", ...patch })).toBe(problem);
  });

  it("refuses a gap without a candidate in the short wording, while the form's notice keeps its hint", () => {
    const problem = formProblem({ ...createForm("outputGap", "p", ""), title: "T" }) as TextKey;
    expect([enUS[problem], zhCN[problem]]).toEqual(["An output gap must be linked to an output candidate.", "成果缺口必须关联候选成果，请先创建或选择候选成果。"]);
    expect(enUS.outputsGapNeedsCandidate).toBe("An output gap must be linked to an output candidate. Create or select a candidate first.");
  });
});

describe("object form edits as stored", () => {
  beforeEach(() => localStorage.clear());
  // Each record carries a field the form does not show (tags, a note in custom fields).
  const stored: Record<string, Record<string, unknown>> = {
    resultItem: { sourceType: "manual", sourceId: "manual:1", title: "Curve", resultType: "data", status: "marked", summary: "Brief", value: "4", unit: "min", tags: ["t"] },
    finding: { title: "Tender", summary: "Four minutes", findingType: "other", status: "confirmed", confidence: "high", maturity: "medium", tags: ["t"] },
    outputCandidate: { title: "SOP", description: "Claim", candidateType: "report", status: "pending_evaluation", maturity: "high", priority: "low", tags: ["t"] },
  };
  async function edit(layer: "resultItem" | "finding" | "outputCandidate", change: (form: ObjectForm) => ObjectForm, more: Record<string, unknown> = {}) {
    const created = await createOutputRecord(layer, { projectId: "p", customFields: [{ key: "note", value: "kept" }], ...stored[layer], ...more });
    const before = await getOutputRecord(layer, created.id);
    const opened = editForm(layer, await getOutputEntityView({ layer, id: created.id }), false);
    const form = change(opened);
    await updateOutputRecord(layer, created.id, formRecord(form, uuid, opened));
    const after = await getOutputRecord(layer, created.id);
    return { before: before!, after: after!, form, reopened: editForm(layer, await getOutputEntityView({ layer, id: created.id }), false) };
  }
  const same = ({ updatedAt: _u, ...rest }: Record<string, unknown>) => rest;

  it.each([
    ["resultItem", "value and unit emptied", (f: ObjectForm) => ({ ...f, value: "", unit: "" }), { value: undefined, unit: undefined }],
    ["finding", "confidence and maturity back to unset", (f: ObjectForm) => ({ ...f, confidence: "", maturity: "" }), { confidence: undefined, maturity: undefined }],
    ["outputCandidate", "description emptied", (f: ObjectForm) => withFormField(f, { description: "" }), { description: "" }],
    ["finding", "only the outline's first area edited", (f: ObjectForm) => withFormField(f, { outline: { ...f.outline, content: "Five minutes" } }), { summary: "Five minutes" }],
    ["outputCandidate", "only the outline's first area edited", (f: ObjectForm) => withFormField(f, { outline: { ...f.outline, coreClaim: "New claim" } }), { description: "New claim" }],
    ["resultItem", "nothing changed", (f: ObjectForm) => f, {}],
    ["finding", "nothing changed", (f: ObjectForm) => f, {}],
    ["outputCandidate", "nothing changed", (f: ObjectForm) => f, {}],
  ] as const)("%s, %s: stores exactly that and shows it again", async (layer, _name, change, changed) => {
    const { before, after, form, reopened } = await edit(layer, change);
    const expected: Record<string, unknown> = { ...same(before), ...changed };
    for (const [field, value] of Object.entries(changed)) if (value === undefined) delete expected[field];
    expect(same(after)).toEqual(expected);
    expect(reopened).toEqual(form);
  });

  it.each([
    ["a number", 8.4], ["an object", { mean: 8.4, sd: 0.3 }], ["a padded text", " 8.4 "],
  ])("a result item's title-only edit keeps its value as stored: %s", async (_name, value) => {
    const { before, after } = await edit("resultItem", (f) => ({ ...f, title: "Curve, renamed" }), { value, unit: " min ", summary: " Brief " });
    expect(after.title).toBe("Curve, renamed");
    expect(JSON.stringify(same({ ...after, title: before.title }))).toBe(JSON.stringify(same(before)));
  });

  it("sends a changed value as the trimmed text the person typed", async () => {
    expect((await edit("resultItem", (f) => ({ ...f, value: " 8.5 " }), { value: 8.4 })).after.value).toBe("8.5");
  });

  it("holds the description and the outline's first area as one value", () => {
    const form = createForm("finding", "p", "");
    const typed = withFormField(form, { description: "d" });
    expect(typed.outline.content).toBe("d");
    const outlined = withFormField(typed, { outline: { ...typed.outline, content: "e", other: "o" } });
    expect([outlined.description, outlined.outline.other]).toEqual(["e", "o"]);
    expect(withFormField(outlined, { outline: { ...outlined.outline, other: "p" } }).description).toBe("e");
  });
});

describe("lists and deposition", () => {
  const row = (id: string, title: string, status: string, preview?: string) => ({ id, title, status, structuredSummaryPreview: preview }) as OutputEntityRow;

  it("keeps rows by exact status and by keyword in title or preview, as plain text", () => {
    const rows = [row("a", "Growth (x+y)", "marked"), row("b", "Other", "ignored", "mentions X+Y here"), row("c", "None", "marked")];
    expect(filterRows(rows, { status: "", keyword: "X+Y" }).map((r) => r.id)).toEqual(["a", "b"]);
    expect(filterRows(rows, { status: "marked", keyword: "" }).map((r) => r.id)).toEqual(["a", "c"]);
  });

  it("prefills the new target from the source, hiding local paths", () => {
    const draft = depositionDraft("finding", "关键发现", "Curve", "", [{ value: "" }, { value: "see D:\\lab\\x.csv" }]);
    expect(draft).toMatchObject({ title: "关键发现: Curve", entityType: "phenomenon", description: "see [local path]" });
    expect(draft.outline.supportingEvidence).toBe("see [local path]");
    expect(depositionDraft("researchOutput", "正式成果", "C", "text", []).description).toBe("");
  });

  it.each([
    ["This output deposition already exists.", "outputDepositionDuplicate"],
    ["Output deposition target belongs to another project.", "outputDepositionCrossProject"],
    ["Invalid output deposition path: a -> b.", "outputDepositionInvalidPath"],
    ["Output deposition requires explicit user confirmation.", "outputDepositionConfirmationRequired"],
    ["disk full", "outputDepositionWriteFailed"],
  ])("deposition error %s reads %s", (message, key) => expect(depositionErrorKey(message)).toBe(key));

  it.each([
    ["Active output source link already exists for this owner and source.", "outputSourceDuplicate"],
    ["Output source link cannot point to itself.", "outputSourceSelfInvalid"],
    ["Unsupported output source relation: finding cannot use experiment.", "outputSourceInvalid"],
    ["sourceId is required for non-other output sources.", "outputSourceRequired"],
    ["boom", "outputSourceWriteFailed"],
  ])("source error %s reads %s", (message, key) => expect(sourceErrorKey(message)).toBe(key));
});

describe("context structure for the editor windows", () => {
  it.each([
    ["  ", "未填写"],
    ["a <!-- Vorlix:hidden --> b", "a [内部标记已省略] b"],
    ["见 C:\\data\\x.csv，继续", "见 [本地路径已省略]，继续"],
    ["/home/me/data.csv 与 a/b", "[本地路径已省略] 与 a/b"],
    ["ratio 1/2 stays", "ratio 1/2 stays"],
  ])("cleans %s", (value, expected) => expect(cleanContextValue(value)).toBe(expected));

  it("writes the heading, brief, project and outline lines", () => {
    expect(outputContextStructure("brief", "", [{ label: "支撑证据", value: "e" }])).toBe("## 成果上下文摘要\n- 简要说明：brief\n- 所属课题：未填写\n- 支撑证据：e");
  });
});

describe("outline labels", () => {
  it.each([
    ["resultItem", "结果摘要 关键指标或现象 实验条件简述 初步判断 可转化价值 其他"],
    ["finding", "发现内容 支撑证据 创新点或差异点 可靠性判断 适用边界或待补证据 其他"],
    ["outputCandidate", "核心主张 成果类型 创新贡献 证据链摘要 风险与缺口 其他"],
    ["outputGap", "缺口描述 缺口类型 影响对象 补强方案 完成标准 其他"],
    ["researchOutput", "成果摘要 成果类型 核心贡献 来源链摘要 归档说明或后续用途 其他"],
  ] as const)("%s: every key has its page label in both languages", (layer: OutputLayer, labels) => {
    const fields = outlineFields(layer);
    const zh = fields.map((field) => outlineLabel((key: TextKey) => zhCN[key], layer, field.stableKey, "?"));
    expect(zh.join(" ")).toBe(labels);
    const en = fields.map((field) => outlineLabel((key: TextKey) => enUS[key], layer, field.stableKey, "?"));
    expect(en.every((label) => /^[A-Z][A-Za-z ]+$/.test(label))).toBe(true);
  });
});
