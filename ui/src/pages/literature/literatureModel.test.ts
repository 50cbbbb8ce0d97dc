import { describe, expect, it } from "vitest";
import {
  adjustFiltersAfterSave, aggregateDetail, analysisProjectOf, degradationNoticeKey, emptyListTextKey, emptyLiteratureForm, INITIAL_FILTERS, literatureFormOf, literatureRecordFromForm,
  literatureContextStructure, pathDeletePreviewOf, selectionErrorText, withListedBase, type Catalog, type LiteratureFilters,
} from "./literatureModel";

type Row = Record<string, unknown>;

describe("literature record from the form", () => {
  it("splits authors at semicolons only, keywords and tags at commas, omits a non-numeric year and reads external-id lines", () => {
    const form = {
      ...emptyLiteratureForm(), title: "  Fish ", authors: "Li Hua; Wang，Zhao", year: "20x1", keywords: "a，b\nc", tags: "t1, t2",
      externalIdsText: "doi\nmystery|abc|https://x\nzotero||\n|", outlineMethodOverview: "Steam", outlineOther: "  ",
    };
    const record = literatureRecordFromForm(form);
    expect(record).toMatchObject({
      title: "Fish", authors: [{ name: "Li Hua" }, { name: "Wang，Zhao" }], keywords: ["a", "b", "c"], tags: ["t1", "t2"], primaryProjectId: null,
      externalIds: [{ source: "doi", id: "doi" }, { source: "other", id: "abc", url: "https://x" }, { source: "zotero", id: "zotero" }],
      customFields: [{ id: "outlineMethodOverview", name: "outlineMethodOverview", value: "Steam", valueType: "text" }],
    });
    expect(record).not.toHaveProperty("year");
    expect(literatureRecordFromForm({ ...form, year: " 2021 " }).year).toBe(2021);
  });

  it("sends the project only when it changed and keeps foreign custom fields", () => {
    const loaded = { id: "l1", primaryProjectId: "p1", customFields: [{ id: "x", name: "venueRank", value: "A" }, { id: "outlineLimitations", name: "outlineLimitations", value: "old" }] };
    const form = literatureFormOf(loaded, false);
    expect(form.outlineLimitations).toBe("old");
    const record = literatureRecordFromForm({ ...form, title: "T", outlineLimitations: "" }, loaded);
    expect(record).not.toHaveProperty("primaryProjectId");
    expect(record.customFields).toEqual([{ id: "x", name: "venueRank", value: "A" }]);
    expect(literatureRecordFromForm({ ...form, title: "T", primaryProjectId: "" }, loaded).primaryProjectId).toBeNull();
  });
});

describe("filters", () => {
  const filters = (patch: Partial<LiteratureFilters>): LiteratureFilters => ({ ...INITIAL_FILTERS, ...patch });
  it.each([
    [filters({ primaryProjectId: "p1" }), { primaryProjectId: null }, filters({ primaryProjectId: "" })],
    [filters({ primaryProjectId: "p1" }), { primaryProjectId: "p2" }, filters({ primaryProjectId: "p2" })],
    [filters({}), { primaryProjectId: "p2" }, filters({})],
    [filters({ keyword: "fish", tag: "t", importance: "core" }), { title: "Big Fish", tags: ["u"], importance: "low" }, filters({ keyword: "fish" })],
    [filters({ archiveStatus: "active" }), { isArchived: true }, filters({ archiveStatus: "all" })],
    [filters({ archiveStatus: "archived" }), { isArchived: false }, filters({ archiveStatus: "active" })],
  ])("%j after saving %j", (before, entry, after) => {
    expect(adjustFiltersAfterSave(before, entry as Row)).toEqual(after);
  });

  it.each([
    [filters({ primaryProjectId: "p" }), "literatureProjectEmpty"],
    [filters({ archiveStatus: "all" }), "literatureFilterEmpty"],
    [filters({}), "literatureEmpty"],
  ])("empty list text of %j", (value, key) => expect(emptyListTextKey(value)).toBe(key));
});

