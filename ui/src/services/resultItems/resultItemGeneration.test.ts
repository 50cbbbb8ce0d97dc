import { describe, expect, it } from "vitest";
import { linkedItemStore } from "./primaryLinkedItem.testkit";
import { createResultItemGenerationService, type ResultItemGenerationPorts } from "./resultItemGeneration";

type Row = Record<string, unknown>;

function setup(options: { existing?: number; refusals?: string[] } = {}) {
  const store = linkedItemStore(options.refusals);
  const ports: ResultItemGenerationPorts = { ...store.ports, countResultItemsUsingSource: async () => options.existing ?? 0 };
  return { service: createResultItemGenerationService(ports), items: store.items, links: store.links };
}

const literature: Row = {
  id: "lit-1", title: "Fish   and\tvinegar", primaryProjectId: "p1", authors: [{ name: "Li" }, { name: "Wang" }], year: 2021, venue: "J. Food",
  readingStatus: "reading", abstract: "Data at /home/me/data.csv and C:\\x\\y.txt",
  customFields: [{ id: "outlineMethodOverview", name: "outlineMethodOverview", value: "Steam" }],
};

describe("result-item drafts", () => {
  it("builds the outline draft with redacted, bounded texts and the duplicate hint", async () => {
    const { service } = setup({ existing: 2 });
    const draft = await service.buildLiteratureOutlineResultItemDraft({ literature });
    expect(draft).toMatchObject({
      trigger: "literatureOutline", sourceType: "literature", sourceId: "lit-1", projectId: "p1", resultType: "document", summary: "", structuredSummary: {},
      resultItemTitle: "文献纲要结果：Fish and vinegar", sourceNote: "来源于文献纲要：Fish and vinegar",
      sourceSummarySnapshot: "作者：Li, Wang\n年份：2021\n来源期刊/会议：J. Food\n阅读状态：reading\nData at [local path] and [local path]\nSteam",
    });
    expect(draft.duplicateHint).toContain("literature");
    expect(draft.duplicateHint).toContain("2");
    const long = await service.buildLiteratureProjectNoteResultItemDraft({ literature: { ...literature, abstract: "长".repeat(2000) } });
    expect(Array.from(long.sourceSummarySnapshot)).toHaveLength(900);
    expect(long.sourceSummarySnapshot.endsWith("…")).toBe(true);
    expect(long).toMatchObject({ trigger: "literatureProjectNote", resultItemTitle: "专属课题笔记结果：Fish and vinegar", sourceNote: "来源于文献专属课题笔记：Fish and vinegar" });
    expect(long.duplicateHint).toBeDefined();
  });

  it.each([
    [null, "Literature was not found."],
    [{ literature: { ...literature, primaryProjectId: "  " } }, "Cannot determine a project for this literature-generated ResultItem."],
  ])("refuses a literature draft %#", async (source, message) => {
    await expect(setup().service.buildLiteratureOutlineResultItemDraft(source)).rejects.toThrow(message);
  });

  it("builds the review draft from its first four non-empty sections", async () => {
    const { service } = setup();
    const review = {
      id: "rv-1", title: "Q3", projectId: "p1", reviewType: "periodic", periodLabel: "Q3", periodStart: "2026-07-01", periodEnd: "2026-09-30",
      outlineSections: [{ key: "a", content: "1" }, { key: "b", content: " " }, { key: "c", content: "3" }, { key: "d", content: "4" }, { key: "e", content: "5" }, { key: "f", content: "6" }],
    };
    const draft = await service.buildReviewResultItemDraft(review);
    expect(draft).toMatchObject({ trigger: "review", resultType: "text", resultItemTitle: "复盘结果：Q3", sourceNote: "来源于复盘：Q3" });
    expect(draft.sourceSummarySnapshot).toBe("复盘类型：periodic\n周期：Q3\n日期范围：2026-07-01 - 2026-09-30\na: 1\nc: 3\nd: 4\ne: 5");
    expect(draft.duplicateHint).toBeUndefined();
    await expect(service.buildReviewResultItemDraft({ ...review, projectId: "" })).rejects.toThrow("Cannot determine a project for this review-generated ResultItem.");
  });
});

describe("creating a result item from a draft", () => {
  it("creates the item with its trigger field and the primary source link, redacting edited texts", async () => {
    const { service, items, links } = setup();
    const draft = await service.buildLiteratureOutlineResultItemDraft({ literature });
    const { resultItem, sourceLink } = await service.createResultItemFromLiteratureOutline({ ...draft, resultItemTitle: " see  /tmp/x.md ", summary: "in ~/notes/a.md" }, { confirmedByUser: true });
    expect(resultItem).toMatchObject({
      projectId: "p1", sourceType: "literature", sourceId: "lit-1", title: "see [local path]", summary: "in [local path]", status: "pending_review", tags: [],
      customFields: [{ id: "literature-review-output-generation:literatureReviewOutputGenerationTrigger", name: "literatureReviewOutputGenerationTrigger", value: "literatureOutline", valueType: "text", group: "outputGeneration" }],
    });
    expect(sourceLink).toMatchObject({ ownerType: "resultItem", ownerId: resultItem.id, relationType: "primary", sourceTitleSnapshot: "Fish and vinegar", sourceNote: draft.sourceNote });
    expect([items.length, links.length]).toEqual([1, 1]);
  });

  it.each([
    [{}, {}, "User confirmation is required before creating a ResultItem."],
    [{ resultItemTitle: "  " }, { confirmedByUser: true }, "结果项标题不能为空。"],
  ])("refuses %#, writing nothing", async (edit, options, message) => {
    const { service, items, links } = setup();
    const draft = await service.buildLiteratureProjectNoteResultItemDraft({ literature });
    await expect(service.createResultItemFromLiteratureProjectNote({ ...draft, ...edit }, options)).rejects.toThrow(message);
    expect([items.length, links.length]).toEqual([0, 0]);
  });

  it("stores neither the item nor its link when the store refuses them; the same confirm then stores one of each with what is typed then", async () => {
    const refusal = "failed to save SQLite record: database is locked";
    const { service, items, links } = setup({ refusals: [refusal, refusal] });
    const draft = await service.buildLiteratureProjectNoteResultItemDraft({ literature });
    for (const title of ["First", "Second"]) {
      await expect(service.createResultItemFromLiteratureProjectNote({ ...draft, resultItemTitle: title }, { confirmedByUser: true })).rejects.toThrow(refusal);
      expect([items.length, links.length]).toEqual([0, 0]);
    }
    const { resultItem, sourceLink } = await service.createResultItemFromLiteratureProjectNote({ ...draft, resultItemTitle: "Corrected", summary: "Typed last" }, { confirmedByUser: true });
    expect([items, links]).toEqual([[resultItem], [sourceLink]]);
    expect([resultItem.title, resultItem.summary, sourceLink.ownerId]).toEqual(["Corrected", "Typed last", resultItem.id]);
  });
});
