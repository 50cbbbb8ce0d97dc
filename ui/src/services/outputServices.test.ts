import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FNV1A32_STANDARD_OFFSET, fnv1a32Text } from "../data/hashes";
import { COLLECTION_DATASET_VERSION, COLLECTIONS, type CollectionName } from "../data/collections/descriptors";
import { ManuscriptSessionTable } from "../data/lifecycle/manuscriptSessionTable";
import { subscribeRefreshEvents, type RefreshEvent } from "../data/refreshEvents";
import {
  deleteOutputConversionRelationsByQuery, ensureOutputConversionRelation, updateOutputConversionRelation, validateOutputConversionRelation,
} from "./outputConversionRelationService";
import {
  convertOutputCandidateToResearchOutput, createFinding, createFindingFromResultItems, createOutputCandidateRecord, createOutputRecord, ignoreOutputGap, updateOutputRecord,
  linkFindingToResultItems, manualResolveOutputGap, markResultItemAsAsset, setOutputGapStatus, unmarkResultItemAsAsset,
} from "./outputConversionService";
import { buildOutputDeleteConfirmation, buildOutputDeletePreview, deleteSeverity, type DeletePreviewPorts } from "./outputDeletePreview";
import { executeOutputDeposition } from "./outputDeposition";
import { getOutputEntityDetail, getOutputEntityView, listOutputEntities, listOutputRows, objectFileRefs, sharedLayerRecords, sharedListReads } from "./outputEntityQueries";
import { manuscriptBindingClient } from "./fileRefRepository";
import { resolveBindingIdentity } from "./manuscriptBindingService";
import { manuscriptBindingService } from "./windowManuscriptBindings";
import { normalizeOutputStatus, normalizeStructuredSummary, structuredSummaryList, structuredSummaryPreview } from "./outputLayers";
import { commitOutputLifecycleLocally, softDeleteOutputEntity, type SoftDeletePorts } from "./outputLifecycleCommit";
import { createOutputSourceLink, removeOutputSourceLink, updateOutputSourceLink } from "./outputSourceLinkService";
import { addOutputFileRefMetadata, pathRecordViews, removeOutputFileRefMetadata, updateOutputFileRefMetadata, type PathRecordPorts } from "./outputPathRecords";
import { collectionRepository } from "../data/collections/repository";
import { createFileRefService, DeletedFileRefIdentityError } from "./fileRefService";
import { createOperationLog } from "./operationLogService";
import { recycleBinService } from "./windowRecycleBin";

// A test may make the experiment relation of the next result item fail.
const relationWrite = vi.hoisted(() => ({ fails: false }));
vi.mock("./entityLinkService", async (importOriginal) => {
  const real = await importOriginal<typeof import("./entityLinkService")>();
  return {
    ...real,
    ensureEntityLink: (...args: Parameters<typeof real.ensureEntityLink>) => (relationWrite.fails ? Promise.reject(new Error("Planning write refused.")) : real.ensureEntityLink(...args)),
  };
});

const T0 = "2026-01-01T00:00:00.000Z";
const key = (name: CollectionName) => COLLECTIONS[name].storageKey;
function seed(name: CollectionName, records: Record<string, unknown>[]) {
  localStorage.setItem(key(name), JSON.stringify(records.map((record) => ({ createdAt: T0, updatedAt: T0, deletedAt: null, ...record }))));
  localStorage.setItem(`${key(name)}.datasetVersion`, COLLECTION_DATASET_VERSION);
}
const stored = (name: CollectionName) => JSON.parse(localStorage.getItem(key(name)) ?? "[]") as Record<string, unknown>[];
const live = (name: CollectionName) => stored(name).filter((record) => !record.deletedAt);

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.restoreAllMocks();
  relationWrite.fails = false;
});

describe("conversion relation pairs", () => {
  it.each([
    ["supports", "finding", "outputGap", undefined],
    ["supports", "outputCandidate", "outputGap", undefined],
    ["blocks", "outputGap", "outputCandidate", undefined],
    ["extends", "finding", "finding", undefined],
    ["supports", "resultItem", "finding", "Invalid supports relation: resultItem -> finding."],
    ["converted_to", "finding", "researchOutput", "Invalid converted_to relation: finding -> researchOutput."],
    ["made_up", "finding", "finding", "Invalid made_up relation: finding -> finding."],
  ])("%s from %s to %s", (relationType, sourceType, targetType, problem) => {
    expect(validateOutputConversionRelation({ relationType, sourceType, sourceId: "a", targetType, targetId: "b" })).toBe(problem);
  });

  it("refuses blank ids and an edge from an entity to itself", () => {
    expect(validateOutputConversionRelation({ relationType: "extends", sourceType: "finding", sourceId: " ", targetType: "finding", targetId: "b" }))
      .toBe("OutputConversionRelation sourceId and targetId are required.");
    expect(validateOutputConversionRelation({ relationType: "extends", sourceType: "finding", sourceId: "a", targetType: "finding", targetId: "a" }))
      .toBe("OutputConversionRelation cannot point to the same entity.");
  });
});

describe("status mapping", () => {
  it.each([
    ["finding", "validated", "confirmed"], ["finding", "ready_for_output", "confirmed"], ["finding", "ignored", "abandoned"], ["finding", "odd", "pending_confirmation"],
    ["outputCandidate", "ready", "ready_for_formal"], ["outputCandidate", "converted", "converted"], ["outputCandidate", undefined, "pending_evaluation"],
    ["outputGap", "linked_to_task", "task_created"], ["outputGap", "linked_to_route", "route_feedback_created"], ["outputGap", "ignored", "abandoned"],
    ["researchOutput", "active", "draft"], ["researchOutput", "archived", "archived"], ["resultItem", "marked", "marked"], ["resultItem", "", "pending_review"],
  ] as const)("%s %s reads as %s", (layer, value, expected) => expect(normalizeOutputStatus(layer, value)).toBe(expected));
});

