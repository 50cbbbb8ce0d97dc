import { describe, expect, it } from "vitest";
import { PLANNING_LISTS, type PlanningSnapshot } from "../data/planning/envelope";
import { EntityContextService, NO_RESOLVER, TARGET_NOT_FOUND, type ContextCollection } from "./entityContextService";

type Row = Record<string, unknown>;

function snapshotOf(lists: Partial<Record<(typeof PLANNING_LISTS)[number], Row[]>>): PlanningSnapshot {
  const snapshot = { schemaVersion: 1, app: "Vorlix", exportedAt: "2025-01-01T00:00:00.000Z" } as PlanningSnapshot;
  for (const list of PLANNING_LISTS) (snapshot as Record<string, unknown>)[list] = lists[list] ?? [];
  return snapshot;
}

function serviceOver(lists: Partial<Record<(typeof PLANNING_LISTS)[number], Row[]>>, collections: Partial<Record<ContextCollection, Row[]>>) {
  const reads: string[] = [];
  const service = new EntityContextService({
    planning: async () => snapshotOf(lists),
    list: async (name) => {
      reads.push(name);
      return collections[name] ?? [];
    },
  });
  return { service, reads };
}

const link = (id: string, sourceType: string, sourceId: string, targetType: string, targetId: string, relationType: string, extra: Row = {}) =>
  ({ id, sourceType, sourceId, targetType, targetId, relationType, createdAt: "2025-02-01T00:00:00.000Z", ...extra });

describe("entity summaries", () => {
  const { service } = serviceOver(
    {
      projects: [{ id: "p1", title: "Soil", description: "Microbes", status: "active", tags: ["a"] }, { id: "p-gone", title: "Old", deletedAt: "2025-01-02T00:00:00.000Z" }],
      routeNodes: [{ id: "r1", title: "Sampling", status: "planned" }],
      reviews: [{ id: "rv1", title: "Weekly", description: "Looked back" }],
    },
    {
      experiments: [{ id: "e1", title: "Dry run", status: "done" }],
      resultMetrics: [{ id: "m1", name: "Accuracy", description: "top-1" }],
      fileRefs: [{ id: "f1", title: "data.csv", tags: ["x"] }],
      literatures: [{ id: "l1", title: "Paper", readingStatus: "reading", summary: "Short" }],
      outputGaps: [{ id: "g1", title: "Gap", status: "linked_to_task" }],
      outputs: [{ id: "o1", outputName: "Draft", status: "active" }],
      findings: [{ id: "fi1", status: "validated" }],
    },
  );

  it.each([
    ["project", "p1", { title: "Soil", subtitle: "Microbes", status: "active", tags: ["a"], sourceModule: "planning", sourceAvailable: true }],
    ["route", "r1", { title: "Sampling", sourceModule: "planning", sourceAvailable: true }],
    ["routeNode", "r1", { title: "Sampling", sourceModule: "planning", sourceAvailable: true }],
    ["review", "rv1", { title: "Weekly", subtitle: "Looked back", sourceModule: "planning" }],
    ["experiment", "e1", { title: "Dry run", status: "done", sourceModule: "experiment" }],
    ["resultMetric", "m1", { title: "Accuracy", subtitle: "top-1", sourceModule: "experiment" }],
    ["literature", "l1", { title: "Paper", subtitle: "Short", status: "reading", sourceModule: "literature" }],
    ["outputGap", "g1", { title: "Gap", status: "task_created", sourceModule: "outputConversion" }],
    ["finding", "fi1", { title: "finding:fi1", status: "confirmed", sourceModule: "outputConversion" }],
    ["output", "o1", { title: "Draft", status: "draft", sourceModule: "output" }],
    ["project", "p-gone", { title: "project:p-gone", sourceModule: "planning", sourceAvailable: false, missingReason: TARGET_NOT_FOUND }],
    ["task", "t-none", { title: "task:t-none", sourceModule: "planning", sourceAvailable: false, missingReason: TARGET_NOT_FOUND }],
    ["aiContext", "a1", { title: "aiContext:a1", sourceModule: "planning", sourceAvailable: false, missingReason: NO_RESOLVER }],
    ["other", "x", { sourceModule: "unknown", sourceAvailable: false, missingReason: NO_RESOLVER }],
    ["researchOutput", "o1", { sourceModule: "unknown", sourceAvailable: false, missingReason: NO_RESOLVER }],
  ])("%s %s", async (type, id, expected) => {
    expect(await service.getEntityTargetSummary(type, id)).toMatchObject({ entityType: type, entityId: id, ...expected });
  });

  it("keeps file references without tags and uses a given fallback title before type and id", async () => {
    expect(await service.getEntityTargetSummary("fileRef", "f1")).not.toHaveProperty("tags");
    expect((await service.getEntityTargetSummary("finding", "fi1", "Untitled finding")).title).toBe("Untitled finding");
  });
});

