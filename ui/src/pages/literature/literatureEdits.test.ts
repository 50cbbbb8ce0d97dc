// The entry and notes editors over the real local collection: an emptied field is stored empty,
// every other field (shown by the form or not) stays as it was, and an unchanged form saves back to itself.
import { beforeEach, describe, expect, it } from "vitest";
import { COLLECTIONS } from "../../data/collections/descriptors";
import { applyRecordWrites } from "../../data/collections/recordWrites";
import { EntityCollectionRepository } from "../../data/collections/repository";
import type { Row } from "../../data/row";
import { createLiteratureService } from "../../services/literatureService";
import { literatureFormOf, literatureRecordFromForm, notesCustomFields, notesFormOf, type LiteratureForm } from "./literatureModel";

const authors = [
  { name: "林晓舟", affiliation: "示例研究机构（虚构）", orcid: "0000-0001-2345-6789", order: 1 },
  { name: "Smith, John", affiliation: "Lake Institute", order: 2 },
];
const full = {
  title: "Heat and texture", authors, year: 2019, venue: "Food Notes", publicationType: "journal_article", abstract: "Abstract text", doi: "10.1/x",
  keywords: ["fish, freshwater", "heat"], tags: ["demo"], importance: "core", readingStatus: "summarized", primaryProjectId: "p1",
  customFields: [{ id: "rank", name: "venueRank", value: "A" }], aiMetadata: { note: "kept" }, source: "imported",
};

function setup() {
  const literatures = new EntityCollectionRepository(COLLECTIONS.literatures);
  const service = createLiteratureService({
    literatures, projects: async () => [{ id: "p1" }, { id: "p2" }], provision: async () => ({ status: "success" }),
    lifecycleDecision: async () => ({ canWrite: true }), closeCleanSessions: async () => true, applyWrites: applyRecordWrites, publish: (feedback) => feedback,
  });
  return { literatures, service };
}

// Stored values the form shows otherwise than they are kept: external ids the form's lines cannot
// carry, padded hidden texts, a year kept as text, an unknown reading status, custom fields with
// members of their own, and outline texts with surrounding blanks.
const odd = {
  title: "Odd entry", year: "2019", readingStatus: "to_review", pdfPath: " /papers/odd.pdf ", localFilePath: "/papers/odd/", bibtexKey: " odd2019", citationKey: "Odd:2019 ",
  externalIds: [
    { source: "arxiv", id: "2101.00001" }, { source: "doi", url: "https://doi.org/10.1/odd" }, { source: "zotero", id: "Z1", url: "zotero://select/Z1", addedBy: "import" },
  ],
  customFields: [
    { id: "outlineResearchProblem", name: "outlineResearchProblem", value: "  Why fish soften  ", valueType: "text", group: "outline", source: "ai" },
    { id: "kp", name: "knowledgeProjectSummary", value: "Summary kept", valueType: "text", confirmedAt: "2026-01-01" },
    { id: "rank", name: "venueRank", value: 3 },
    { id: "outlineOther", name: "outlineOther", value: "Other text", valueType: "text" },
  ],
};

async function save(edit: (form: LiteratureForm) => LiteratureForm, record: Row = full) {
  const { literatures, service } = setup();
  const id = String(record === full ? (await service.createLiterature(full)).literature!.id : (await literatures.create(record)).id);
  const before = (await literatures.getById(id))!;
  await service.updateLiterature(id, literatureRecordFromForm(edit(literatureFormOf(before, false)), before));
  return { before, after: (await literatures.getById(id))! };
}

const kept = (record: Row, ...without: string[]): Row => {
  const copy: Row = { ...record };
  for (const field of ["updatedAt", ...without]) delete copy[field];
  return copy;
};

beforeEach(() => localStorage.clear());

describe("literature edit form", () => {
  it.each([
    ["doi", "doi"], ["venue", "venue"], ["year", "year"], ["abstract", "abstract"], ["publicationType", "publicationType"], ["importance", "importance"],
  ] as const)("%s emptied is stored empty and nothing else moves", async (formField, field) => {
    const { before, after } = await save((form) => ({ ...form, [formField]: "" }));
    expect(field in after).toBe(false);
    expect(kept(after, field)).toEqual(kept(before, field));
  });

  it("keeps the stored authors, keywords and tags byte for byte when only the title changes", async () => {
    const { before, after } = await save((form) => ({ ...form, title: "Heat, texture and time" }));
    expect(after.title).toBe("Heat, texture and time");
    expect(JSON.stringify(after.authors)).toBe(JSON.stringify(authors));
    expect(kept(after, "title")).toEqual(kept(before, "title"));
  });

  it("keeps each surviving author's other fields and a comma inside a name when the authors change", async () => {
    const { after } = await save((form) => ({ ...form, authors: `Smith, John; 周墨；${form.authors.split("; ")[0]}` }));
    expect(after.authors).toEqual([authors[1], { name: "周墨" }, authors[0]]);
  });

  it("splits changed keywords at commas but keeps them as stored while their text is unchanged", async () => {
    expect((await save((form) => form)).after.keywords).toEqual(["fish, freshwater", "heat"]);
    expect((await save((form) => ({ ...form, keywords: "heat, steam" }))).after.keywords).toEqual(["heat", "steam"]);
  });

  it("keeps what the form cannot show byte for byte when only the title changes", async () => {
    const { before, after } = await save((form) => ({ ...form, title: "Odd entry, renamed" }), odd);
    expect(after.title).toBe("Odd entry, renamed");
    expect(JSON.stringify(kept(after, "title"))).toBe(JSON.stringify(kept(before, "title")));
  });

  it("writes only the outline text that changed, keeping the other custom fields as stored", async () => {
    const { after } = await save((form) => ({ ...form, outlineOther: "New other" }), odd);
    expect(after.customFields).toEqual([odd.customFields[0], odd.customFields[1], odd.customFields[2], { id: "outlineOther", name: "outlineOther", value: "New other", valueType: "text" }]);
    expect(after.externalIds).toEqual(odd.externalIds);
  });

  it("parses the external ids only when their text changed", async () => {
    const { after } = await save((form) => ({ ...form, externalIdsText: `${form.externalIdsText}\ndoi` }), odd);
    expect(after.externalIds).toEqual([
      { source: "other", id: "2101.00001" }, { source: "doi", id: "https://doi.org/10.1/odd" }, { source: "zotero", id: "Z1", url: "zotero://select/Z1" }, { source: "doi", id: "doi" },
    ]);
  });

  it("saves an untouched form back to the same record and the same form", async () => {
    const { before, after } = await save((form) => form);
    expect(kept(after)).toEqual(kept(before));
    expect(literatureFormOf(after, false)).toEqual(literatureFormOf(before, false));
  });
});

describe("project notes editor", () => {
  it("writes only the notes changed since the editor opened", () => {
    const opened = notesFormOf(odd, false);
    const fields = notesCustomFields(odd, { ...opened, other: "Reusable later" }, opened);
    expect(fields).toEqual([...odd.customFields, { id: "knowledgeOther", name: "knowledgeOther", value: "Reusable later", valueType: "text" }]);
    expect(notesCustomFields(odd, opened, opened)).toBeUndefined();
  });
});
