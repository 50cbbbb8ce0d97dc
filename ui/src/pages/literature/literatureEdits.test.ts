// The entry editor over the real local collection: an emptied field is stored empty, every other
// field (shown by the form or not) stays as it was, and an unchanged form saves back to itself.
import { beforeEach, describe, expect, it } from "vitest";
import { COLLECTIONS } from "../../data/collections/descriptors";
import { EntityCollectionRepository } from "../../data/collections/repository";
import type { Row } from "../../data/row";
import { createLiteratureService } from "../../services/literatureService";
import { literatureFormOf, literatureRecordFromForm, type LiteratureForm } from "./literatureModel";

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
    lifecycleDecision: async () => ({ canWrite: true }), closeCleanSessions: async () => true, createLog: async () => ({ id: "log" }),
    recordRecycleEntry: async () => undefined, publish: (feedback) => feedback,
  });
  return { literatures, service };
}

async function seed() {
  const { literatures, service } = setup();
  const { literature } = await service.createLiterature(full);
  return { literatures, service, id: String(literature!.id) };
}

async function save(edit: (form: LiteratureForm) => LiteratureForm) {
  const { literatures, service, id } = await seed();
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

  it("saves an untouched form back to the same record and the same form", async () => {
    const { before, after } = await save((form) => form);
    expect(kept(after)).toEqual(kept(before));
    expect(literatureFormOf(after, false)).toEqual(literatureFormOf(before, false));
  });
});