describe("links around an entity", () => {
  const lists = {
    projects: [{ id: "p1", title: "Soil" }],
    routeNodes: [{ id: "r1", title: "Sampling" }],
    tasks: [{ id: "t1", title: "Label" }],
    entityLinks: [
      link("el1", "task", "t1", "project", "p1", "belongs_to"),
      link("el2", "experiment", "e1", "task", "t1", "supports"),
      link("el3", "task", "t1", "routeNode", "r1", "depends_on"),
      link("el4", "task", "t1", "outputGap", "g-missing", "needs_followup_task"),
      link("el5", "task", "t1", "outputGap", "g-missing", "needs_followup_task"),
      link("el6", "task", "t1", "aiContext", "ctx", "related_to"),
      link("el7", "task", "t1", "project", "p1", "supports", { deletedAt: "2025-03-01T00:00:00.000Z" }),
    ],
  };
  const collections = {
    experiments: [{ id: "e1", title: "Dry run", purposeAndQuestion: "Why" }],
    literatures: [{ id: "l1", title: "Paper" }],
    literatureLinks: [
      { id: "ll1", literatureId: "l1", targetType: "route", targetId: "r1", relationType: "method_reference", role: "method", confidence: "confirmed", note: "n" },
      { id: "ll2", literatureId: "l1", targetType: "chapter", targetId: "c9", relationType: "related_work" },
      { id: "ll3", literatureId: "l1", targetType: "task", targetId: "t1", relationType: "background_support", deletedAt: "2025-03-01T00:00:00.000Z" },
    ],
  };

  it("lists outgoing and incoming entity links with both ends summarised, skipping deleted links", async () => {
    const { service } = serviceOver(lists, collections);
    const outgoing = await service.getLinkedEntitySummaries("task", "t1");
    expect(outgoing.map((r) => r.linkId)).toEqual(["el1", "el3", "el4", "el5", "el6"]);
    expect(outgoing[0]).toMatchObject({ linkSource: "entityLink", relationType: "belongs_to", source: { title: "Label" }, target: { title: "Soil" }, createdAt: "2025-02-01T00:00:00.000Z" });
    const incoming = await service.getBackReferenceSummaries("task", "t1");
    expect(incoming.map((r) => [r.linkId, r.source.title])).toEqual([["el2", "Dry run"]]);
  });

  it("adds a literature entry's links, unknown target types counting as other, and literature back references of a route node", async () => {
    const { service } = serviceOver(lists, collections);
    const fromLiterature = await service.getLinkedEntitySummaries("literature", "l1");
    expect(fromLiterature.map((r) => [r.linkSource, r.target.entityType, r.target.entityId])).toEqual([
      ["literatureLink", "route", "r1"], ["literatureLink", "other", "c9"],
    ]);
    expect(fromLiterature[0]).toMatchObject({ note: "n", confidence: "confirmed", evidenceRole: "method", target: { title: "Sampling" } });
    const toRoute = await service.getBackReferenceSummaries("routeNode", "r1");
    expect(toRoute.map((r) => [r.linkId, r.source.entityType, r.target.entityType])).toEqual([["el3", "task", "routeNode"], ["ll1", "literature", "routeNode"]]);
  });

  it("keeps only evidence relations, each as the summary of its other end", async () => {
    const { service } = serviceOver(lists, collections);
    const evidence = await service.getEvidenceSummariesForEntity("task", "t1");
    expect(evidence.map((e) => [e.evidenceType, e.evidenceId, e.relationType])).toEqual([
      ["outputGap", "g-missing", "needs_followup_task"], ["outputGap", "g-missing", "needs_followup_task"], ["experiment", "e1", "supports"],
    ]);
    expect(evidence[2]).toMatchObject({ title: "Dry run", sourceModule: "experiment", source: { entityId: "e1" } });
    const routeEvidence = await service.getEvidenceSummariesForEntity("routeNode", "r1");
    expect(routeEvidence).toEqual([
      expect.objectContaining({ evidenceType: "literature", evidenceId: "l1", relationType: "method_reference", evidenceRole: "method", confidence: "confirmed" }),
    ]);
  });

  it("reports each missing reference once, with its reason and warning text", async () => {
    const { service } = serviceOver(lists, collections);
    const context = await service.getEntityCrossModuleContext("task", "t1");
    expect(context.linkedEntities).toBe(context.outgoingLinks);
    expect(context.backReferences).toBe(context.incomingLinks);
    expect(context.missingReferences).toEqual([
      { sourceType: "task", sourceId: "t1", targetType: "outputGap", targetId: "g-missing", relationType: "needs_followup_task", reason: "target_not_found", message: TARGET_NOT_FOUND },
      { sourceType: "task", sourceId: "t1", targetType: "aiContext", targetId: "ctx", relationType: "related_to", reason: "unsupported_target_type", message: NO_RESOLVER },
    ]);
    expect(context.warnings).toEqual([
      "Missing reference: task:t1 -> outputGap:g-missing | reason=target_not_found | Target entity was not found.",
      "Missing reference: task:t1 -> aiContext:ctx | reason=unsupported_target_type | No read-only summary resolver is available for this entity type yet.",
    ]);
    expect(context.partial).toBe(true);
  });

  it("names a missing entity itself without a source, and is whole when nothing is missing", async () => {
    const { service } = serviceOver(lists, collections);
    const missing = await service.getEntityCrossModuleContext("task", "t-none");
    expect(missing.warnings).toEqual(["Missing reference: task:t-none | reason=target_not_found | Target entity was not found."]);
    const whole = await service.getEntityCrossModuleContext("experiment", "e1");
    expect([whole.partial, whole.warnings, whole.outgoingLinks.length]).toEqual([false, [], 1]);
  });
});