describe("structured summary", () => {
  it("keeps exactly the layer's sections in order, as text, without unknown keys or the direct field", () => {
    const normalized = normalizeStructuredSummary("finding", { other: 3, content: "direct", supportingEvidence: null, stray: "x", noveltyDifference: "new" });
    expect(Object.entries(normalized)).toEqual([
      ["supportingEvidence", ""], ["noveltyDifference", "new"], ["reliabilityJudgement", ""], ["boundaryOrMissingEvidence", ""], ["other", "3"],
    ]);
  });

  it("is stored as the switch's list of sections whatever form the caller sent, the direct field in its own column", async () => {
    const list = (values: string[]) => ["supportingEvidence", "noveltyDifference", "reliabilityJudgement", "boundaryOrMissingEvidence", "other"]
      .map((key, index) => ({ key, value: values[index] ?? "", order: index + 2 }));
    // A page form (list with the direct key), an import conversion (list with orders) and an old map.
    const fromForm = await createOutputRecord("finding", { projectId: "p1", title: "F", structuredSummary: [{ key: "content", value: "direct" }, { key: "other", value: "o" }] });
    expect(fromForm).toMatchObject({ summary: "direct", structuredSummary: list(["", "", "", "", "o"]) });
    const fromImport = await createOutputRecord("finding", { projectId: "p1", title: "I", structuredSummary: list(["e", "n"]) });
    expect(fromImport.structuredSummary).toEqual(list(["e", "n"]));
    const bare = await createOutputRecord("finding", { projectId: "p1", title: "B" });
    expect(bare.structuredSummary).toEqual(list([]));
    await updateOutputRecord("finding", bare.id, { structuredSummary: { supportingEvidence: "map", stray: "x" } });
    expect(stored("findings").find((r) => r.id === bare.id)?.structuredSummary).toEqual(list(["map"]));
    expect(structuredSummaryList("finding", { summary: "d", structuredSummary: list(["e"]) }).map((e) => e.value)).toEqual(["d", "e", "", "", "", ""]);
  });

  it("previews labels and values with local paths hidden and cuts long text at 180 characters", () => {
    const entries = structuredSummaryList("resultItem", { summary: "see C:\\data\\run 1.csv and /home/me/x.txt", structuredSummary: { other: "z" } });
    expect(structuredSummaryPreview(entries)).toBe("结果摘要: see [local path] 1.csv and [local path] | 关键指标或现象 | 实验条件简述 | 初步判断 | 可转化价值 | 其他: z");
    const long = structuredSummaryPreview(structuredSummaryList("resultItem", { summary: "x".repeat(400) })) ?? "";
    expect(long).toHaveLength(180);
    expect(long.endsWith("…")).toBe(true);
  });
});

describe("output entity list", () => {
  beforeEach(() => {
    seed("findings", [
      { id: "f-old", projectId: "p1", title: "Old", status: "validated", updatedAt: "2026-01-01T00:00:00.000Z" },
      { id: "f-b", projectId: "p1", title: "Tie b", status: "pending_confirmation", updatedAt: "2026-01-03T00:00:00.000Z" },
      { id: "f-a", projectId: "p1", title: "Tie a", status: "pending_confirmation", updatedAt: "2026-01-03T00:00:00.000Z", summary: "needle (a+b)" },
      { id: "f-other", projectId: "p2", title: "Other project", status: "confirmed" },
    ]);
    seed("outputs", [
      { id: "o-1", projectId: "p1", outputName: "Kept", status: "draft" },
      { id: "o-2", projectId: "p1", outputName: "Archived", status: "archived" },
    ]);
  });

  it("orders newest first with ties by id, filters by mapped status and plain-text keyword", async () => {
    expect((await listOutputEntities({ layer: "finding", projectId: "p1" })).map((row) => row.id)).toEqual(["f-a", "f-b", "f-old"]);
    expect((await listOutputEntities({ layer: "finding", projectId: "p1", status: "confirmed" })).map((row) => row.id)).toEqual(["f-old"]);
    expect((await listOutputEntities({ layer: "finding", projectId: "p1", keyword: " (A+B) " })).map((row) => row.id)).toEqual(["f-a"]);
    expect((await listOutputEntities({ layer: "finding", projectId: "p1", offset: 1, limit: 1.9 })).map((row) => row.id)).toEqual(["f-b"]);
  });

  it("drops archived research outputs unless asked and refuses a blank project", async () => {
    expect((await listOutputEntities({ layer: "researchOutput", projectId: "p1" })).map((row) => row.title)).toEqual(["Kept"]);
    expect(await listOutputEntities({ layer: "researchOutput", projectId: "p1", includeArchived: true })).toHaveLength(2);
    await expect(listOutputEntities({ layer: "finding", projectId: " " })).rejects.toThrow("listOutputEntities requires projectId.");
  });
});