describe("detail aggregation", () => {
  const ready: Catalog = { status: "ready", projects: [{ id: "p1", title: "Project" }] };
  const readiness = (outline: string, notes: string, blockers: Row[] = []) => ({
    channels: { literature_outline: { readiness: { currentResourceReady: outline } }, dedicated_notes: { readiness: { currentResourceReady: notes } } }, blockers,
  });
  const detail = (id: string, provisioningReadiness: Row) => async () => ({ literature: { id }, provisioningReadiness });

  it("is ready with both channels ready and a known project", async () => {
    const result = await aggregateDetail({ id: "l1", primaryProjectId: "p1" }, ready, detail("l1", readiness("ready", "ready")));
    expect(result).toMatchObject({ status: "ready", managementDetail: { projectRelation: { status: "ready", projectTitle: "Project" }, manuscriptReadiness: "ready", degradationKinds: [] } });
  });

  it("degrades for an orphaned project and missing files, and keeps editing and deleting", async () => {
    const result = await aggregateDetail({ id: "l1", primaryProjectId: "gone" }, ready, detail("l1", readiness("missing", "ready", [{ code: "MANUSCRIPT_RESOURCE_MISSING" }])));
    expect(result).toMatchObject({
      status: "degraded",
      managementDetail: {
        degradationKinds: ["project-reference-orphaned", "physical-file-missing"], manuscriptReadiness: "missing",
        capabilities: { canEditMetadata: true, canDelete: true, canOpenOutline: false, canOpenNotes: true },
      },
    });
    expect(result.status !== "empty" && result.status !== "error" && degradationNoticeKey(result.managementDetail)).toBe("noticeOrphaned");
  });

  it.each([
    ["MANUSCRIPT_RESOURCE_MISSING: gone", { status: "unassigned" }, "physical-file-missing", "missing"],
    ["BINDING broken", { status: "unassigned" }, "manuscript-readiness-degraded", "blocked"],
    ["network down", { status: "unassigned" }, "detail-aggregation-failed", "blocked"],
  ])("classifies a thrown load %j", async (message, _relation, kind, readinessState) => {
    const result = await aggregateDetail({ id: "l1" }, ready, async () => { throw new Error(message); });
    expect(result).toMatchObject({ status: "degraded", managementDetail: { degradationKinds: [kind], manuscriptReadiness: readinessState, capabilities: { canOpenOutline: false } } });
  });

  it("names a missing or foreign detail and turns codes into texts", async () => {
    expect(await aggregateDetail({ id: "l1" }, { status: "unavailable" }, async () => null)).toMatchObject({ status: "error", code: "LITERATURE_SELECTION_DETAIL_MISSING" });
    expect(await aggregateDetail({ id: "l1" }, ready, detail("l2", readiness("ready", "ready")))).toMatchObject({ code: "LITERATURE_SELECTION_DETAIL_MISMATCH" });
    expect(selectionErrorText("en-US", "LITERATURE_SELECTION_DETAIL_MISSING", "")).toBe("所选文献不存在或已删除。");
    expect(selectionErrorText("zh-CN", "LITERATURE_SELECTION_DETAIL_LOAD_FAILED", "boom")).toBe("文献详情加载失败：boom");
  });

  it("shows a failed load's entry as listed again, and leaves a loaded detail alone", async () => {
    const stale = { id: "l1", isArchived: false };
    const listed = [{ id: "l2" }, { id: "l1", isArchived: true }];
    const failed = await aggregateDetail(stale, ready, async () => { throw new Error("OwnerAuthorityUnavailable"); });
    expect(withListedBase(failed, listed)).toMatchObject({ status: "degraded", managementDetail: { baseLiterature: { isArchived: true }, degradationKinds: ["detail-aggregation-failed"] } });
    expect(withListedBase(failed, [{ id: "l2" }])).toBe(failed);
    const loaded = await aggregateDetail(stale, ready, detail("l1", readiness("missing", "ready")));
    expect(withListedBase(loaded, listed)).toBe(loaded);
  });

  it("reports an unavailable catalog as its own relation", async () => {
    const result = await aggregateDetail({ id: "l1", primaryProjectId: "p1" }, { status: "unavailable" }, detail("l1", readiness("ready", "ready")));
    expect(result).toMatchObject({ managementDetail: { projectRelation: { status: "unavailable", reason: "PLANNING_AUTHORITY_UNAVAILABLE" }, degradationKinds: ["planning-authority-unavailable"] } });
  });
});

describe("literature context structure", () => {
  it("lists the intro fields and the active channel's outline in the chosen language", () => {
    const readContext = { intro: { title: "Fish", authors: [{ name: "Li" }, { name: "Wang" }], year: 2020 }, structuredOutline: { abstract: "A" }, knowledgeDeposit: { projectRelevance: "High" } };
    const zh = literatureContextStructure("zh-CN", readContext, "literature_outline")!;
    expect(zh.split("\n").slice(0, 5)).toEqual(["## 文献上下文摘要", "", "- 标题：Fish", "- 作者：Li, Wang", "- 年份：2020"]);
    expect(zh).toContain("- 类型：未填写");
    expect(zh).toContain("### 摘要\n\nA\n\n### 研究问题\n\n未填写");
    const en = literatureContextStructure("en-US", readContext, "dedicated_notes")!;
    expect(en).toContain("- Title: Fish");
    expect(en).toContain("### Project relevance suggestion\n\nHigh");
    expect(literatureContextStructure("zh-CN", undefined, "dedicated_notes")).toBeUndefined();
  });
});

describe("the analysis project and the path delete preview", () => {
  const catalog: Catalog = { status: "ready", projects: [{ id: "p1", title: "Project" }] };
  it.each([
    [{ primaryProjectId: "p9" }, "p1", catalog, "p9"],
    [{}, "p1", catalog, "p1"],
    [{ primaryProjectId: "  " }, "p2", catalog, undefined],
    [{}, "p1", { status: "unavailable" } as Catalog, undefined],
    [undefined, "", catalog, undefined],
  ])("entry %j under filter %j expects %j", (entry, filter, known, expected) => {
    expect(analysisProjectOf(entry as Row | undefined, filter, known)).toBe(expected);
  });

  it.each([
    ["zh-CN", "data_folder", "数据文件夹"], ["en-US", "data_folder", "Data folder"], ["zh-CN", "", "其他"], ["en-US", "", "Other"], ["en-US", "lab_sheet", "lab_sheet"],
  ])("names the reference by its file-type label in %s (%j)", (language, fileType, label) => {
    const preview = pathDeletePreviewOf(language, { id: "l1", title: "Fish" }, { id: "f1", title: "Raw", path: "/data/raw", fileType });
    expect(preview.affectedItems?.[1]).toMatchObject({ entityType: "fileRef", title: "Raw", description: label, severity: "warning" });
  });
});
