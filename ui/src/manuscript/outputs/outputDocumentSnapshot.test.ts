import { describe, expect, it } from "vitest";
import type { OutputEntityDetail } from "../../services/outputEntityQueries";
import type { OutputGapFeedbackSummary } from "../../services/outputGapFeedbackSummary";
import type { OutputSourceSummary } from "../../services/outputSourceLinkService";
import { buildOutputDocumentSnapshot } from "./outputDocumentSnapshot";

const detail = (over: Partial<OutputEntityDetail> = {}): OutputEntityDetail => ({
  layer: "outputGap", id: "g1", projectId: "p1", status: "pending",
  entity: { id: "g1", title: "缺少对照组", description: "需要补做对照", gapType: "evidence", relatedTaskId: "t1", createdAt: "c", updatedAt: "u" } as never,
  structuredSummary: [{ key: "gapDescription", label: "缺口说明", value: "需要补做对照", order: 0 }],
  relationSummary: [
    { id: "x2", relationType: "supports", sourceType: "outputCandidate", sourceId: "c9", targetType: "outputGap", targetId: "g1", direction: "incoming", targetMissing: false, targetTitle: "" },
    { id: "x1", relationType: "blocks", sourceType: "outputGap", sourceId: "g1", targetType: "outputCandidate", targetId: "c2", direction: "outgoing", targetMissing: false, targetTitle: "" },
    { id: "x3", relationType: "blocks", sourceType: "outputCandidate", sourceId: "c1", targetType: "outputGap", targetId: "g1", direction: "incoming", targetMissing: false, targetTitle: "" },
  ],
  fileRefs: [], boundary: { missing: false, partial: false, sourceBoundary: [], warnings: [] },
  manuscript: { identityResolved: true, identityStatus: "active", availabilityStatus: "not-checked", currentFilename: "output-gap.md", warnings: [] },
  ...over,
});

const card = (sourceType: string, sourceId: string, sourceStatus: "active" | "missing") => ({
  id: `l-${sourceId}`, ownerType: "outputGap", ownerId: "g1", sourceType, sourceId, sourceTitle: `标题${sourceId}`, sourceTitleSnapshot: `快照${sourceId}`,
  sourceSummarySnapshot: null, sourceNote: null, relationType: "derived_from", orderIndex: 0, sourceStatus, createdAt: "", updatedAt: "",
});

describe("output document snapshot", () => {
  it("orders relations and sources, names provenance and warns about a missing source", () => {
    const sources = { ownerType: "outputGap", ownerId: "g1", countsBySourceType: {}, total: 2, hasMissingSources: true, cards: [card("review", "r1", "active"), card("experiment", "e1", "missing")] } as OutputSourceSummary;
    const gap = {
      outputGapId: "g1", tasks: [], routeNodes: [], hasFeedback: true, warnings: ["No EntityLink found; relatedTaskId was used as a read-only fallback."],
      counts: { total: 1, tasks: 1, routeNodes: 0, entityLinks: 0, fallbackFields: 1, missingTargets: 0, pendingFeedbackCards: 2 },
    } as OutputGapFeedbackSummary;
    const snapshot = buildOutputDocumentSnapshot({ detail: detail(), projectTitle: "湿地课题", sources, gap });
    expect(snapshot.relations.map((r) => `${r.direction}:${r.relationType}:${r.counterpartId}`)).toEqual(["incoming:blocks:c1", "incoming:supports:c9", "outgoing:blocks:c2"]);
    expect(snapshot.sources.map((s) => s.title)).toEqual(["快照e1", "标题r1"]);
    expect(snapshot.provenance).toEqual(["owner:outputGap", "source:experiment:missing", "source:review:active"]);
    expect(snapshot.warnings).toEqual(["OUTPUT_MANUSCRIPT_SOURCE_MISSING", "No EntityLink found; relatedTaskId was used as a read-only fallback."]);
    expect(snapshot).toMatchObject({ displayTitle: "缺少对照组", briefDescription: "需要补做对照", type: "evidence", currentFilename: "output-gap.md", projectTitle: "湿地课题" });
    expect(snapshot.layer).toMatchObject({ relatedTaskId: "t1", feedbackSummary: "1 feedback target(s), 2 pending card(s)" });
  });

  it.each([
    ["a missing owner", { entity: null }, "OUTPUT_MANUSCRIPT_FILE_OWNER_NOT_FOUND: outputGap/g1."],
    ["a deleted owner", { entity: { id: "g1", deletedAt: "2026-01-01T00:00:00Z" } as never }, "OUTPUT_MANUSCRIPT_FILE_OWNER_DELETED: outputGap/g1."],
  ])("refuses %s", (_name, over, message) => {
    expect(() => buildOutputDocumentSnapshot({ detail: detail(over), projectTitle: "" })).toThrow(message);
  });
});