describe("lists and details over one shared read of the layers", () => {
  beforeEach(() => {
    seed("findings", [
      { id: "f-1", projectId: "p1", title: "Shown", status: "validated", updatedAt: "2026-01-02T00:00:00.000Z" },
      { id: "f-2", projectId: "p1", title: "Second", status: "pending_confirmation" },
      { id: "f-gone", projectId: "p1", title: "Deleted", deletedAt: "2026-01-05T00:00:00.000Z" },
    ]);
    seed("outputCandidates", [{ id: "c-1", projectId: "p1", title: "Candidate", status: "pending_evaluation" }]);
    seed("outputConversionRelations", [
      { id: "r-1", projectId: "p1", sourceType: "finding", sourceId: "f-1", targetType: "outputCandidate", targetId: "c-1", relationType: "supports" },
      { id: "r-2", projectId: "p1", sourceType: "finding", sourceId: "f-1", targetType: "finding", targetId: "f-gone", relationType: "extends" },
      { id: "r-3", projectId: "p1", sourceType: "finding", sourceId: "f-2", targetType: "finding", targetId: "f-1", relationType: "contradicts" },
    ]);
  });

  it.each([
    ["finding", "f-1"], // an outgoing relation to a live record and one to a deleted record
    ["finding", "f-2"],
    ["outputCandidate", "c-1"], // an incoming relation
    ["finding", "f-gone"], // a deleted record is not found
    ["finding", "missing"],
  ] as const)("the detail of %s %s is what separate reads give", async (layer, id) => {
    const held = await getOutputEntityDetail({ layer, id }, { ...sharedListReads(), records: sharedLayerRecords() });
    expect(held).toEqual(await getOutputEntityDetail({ layer, id }));
    // The page's view is the detail without its binding, and reads none.
    const bindingReads = vi.spyOn(manuscriptBindingClient, "readIdentityRecords");
    const { manuscript: _manuscript, ...rest } = held;
    const read = rest.boundary.sourceBoundary.filter((source) => source !== "manuscriptBinding");
    expect(await getOutputEntityView({ layer, id }, { ...sharedListReads(), records: sharedLayerRecords() })).toEqual({ ...rest, boundary: { ...rest.boundary, sourceBoundary: read } });
    expect(bindingReads).not.toHaveBeenCalled();
    if (id === "f-1") expect(held.relationSummary.map((entry) => [entry.id, entry.targetMissing, entry.targetTitle])).toEqual([["r-1", false, "Candidate"], ["r-2", true, ""], ["r-3", false, "Second"]]);
  });

  it("gives as the detail's manuscript warnings the binding identity's errors", async () => {
    // Without a backend the binding read fails.
    expect((await getOutputEntityDetail({ layer: "finding", id: "f-1" })).manuscript)
      .toEqual({ identityResolved: false, identityStatus: "error", availabilityStatus: "not-checked", warnings: ["MANUSCRIPT_BINDING_READ_FAILED"] });
    const key = { ownerType: "finding", ownerId: "f-1", manuscriptChannel: "primary" };
    const identity = resolveBindingIdentity(key, { binding: { ...key, currentFileRefId: "ref-gone", defaultFolderFileRefId: "ref-folder" }, fileRefs: [] });
    vi.spyOn(manuscriptBindingService, "resolveIdentity").mockResolvedValue(identity);
    const { manuscript } = await getOutputEntityDetail({ layer: "finding", id: "f-1" });
    expect(manuscript).toMatchObject({ identityResolved: false, identityStatus: "invalid" });
    expect(manuscript.warnings).toEqual([...identity.errors, "Current manuscript display metadata is unavailable."]);
    expect(identity.errors).toContain("MANUSCRIPT_BINDING_FILE_REF_NOT_FOUND");
  });

  it("a detail over the reads of its object alone is what the whole tables give", async () => {
    seed("resultItems", [{ id: "ri-1", projectId: "p1", title: "R", fileRefId: "ref-x" }]);
    seed("fileRefs", [
      { id: "ref-x", ownerType: "finding", ownerId: "f-1", path: "/data/x.csv" }, // a result item's own reference another record owns
      { id: "ref-r", ownerType: "resultItem", ownerId: "ri-1", path: "/data/r.csv" },
      { id: "ref-same-id", ownerType: "finding", ownerId: "ri-1", path: "/data/o.csv" },
    ]);
    const records = sharedLayerRecords();
    for (const [layer, id] of [["resultItem", "ri-1"], ["finding", "f-1"], ["outputCandidate", "c-1"]] as const) {
      const alone = await getOutputEntityView({ layer, id }, { records, fileRefs: objectFileRefs(layer, id, (await records[layer]).get(id)) });
      expect(alone).toEqual(await getOutputEntityView({ layer, id }, { ...sharedListReads(), records }));
      if (id === "ri-1") expect(alone.fileRefs.map((ref) => ref.id)).toEqual(["ref-r", "ref-x"]);
    }
  });

  it("lists each layer as its own read does", async () => {
    seed("fileRefs", [
      { id: "ref-f", ownerType: "finding", ownerId: "f-1", path: "/data/f.csv" },
      { id: "ref-c", ownerType: "outputCandidate", ownerId: "c-1", path: "/data/c.csv" },
      { id: "ref-c2", ownerType: "outputCandidate", ownerId: "c-1", path: "/data/c2.csv" },
    ]);
    const shared = { ...sharedListReads(), records: sharedLayerRecords() };
    const counts = (rows: Awaited<ReturnType<typeof listOutputEntities>>) => rows.map((row) => [row.id, row.relationCounts, row.fileRefCount]);
    const expected = {
      finding: [["f-1", { supports: 1, extends: 1, contradicts: 1 }, 1], ["f-2", { contradicts: 1 }, 0]],
      outputCandidate: [["c-1", { supports: 1 }, 2]],
    };
    for (const layer of ["finding", "outputCandidate"] as const) {
      const held = await listOutputEntities({ layer, projectId: "p1" }, shared);
      expect(held).toEqual(await listOutputEntities({ layer, projectId: "p1" }));
      expect(counts(held)).toEqual(expected[layer]);
      // The page's rows: the same rows in the same order without the counts, the outline preview worked out when read.
      const rows = await listOutputRows({ layer, projectId: "p1" }, shared);
      expect(rows).toEqual(held.map(({ relationCounts: _counts, fileRefCount: _files, boundary: _boundary, ...row }) => row));
      expect(rows.map((row) => row.structuredSummaryPreview)).toEqual(held.map((row) => row.structuredSummaryPreview));
    }
  });
});

describe("output source links", () => {
  beforeEach(() => seed("findings", [{ id: "f-1", projectId: "p1", title: "F" }]));
  const base = { projectId: "p1", ownerType: "outputCandidate", ownerId: "c-1", sourceType: "finding", sourceId: "f-1", sourceTitleSnapshot: "F" };

  it.each([
    [{ ownerId: "" }, "ownerId is required."],
    [{ ownerType: "task" }, "Unsupported output source owner type: task."],
    [{ sourceType: "experiment" }, "Unsupported output source relation: outputCandidate cannot use experiment."],
    [{ sourceType: "other", sourceTitleSnapshot: "  " }, "sourceTitleSnapshot is required for other output sources."],
    [{ sourceId: null }, "sourceId is required for non-other output sources."],
    [{ sourceType: "outputCandidate", ownerType: "researchOutput", sourceId: "c-1", ownerId: "c-1" }, undefined],
    [{ ownerType: "finding", ownerId: "f-1", sourceType: "finding", sourceId: "f-1" }, "Unsupported output source relation: finding cannot use finding."],
    [{ relationType: "strong" }, "Unsupported output source relation type: strong."],
    [{ orderIndex: -1 }, "orderIndex must be a non-negative integer."],
  ])("validates %o", async (patch, problem) => {
    const attempt = createOutputSourceLink({ ...base, ...patch });
    if (problem) {
      await expect(attempt).rejects.toThrow(problem);
      expect(live("outputSourceLinks")).toHaveLength(0);
    } else {
      await expect(attempt).resolves.toBeTruthy();
    }
  });

  it("refuses a second manual source whose title differs only in case and spacing, and numbers links in order", async () => {
    const first = await createOutputSourceLink({ ...base, sourceType: "other", sourceId: undefined, sourceTitleSnapshot: "Lab  Notes" });
    const second = await createOutputSourceLink(base);
    expect([first.orderIndex, second.orderIndex, first.sourceId]).toEqual([0, 1, null]);
    await expect(createOutputSourceLink({ ...base, sourceType: "other", sourceTitleSnapshot: " lab notes " })).rejects.toThrow("Active output source link already exists for this owner and source.");
  });
});

