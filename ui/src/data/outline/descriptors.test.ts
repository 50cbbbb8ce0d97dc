import { describe, expect, it } from "vitest";
import { findDirectSummaryField, findOutlineDescriptor, findStructuredSummaryDescriptor, OUTLINE_DESCRIPTORS } from "./descriptors";

describe("outline descriptors", () => {
  it("holds the registry in its fixed order with unique keys per descriptor", () => {
    expect(OUTLINE_DESCRIPTORS.map((d) => `${d.ownerType}/${d.channel}${d.reviewType ? `/${d.reviewType}` : ""}`)).toEqual([
      "experiment/primary", "experimentRun/primary", "literature/literature_outline", "literature/dedicated_notes",
      "review/primary/stage", "review/primary/periodic", "review/primary/experiment_comparison", "review/primary/literature_comparison", "review/primary/custom",
      "resultItem/primary", "finding/primary", "outputCandidate/primary", "outputGap/primary", "researchOutput/primary",
    ]);
    for (const d of OUTLINE_DESCRIPTORS) {
      expect(new Set(d.fields.map((f) => f.stableKey)).size).toBe(d.fields.length);
      expect(d.fields.map((f) => f.order)).toEqual(d.fields.map((_f, i) => i));
    }
  });

  it.each([
    [{ ownerType: "experimentRun", channel: "primary" }, "conclusionNotes", "experimentRun.conclusion", "conclusion"],
    [{ ownerType: "review", channel: "primary", reviewType: "periodic" }, "period_pending", "review.outlineSections.period_pending", undefined],
    [{ ownerType: "finding", channel: "primary" }, "content", "finding.summary", "summary"],
    [{ ownerType: "finding", channel: "primary" }, "noveltyDifference", "finding.structuredSummary.noveltyDifference", undefined],
    [{ ownerType: "literature", channel: "literature_outline" }, "summary", "literature.abstract", undefined],
  ])("%o maps %s to %s", (request, key, projector, column) => {
    const field = findOutlineDescriptor(request).fields.find((f) => f.stableKey === key);
    expect([field?.persistenceProjectorIdentity, field?.databaseField]).toEqual([projector, column]);
  });

  it.each([
    [{ ownerType: "review", channel: "primary" }, "MANUSCRIPT_OUTLINE_DESCRIPTOR_NOT_FOUND: review/primary/"],
    [{ ownerType: "literature", channel: "primary" }, "MANUSCRIPT_OUTLINE_DESCRIPTOR_NOT_FOUND: literature/primary/"],
  ])("refuses %o", (request, message) => expect(() => findOutlineDescriptor(request)).toThrow(message));

  it("gives the direct field and descriptor of structured-summary owners only", () => {
    expect(findDirectSummaryField("outputGap")).toMatchObject({ stableKey: "gapDescription", directPersistenceIdentity: "outputGap.description", clearValue: "" });
    expect(findStructuredSummaryDescriptor("experiment")).toBeUndefined();
    expect(findStructuredSummaryDescriptor("researchOutput")?.fields[0]?.displayLabel).toBe("成果摘要");
  });
});