describe("deposition", () => {
  beforeEach(() => {
    seed("resultItems", [{ id: "r-1", projectId: "p1", title: "Curve", summary: "at C:\\lab\\x.csv", structuredSummary: {} }]);
    seed("outputCandidates", [{ id: "c-1", projectId: "p1", title: "Paper", description: "claim", structuredSummary: {} }, { id: "c-2", projectId: "p2", title: "Elsewhere" }]);
    seed("findings", [{ id: "f-1", projectId: "p1", title: "F1", summary: "" }]);
  });
  const deposit = (patch: Record<string, unknown>) =>
    executeOutputDeposition({ mode: "createNew", projectId: "p1", sourceLayer: "resultItem", sourceId: "r-1", targetLayer: "finding", title: "New", confirmedByUser: true, ...patch });

  it("candidate into a new gap writes supports, blocks and the source link", async () => {
    const result = await deposit({ sourceLayer: "outputCandidate", sourceId: "c-1", targetLayer: "outputGap", title: "Gap", entityType: "validation" });
    const relations = live("outputConversionRelations").map((r) => `${r.sourceType}:${r.sourceId}-${r.relationType}->${r.targetType}:${r.targetId}`);
    expect(relations.sort()).toEqual([`outputCandidate:c-1-supports->outputGap:${result.target.id}`, `outputGap:${result.target.id}-blocks->outputCandidate:c-1`].sort());
    expect(result.sourceLink).toMatchObject({ ownerType: "outputGap", sourceType: "outputCandidate", sourceId: "c-1", relationType: "supporting", sourceSummarySnapshot: "claim" });
    expect(result.target).toMatchObject({ status: "pending", gapType: "validation" });
  });

  it.each([
    [{ confirmedByUser: false }, "Output deposition requires explicit user confirmation."],
    [{ targetLayer: "outputGap" }, "Invalid output deposition path: resultItem -> outputGap."],
    [{ sourceId: "missing" }, "Output deposition source was not found."],
    [{ sourceLayer: "outputCandidate", sourceId: "c-2", targetLayer: "outputGap" }, "Output deposition source belongs to another project."],
    [{ title: "   " }, "Output deposition title is required."],
    [{ mode: "addExisting", sourceLayer: "finding", sourceId: "f-1", targetLayer: "outputCandidate", targetId: "c-2" }, "Output deposition target belongs to another project."],
  ])("refuses %o and writes nothing", async (patch, problem) => {
    await expect(deposit(patch)).rejects.toThrow(problem);
    expect(live("findings").map((f) => f.id)).toEqual(["f-1"]);
    expect(live("outputSourceLinks")).toHaveLength(0);
  });

  it("refuses the same deposition twice into an existing finding", async () => {
    await deposit({ mode: "addExisting", targetId: "f-1" });
    await expect(deposit({ mode: "addExisting", targetId: "f-1" })).rejects.toThrow("This output deposition already exists.");
    expect(live("outputSourceLinks")).toHaveLength(1);
    expect(live("outputConversionRelations")).toHaveLength(1);
  });

  it("stores nothing of a deposition whose relations the store refuses, and says nothing was created", async () => {
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, k: string, v: string) {
      if (k === key("outputConversionRelations")) throw new Error("disk full");
      return setItem.call(this, k, v);
    });
    const events: RefreshEvent[] = [];
    const subscription = subscribeRefreshEvents((event) => events.push(event));
    await expect(deposit({ sourceLayer: "outputCandidate", sourceId: "c-1", targetLayer: "outputGap", title: "Gap" })).rejects.toThrow("disk full");
    subscription.unsubscribe();
    expect([live("outputGaps"), live("outputSourceLinks"), live("outputConversionRelations"), events]).toEqual([[], [], [], []]);
  });

  it("names the new target, its source link and each relation once all of them are stored", async () => {
    const events: RefreshEvent[] = [];
    const subscription = subscribeRefreshEvents((event) => events.push(event));
    const result = await deposit({ sourceLayer: "outputCandidate", sourceId: "c-1", targetLayer: "outputGap", title: "Gap", sourceNote: "why" });
    subscription.unsubscribe();
    expect(events.map((event) => [event.operation, event.affectedEntities[0]?.id])).toEqual([
      ["outputSourceLink.create", result.sourceLink.id],
      ["outputConversion.ensureOutputConversionRelation", result.relation.id],
      ["outputConversion.ensureOutputConversionRelation", result.blocksRelation?.id],
      ["outputConversion.createOutputGap", result.target.id],
    ]);
    expect([result.sourceLink.sourceNote, result.relation.note]).toEqual(["why", "why"]);
  });
});

describe("evidence ids given on create", () => {
  beforeEach(() => {
    seed("resultItems", [{ id: "r-1", projectId: "p1", title: "R1" }, { id: "r-2", projectId: "p1", title: "R2" }]);
    seed("findings", [{ id: "f-1", projectId: "p1", title: "F1", summary: "" }]);
  });
  const edges = () => live("outputConversionRelations").map((r) => `${r.sourceId}-${r.relationType}->${r.targetType}`).sort();

  it("a finding's result items and assets become its evidence, duplicates once; a candidate's findings and items its supports and uses", async () => {
    const finding = await createFinding({ projectId: "p1", title: "F", resultItemIds: ["r-1", " r-1 "], assetIds: ["r-2", "r-1"] });
    expect(finding).not.toHaveProperty("resultItemIds");
    const candidate = await createOutputCandidateRecord({ projectId: "p1", title: "C", findingIds: ["f-1", finding.id], resultItemIds: ["r-2"] });
    expect(candidate).not.toHaveProperty("findingIds");
    expect(edges()).toEqual([`f-1-supports->outputCandidate`, `${finding.id}-supports->outputCandidate`, "r-1-evidence_for->finding", "r-2-evidence_for->finding", "r-2-uses->outputCandidate"].sort());
    expect(live("outputConversionRelations").every((r) => r.projectId === "p1")).toBe(true);
  });

  it.each([
    ["finding", { resultItemIds: ["r-1", "gone"] }, "resultItemIds contains missing ResultItem ids: gone"],
    ["finding", { assetIds: [""] }, "assetIds contains an empty id at index 0."],
    ["outputCandidate", { findingIds: ["f-1", "nope"] }, "findingIds contains missing Finding ids: nope"],
    ["outputCandidate", { resultItemIds: ["r-1"], findingIds: [" "] }, "findingIds contains an empty id at index 0."],
  ] as const)("a %s naming %o is refused before anything is written", async (layer, ids, problem) => {
    const create = layer === "finding" ? createFinding : createOutputCandidateRecord;
    await expect(create({ projectId: "p1", title: "X", ...ids })).rejects.toThrow(problem);
    expect(live("findings").map((f) => f.id)).toEqual(["f-1"]);
    expect(live("outputCandidates")).toHaveLength(0);
    expect(live("outputConversionRelations")).toHaveLength(0);
  });
});

describe("candidate conversion", () => {
  beforeEach(() => {
    seed("outputCandidates", [{ id: "c-1", projectId: "p1", title: "Claim", candidateType: "paper", status: "ready_for_formal" }]);
    seed("resultItems", [{ id: "r-1", projectId: "p1", title: "R", experimentId: "e-1", isAsset: true }]);
    seed("outputConversionRelations", [{ id: "rel-1", projectId: "p1", sourceType: "resultItem", sourceId: "r-1", targetType: "outputCandidate", targetId: "c-1", relationType: "uses", note: null }]);
  });

  it("creates one research output; the second call reports the first", async () => {
    const first = await convertOutputCandidateToResearchOutput({ candidateId: "c-1", confirmedByUser: true });
    expect(first.status).toBe("success");
    const converted = live("outputConversionRelations").find((r) => r.relationType === "converted_to");
    expect(first.feedback.affectedEntities).toContainEqual({ type: "outputConversionRelation", id: converted?.id, relation: "converted_to" });
    expect(first.output).toMatchObject({ outputName: "Claim", outputType: "paper_draft", usableForPaper: true, experimentId: "e-1", status: "draft" });
    expect(first.output?.provenance).toMatchObject({ linkedResultItemIds: ["r-1"], linkedAssetIds: ["r-1"], evidenceSummary: "Converted from OutputCandidate c-1. Evidence refs: 0 finding(s), 1 result item(s), 1 asset ref(s). OutputGap refs: 0." });
    const second = await convertOutputCandidateToResearchOutput({ candidateId: "c-1", confirmedByUser: true });
    expect(second).toMatchObject({ status: "skipped", reused: true, skipped: ["existing_output_for_candidate_relation"] });
    expect(second.output?.id).toBe(first.output?.id);
    expect(second.feedback.affectedEntities).toContainEqual({ type: "outputConversionRelation", id: converted?.id, relation: "converted_to" });
    expect(live("outputs")).toHaveLength(1);
    expect(live("outputCandidates")[0]?.status).toBe("converted");
  });

  it("stops on an open blocking gap unless allowed", async () => {
    seed("outputGaps", [{ id: "g-1", projectId: "p1", title: "G", status: "linked_to_task" }]);
    seed("outputConversionRelations", [{ id: "rel-2", projectId: "p1", sourceType: "outputGap", sourceId: "g-1", targetType: "outputCandidate", targetId: "c-1", relationType: "blocks" }]);
    const stopped = await convertOutputCandidateToResearchOutput({ candidateId: "c-1", confirmedByUser: true });
    expect(stopped).toMatchObject({ status: "skipped", skipped: ["unresolved_gaps"], warnings: ["OutputCandidate has 1 unresolved OutputGap(s); conversion does not close them."] });
    expect(live("outputs")).toHaveLength(0);
    expect((await convertOutputCandidateToResearchOutput({ candidateId: "c-1", confirmedByUser: true, allowUnresolvedGaps: true })).status).toBe("partial");
  });
});

describe("gap actions", () => {
  beforeEach(() => seed("outputGaps", [
    { id: "open", projectId: "p1", title: "Open", status: "pending", customFields: [] },
    { id: "done", projectId: "p1", title: "Done", status: "resolved" },
    { id: "dropped", projectId: "p1", title: "Dropped", status: "abandoned" },
    { id: "legacy", projectId: "p1", title: "Legacy", status: "ignored" },
  ]));

  it.each([
    [() => setOutputGapStatus({ gapId: "open", status: "resolved", confirmedByUser: true }), "final_status_requires_dedicated_service"],
    [() => setOutputGapStatus({ gapId: "open", status: "task_created" }), "user_confirmation_required"],
    [() => setOutputGapStatus({ gapId: "done", status: "task_created", confirmedByUser: true }), "final_gap_status"],
    [() => setOutputGapStatus({ gapId: "nope", status: "task_created", confirmedByUser: true }), "gap_not_found"],
    [() => manualResolveOutputGap({ gapId: "dropped", confirmedByUser: true }), "gap_abandoned"],
    [() => manualResolveOutputGap({ gapId: "done", confirmedByUser: true }), "already_resolved"],
    [() => ignoreOutputGap({ gapId: "done", confirmedByUser: true }), "gap_resolved"],
    [() => ignoreOutputGap({ gapId: "dropped", confirmedByUser: true }), "already_abandoned"],
    // A stored "ignored" reads as abandoned, and a status that means abandoned is final too.
    [() => setOutputGapStatus({ gapId: "legacy", status: "task_created", confirmedByUser: true }), "final_gap_status"],
    [() => manualResolveOutputGap({ gapId: "legacy", confirmedByUser: true }), "gap_abandoned"],
    [() => ignoreOutputGap({ gapId: "legacy", confirmedByUser: true }), "already_abandoned"],
    [() => setOutputGapStatus({ gapId: "open", status: "ignored", confirmedByUser: true }), "final_status_requires_dedicated_service"],
  ])("skips without writing (%#: %s)", async (act, code) => {
    const before = localStorage.getItem(key("outputGaps"));
    const result = await act();
    expect(result.status).toBe("skipped");
    expect(result.skipped).toEqual([code]);
    expect(localStorage.getItem(key("outputGaps"))).toBe(before);
  });

  it("stamps the action fields and resolves with a missing result item as partial", async () => {
    const set = await setOutputGapStatus({ gapId: "open", status: "task_created", confirmedByUser: true, note: "n" });
    expect(set.status).toBe("success");
    expect((set.updatedGap?.customFields as { name: string; value: unknown }[]).map((f) => [f.name, f.name === "actionUpdatedAt" ? "now" : f.value]))
      .toEqual([["lastAction", "status:task_created"], ["actionUpdatedAt", "now"], ["actionNote", "n"]]);
    const resolved = await manualResolveOutputGap({ gapId: "open", confirmedByUser: true, resolvedByResultItemId: "r-x" });
    expect(resolved).toMatchObject({ status: "partial", warnings: ["Resolved-by ResultItem not found: r-x"], linksSkipped: ["resolved_by_result_item_missing"] });
    expect(resolved.updatedGap).toMatchObject({ status: "resolved" });
  });
});

describe("result items as assets", () => {
  it.each([
    ["marked", "pending_review"],
    ["ignored", "ignored"],
  ])("unmarking an asset whose status is %s clears the mark and leaves it %s", async (statusAfterMark, expected) => {
    seed("resultItems", [{ id: "r-1", projectId: "p1", title: "R", status: "pending_review" }]);
    await markResultItemAsAsset("r-1", { usableFor: ["paper"] });
    if (statusAfterMark !== "marked") await updateOutputRecord("resultItem", "r-1", { status: statusAfterMark });
    const item = await unmarkResultItemAsAsset("r-1");
    expect(item).toMatchObject({ isAsset: false, assetMarkedAt: null, usableFor: [], status: expected });
    expect(live("resultItems")[0]).toMatchObject({ isAsset: false, status: expected });
  });
});

describe("a result item whose create fails after it was stored", () => {
  const create = () => createOutputRecord("resultItem", { projectId: "p1", sourceType: "experiment", sourceId: "e-1", title: "Rotor curve" });
  beforeEach(() => {
    seed("experiments", [{ id: "e-1", projectId: "p1", title: "Rotor", createdLocalDate: "2026-01-01", createdLocalTime: "0900", workspaceTitleIdentity: "rotor" }]);
  });
  // Each fault strikes after the item's row is written.
  const faults: [string, string, () => void][] = [
    ["its experiment relation is refused", "Planning write refused.", () => void (relationWrite.fails = true)],
    ["its read-back fails", "database is locked", () => void vi.spyOn(collectionRepository("resultItems"), "getById").mockRejectedValueOnce(new Error("database is locked"))],
    ["its read-back finds nothing", "resultItem was submitted but is not readable from the current persistence source.", () => void vi.spyOn(collectionRepository("resultItems"), "getById").mockResolvedValueOnce(undefined)],
  ];

  it.each(faults)("is taken back when %s, and the failure says nothing was kept", async (_label, reason, fault) => {
    fault();
    await expect(create()).rejects.toThrow(`${reason} The result item was not kept.`);
    expect([stored("resultItems").length, live("resultItems").length]).toEqual([1, 0]);
  });

  it.each(faults)("is said to be stored when %s and it cannot be taken back", async (_label, reason, fault) => {
    fault();
    vi.spyOn(collectionRepository("resultItems"), "softDelete").mockRejectedValue(new Error("disk full"));
    await expect(create()).rejects.toThrow(`${reason} The result item "Rotor curve" was stored and could not be removed: disk full`);
    expect(live("resultItems")).toHaveLength(1);
  });
});

describe("refresh events of relation and source link writes", () => {
  let events: RefreshEvent[];
  let subscription: { unsubscribe: () => void };
  beforeEach(() => {
    events = [];
    subscription = subscribeRefreshEvents((event) => events.push(event));
    seed("findings", [{ id: "f-1", projectId: "p1", title: "F" }]);
    seed("outputCandidates", [{ id: "c-1", projectId: "p1", title: "C" }]);
  });
  afterEach(() => subscription.unsubscribe());
  const seen = () => events.map((event) => [event.operation, event.affectedEntities.map((e) => `${e.type}:${e.relation}`).join(" ")]);

  it("names the relation and both ends on every change, and publishes nothing for a relation that already exists", async () => {
    const input = { projectId: "p1", sourceType: "finding", sourceId: "f-1", targetType: "outputCandidate", targetId: "c-1", relationType: "supports" };
    const relation = await ensureOutputConversionRelation(input);
    await ensureOutputConversionRelation(input);
    await updateOutputConversionRelation(relation.id, { note: "why" });
    expect(await deleteOutputConversionRelationsByQuery({ targetId: "c-1" })).toBe(1);
    const ends = "outputConversionRelation:{} finding:source outputCandidate:target";
    expect(seen()).toEqual([
      ["outputConversion.ensureOutputConversionRelation", ends.replace("{}", "created")],
      ["outputConversion.updateOutputConversionRelation", ends.replace("{}", "updated")],
      ["outputConversion.deleteOutputConversionRelation", ends.replace("{}", "deleted")],
    ]);
    expect(events[0]?.keys).toEqual(expect.arrayContaining(["output.finding.changed", "output.candidate.changed"]));
  });

  it("names the source link and its owner on create, update and remove", async () => {
    const link = await createOutputSourceLink({ projectId: "p1", ownerType: "outputCandidate", ownerId: "c-1", sourceType: "finding", sourceId: "f-1", sourceTitleSnapshot: "F" });
    await updateOutputSourceLink(link.id, { sourceNote: "n" });
    expect(await removeOutputSourceLink(link.id)).toBe(true);
    expect(await removeOutputSourceLink(link.id)).toBe(false);
    expect(seen()).toEqual([
      ["outputSourceLink.create", "outputSourceLink:created outputCandidate:owner"],
      ["outputSourceLink.update", "outputSourceLink:updated outputCandidate:owner"],
      ["outputSourceLink.remove", "outputSourceLink:deleted outputCandidate:owner"],
    ]);
    expect(events.every((event) => event.keys.includes("output.candidate.changed"))).toBe(true);
  });
});

describe("delete preview and soft delete", () => {
  const noLinks: DeletePreviewPorts = { readEntityLinks: async () => [], readBinding: async () => undefined };
  const vectors = JSON.parse(readFileSync(resolve(__dirname, "../../../tests/vectors/output_delete_preview_hash.json"), "utf8")) as { cases: { text: string; hash: string }[] };

  beforeEach(() => {
    seed("resultItems", [{ id: "result-item-1", projectId: "p1", title: "Curve", summary: "s", updatedAt: "2026-01-02T03:04:05.000Z", structuredSummary: {} }]);
    seed("outputConversionRelations", [{ id: "output-relation-1", sourceType: "resultItem", sourceId: "result-item-1", targetType: "finding", targetId: "f-1", relationType: "evidence_for", updatedAt: "2026-01-02T00:00:00.000Z" }]);
    seed("fileRefs", [{ id: "file-ref-1", ownerType: "resultItem", ownerId: "result-item-1", resourceKind: "file", fileRole: "attachment", locationMode: "external", path: "/data/a.csv", title: "a.csv", updatedAt: "2026-01-03T00:00:00.000Z" }]);
  });

  it("hashes UTF-16 code units as the shared vectors say", () => {
    for (const { text, hash } of vectors.cases) expect(`output-delete-${fnv1a32Text(text, FNV1A32_STANDARD_OFFSET)}`).toBe(hash);
  });

  it("previews a result item with one file reference as high, with the vector's hash", async () => {
    const preview = await buildOutputDeletePreview("resultItem", "result-item-1", noLinks);
    expect(preview).toMatchObject({ canDelete: true, severity: "high", title: "Curve", previewHash: vectors.cases[4]?.hash });
    expect(preview.affectedCounts).toMatchObject({ internalRelations: 1, downstreamEntities: 1, fileRefs: 1, attachments: 1, structuredSummaries: 1 });
    expect(preview.fileRefWarnings).toEqual(["a.csv: only the Marlune path record is in scope; the local file is not read or deleted."]);
  });

  it.each([
    [false, 0, 0, "blocked"], [true, 0, 1, "high"], [true, 4, 0, "high"], [true, 3, 0, "medium"], [true, 0, 0, "low"],
  ] as const)("severity of canDelete=%s linked=%i files=%i is %s", (canDelete, linked, files, severity) => expect(deleteSeverity(canDelete, linked, files)).toBe(severity));

  const ports = (sessions = new ManuscriptSessionTable()): SoftDeletePorts => ({
    ...noLinks,
    readers: { readOwner: async (_type, id) => stored("resultItems").find((r) => r.id === id), projectIsLive: async () => true },
    sessions, commit: async (request) => commitOutputLifecycleLocally(request), now: () => "2026-02-01T00:00:00.000Z", publish: (event) => event,
  });

  it("commits owner, log and entry together and leaves the file reference alone", async () => {
    const preview = await buildOutputDeletePreview("resultItem", "result-item-1", noLinks);
    const result = await softDeleteOutputEntity("resultItem", "result-item-1", buildOutputDeleteConfirmation(preview, "2026-02-01T00:00:00.000Z"), ports());
    expect(result).toMatchObject({ ok: true, status: "success" });
    expect(stored("resultItems")[0]?.deletedAt).toBe("2026-02-01T00:00:00.000Z");
    expect(stored("operationLogs")).toMatchObject([{ id: result.operationLogId, riskLevel: "high", module: "outputConversion" }]);
    expect(stored("recycleEntries")).toMatchObject([{ id: result.recycleBinId, entityType: "resultItem", entityId: "result-item-1", operationLogId: result.operationLogId, restoreStatus: "not_started", canRestore: true }]);
    expect(live("fileRefs")).toHaveLength(1);
  });

  it("refuses a stale preview, a deleted owner and an unsaved manuscript without writing", async () => {
    const preview = await buildOutputDeletePreview("resultItem", "result-item-1", noLinks);
    const confirmation = buildOutputDeleteConfirmation(preview, "2026-02-01T00:00:00.000Z");
    const sessions = new ManuscriptSessionTable();
    sessions.register({ logicalIdentity: { ownerType: "resultItem", ownerId: "result-item-1", channel: "primary", fileRefId: "m-1", windowRole: "current" }, dirty: true } as never);
    await expect(softDeleteOutputEntity("resultItem", "result-item-1", confirmation, ports(sessions))).rejects.toThrow("OUTPUT_MANUSCRIPT_SESSION_DIRTY");
    seed("fileRefs", [...stored("fileRefs"), { id: "file-ref-2", ownerType: "resultItem", ownerId: "result-item-1", fileRole: "attachment", path: "/b" }]);
    await expect(softDeleteOutputEntity("resultItem", "result-item-1", confirmation, ports())).rejects.toThrow("Output delete impact preview is stale; generate and confirm a new preview.");
    seed("resultItems", [{ ...stored("resultItems")[0], deletedAt: "2026-01-05T00:00:00.000Z" }]);
    await expect(softDeleteOutputEntity("resultItem", "result-item-1", confirmation, ports())).rejects.toThrow("resultItem result-item-1 is not available for softDelete.");
    await expect(softDeleteOutputEntity("resultItem", "result-item-1", { ...confirmation, localFileSafetyAcknowledged: false } as never, ports())).rejects.toThrow("A complete user deletion confirmation object is required.");
    expect(stored("operationLogs")).toEqual([]);
    expect(stored("recycleEntries")).toEqual([]);
  });
});

describe("local lifecycle twin", () => {
  const request = (patch: Record<string, unknown> = {}) => ({
    mode: "softDelete" as const, layer: "finding" as const, ownerId: "f-1", occurredAt: "2026-02-01T00:00:00.000Z",
    operationLog: { id: "log-1" }, recycleEntry: { id: "entry-1", entityType: "finding", entityId: "f-1", operationLogId: "log-1", restoreStatus: "not_started", canRestore: true },
    ...patch,
  });
  const keys = () => ["findings", "operationLogs", "recycleEntries"].flatMap((name) => [key(name as CollectionName), `${key(name as CollectionName)}.datasetVersion`]);
  const snapshot = () => keys().map((k) => localStorage.getItem(k));

  beforeEach(() => seed("findings", [{ id: "f-1", projectId: "p1", title: "F" }]));

  it("refuses an owner that is not live and a mismatched entry", () => {
    expect(() => commitOutputLifecycleLocally(request({ ownerId: "f-2" }), localStorage)).toThrow("OUTPUT_LIFECYCLE_OWNER_NOT_ACTIVE");
    expect(() => commitOutputLifecycleLocally(request({ recycleEntry: { id: "e", entityType: "outputGap", entityId: "f-1", operationLogId: "log-1" } }), localStorage))
      .toThrow("OUTPUT_LIFECYCLE_RECYCLE_IDENTITY_MISMATCH");
  });

  it("puts all six keys back when the fourth write fails", () => {
    const before = snapshot();
    const setItem = Storage.prototype.setItem;
    let writes = 0;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, k: string, v: string) {
      writes += 1;
      if (writes === 4) throw new Error("quota exceeded");
      return setItem.call(this, k, v);
    });
    expect(() => commitOutputLifecycleLocally(request(), localStorage)).toThrow("quota exceeded");
    vi.restoreAllMocks();
    expect(snapshot()).toEqual(before);
  });

  it("reports both errors when putting the keys back fails too", () => {
    let failing = false;
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, k: string, v: string) {
      if (k === key("operationLogs")) failing = true;
      if (failing) throw new Error(k === key("operationLogs") ? "write broke" : "restore broke");
      return setItem.call(this, k, v);
    });
    expect(() => commitOutputLifecycleLocally(request(), localStorage)).toThrow(
      "OUTPUT_LIFECYCLE_LOCAL_TRANSACTION_ROLLBACK_FAILED: write=write broke; rollback=restore broke",
    );
  });
});

describe("output path records", () => {
  const refs = () => collectionRepository("fileRefs");
  // The audited delete over the local collections, without the desktop writer guard.
  const audited = createFileRefService({
    repository: {
      list: () => refs().list(), listMatching: (field, values) => refs().listMatching(field, values), listDeleted: () => refs().listDeleted(), getById: (id) => refs().getById(id), getDeletedById: (id) => refs().getDeletedById(id),
      create: (record) => refs().create(record), update: (id, patch) => refs().update(id, patch), softDelete: (id) => refs().softDelete(id), hardDelete: (id) => refs().hardDelete(id),
      isReferencedByBinding: async () => false,
    },
    assertOwnerWritable: async () => {}, createLog: createOperationLog, recordRecycleEntry: (entry) => recycleBinService.recordRecycleEntry(entry),
    inspectLocalPath: async () => ({}), readManagedRoot: async () => ({}), publish: (feedback) => feedback,
  });
  const ports = (binding?: Record<string, unknown>): PathRecordPorts => ({ store: refs(), register: audited.registerFileRef, readBinding: async () => binding, deleteWithAudit: audited.deleteFileRefWithAudit });
  beforeEach(() => {
    seed("findings", [{ id: "f-1", projectId: "p1", title: "F" }]);
    seed("fileRefs", [
      { id: "ws", ownerType: "finding", ownerId: "f-1", resourceKind: "folder", fileRole: "defaultFolder", locationMode: "managed", path: "/root/outputs/f" },
      { id: "att", ownerType: "finding", ownerId: "f-1", resourceKind: "file", fileRole: "attachment", locationMode: "external", path: "/data/a.csv", title: "A" },
      { id: "bound", ownerType: "finding", ownerId: "f-1", resourceKind: "file", fileRole: "attachment", locationMode: "external", path: "/data/b.md" },
      { id: "run-ref", ownerType: "experimentRun", ownerId: "r-1", resourceKind: "file", fileRole: "attachment", locationMode: "external", path: "/x" },
    ]);
  });

  it("adds a record under the path's name and refuses a blank path", async () => {
    const added = await addOutputFileRefMetadata({ ownerType: "finding", ownerId: "f-1", path: " /data/run 2/table.xlsx ", mimeType: "x" }, ports());
    expect(added.fileRef).toMatchObject({ title: "table.xlsx", path: "/data/run 2/table.xlsx", fileType: "other", source: "user", fileRole: "attachment" });
    expect(added.warnings).toEqual(["Only the Marlune path record was created; file body was not read or uploaded."]);
    await expect(addOutputFileRefMetadata({ ownerType: "finding", ownerId: "f-1", path: "  " }, ports())).rejects.toThrow("Output FileRef metadata requires a non-empty path.");
  });

  it("keeps the live record of a path added again, and refuses one whose record is in the recycle bin, naming that record", async () => {
    const add = (title: string) => addOutputFileRefMetadata({ ownerType: "finding", ownerId: "f-1", path: "/data/new.csv", title }, ports());
    const first = await add("New table");
    const again = await add("Other title");
    expect([again.state, again.fileRef?.id, again.fileRef?.title]).toEqual(["reused", first.fileRef?.id, "New table"]);
    expect(live("fileRefs").filter((ref) => ref.path === "/data/new.csv")).toHaveLength(1);
    await removeOutputFileRefMetadata(String(first.fileRef?.id), { confirmedMetadataOnly: true }, ports());
    const refused = await add("New table").catch((error: unknown) => error);
    expect(refused).toBeInstanceOf(DeletedFileRefIdentityError);
    expect((refused as DeletedFileRefIdentityError).fileRef).toMatchObject({ id: first.fileRef?.id, title: "New table" });
    expect(live("fileRefs").filter((ref) => ref.path === "/data/new.csv")).toHaveLength(0);
  });

  it.each([
    ["att", { path: "/data/other.csv" }, undefined, "FileRef identity fields cannot be changed by ordinary metadata update."],
    ["ws", { title: "x" }, undefined, "Workspace and managed manuscript FileRefs can only be changed through the formal manuscript workflow."],
    ["bound", { title: "x" }, { currentFileRefId: "bound" }, "Workspace and managed manuscript FileRefs can only be changed through the formal manuscript workflow."],
    ["run-ref", { title: "x" }, undefined, "FileRef run-ref is not owned by an output five-layer entity."],
    ["nope", { title: "x" }, undefined, "Output FileRef metadata not found: nope."],
  ])("refuses to edit %s with %o", async (id, patch, binding, message) => {
    const before = localStorage.getItem(key("fileRefs"));
    await expect(updateOutputFileRefMetadata(id, patch, ports(binding))).rejects.toThrow(message);
    expect(localStorage.getItem(key("fileRefs"))).toBe(before);
  });

  it("edits title and notes, removes only with metadata-only confirmation, and lists workspace, files, folders", async () => {
    expect((await updateOutputFileRefMetadata("att", { title: "Renamed", description: "n", path: "/data/a.csv" }, ports())).fileRef).toMatchObject({ title: "Renamed", description: "n" });
    await expect(removeOutputFileRefMetadata("att", {}, ports())).rejects.toThrow("Removing Output FileRef metadata requires explicit metadata-only confirmation.");
    expect(pathRecordViews(stored("fileRefs").filter((ref) => ref.ownerId === "f-1")).map((view) => [view.id, view.kind, view.canDelete]))
      .toEqual([["ws", "workspace", false], ["att", "file", true], ["bound", "file", true]]);
    expect((await removeOutputFileRefMetadata("att", { confirmedMetadataOnly: true }, ports())).status).toBe("success");
    expect(live("fileRefs").map((ref) => ref.id)).toEqual(["ws", "bound", "run-ref"]);
  });

  it("removes a record through the audited delete: a log and a recycle entry that restores it", async () => {
    const removed = await removeOutputFileRefMetadata("att", { confirmedMetadataOnly: true }, ports());
    expect(removed.feedback.messages.map((m) => m.message)).toContain("Only the Marlune path record was removed; local files were not read, moved, uploaded, or deleted.");
    const summary = "Output path metadata for finding/f-1 was soft-deleted. The local file was not touched.";
    expect(stored("operationLogs")).toMatchObject([{ operationType: "delete", summary, isRecoverable: true }]);
    expect(stored("recycleEntries")).toMatchObject([{ entityType: "fileRef", entityId: "att", summary, canRestore: true, operationLogId: stored("operationLogs")[0]!.id }]);
    expect(stored("fileRefs").find((ref) => ref.id === "att")?.deletedAt).toBeTruthy();
  });
});

describe("evidence links", () => {
  beforeEach(() => {
    seed("findings", [{ id: "f-1", projectId: "p1", title: "F" }]);
    seed("resultItems", [{ id: "r-1", projectId: "p1", title: "R1" }, { id: "r-2", projectId: "p1", title: "R2" }]);
  });
  const evidence = () => live("outputConversionRelations").filter((r) => r.relationType === "evidence_for").map((r) => r.sourceId).sort();

  it("keeps one relation per result item and soft-deletes the ones a shorter list drops", async () => {
    await linkFindingToResultItems("f-1", ["r-1", "r-2", "r-1"]);
    await linkFindingToResultItems("f-1", ["r-1", "r-2"]);
    expect(evidence()).toEqual(["r-1", "r-2"]);
    await linkFindingToResultItems("f-1", ["r-2"]);
    expect(evidence()).toEqual(["r-2"]);
    expect(stored("outputConversionRelations").filter((r) => r.deletedAt)).toHaveLength(1);
  });

  it("refuses empty and missing ids before writing", async () => {
    await expect(linkFindingToResultItems("f-1", ["r-1", " "])).rejects.toThrow("resultItemIds contains an empty id at index 1.");
    await expect(linkFindingToResultItems("f-1", ["r-1", "r-9"])).rejects.toThrow("resultItemIds contains missing ResultItem ids: r-9");
    await expect(createFindingFromResultItems({ projectId: "p1", title: "X", resultItemIds: ["r-1"] })).rejects.toThrow("createFindingFromResultItems requires explicit user confirmation.");
    expect(evidence()).toEqual([]);
  });
});
