import { describe, expect, it } from "vitest";
import { listReviewTargets, normalizeReviewTargets, reviewTargetLinkId, validateReviewCore } from "./reviewCore";
import { normalizeReviewOutline, normalizeReviewType, type OutlineSection, type PlanningReviewType } from "./reviewTypes";
import { checkReturnedState, replaceReviewStructuredState, structuredStateErrorOf } from "./structuredState";

const contents = (sections: OutlineSection[]) => Object.fromEntries(sections.map((s) => [s.key, s.content]));

describe("review outline normalisation", () => {
  it.each<[string, PlanningReviewType, unknown, Record<string, string>]>([
    ["merges repeated keys with a blank line", "stage", [{ key: "next_plan", content: "A" }, { key: "next_plan", content: "B" }], { next_plan: "A\n\nB" }],
    ["drops keys of no type", "stage", [{ key: "nonsense", content: "x" }], { other: "" }],
    ["moves a family member to the type's slot", "stage", [{ key: "period_summary", content: "S" }, { key: "next_period_plan", content: "N" }], { stage_summary: "S", next_plan: "N" }],
    ["tags a foreign key without a family in other", "custom", [{ key: "key_progress", content: "K" }], { other: "[key_progress]\nK" }],
    ["keeps an empty foreign section out of other", "custom", [{ key: "key_progress", content: "" }], { other: "" }],
    ["ignores a blank addition", "stage", [{ key: "other", content: "O" }, { key: "other", content: "  " }], { other: "O" }],
    ["reads a non-list as empty", "periodic", "text", { period_summary: "" }],
  ])("%s", (_label, type, input, expected) => {
    const result = normalizeReviewOutline(type, input);
    expect(result.map((s) => s.key)).toEqual(normalizeReviewOutline(type, []).map((s) => s.key));
    expect(contents(result)).toMatchObject(expected);
  });

  it("carries a periodic outline into a stage review", () => {
    const periodic = [{ key: "period_completed", content: "done" }, { key: "period_pending", content: "late" }];
    expect(contents(normalizeReviewOutline("stage", periodic))).toMatchObject({ completed_items: "done", other: "[period_pending]\nlate" });
  });

  it.each([[undefined, "stage"], ["periodic", "periodic"]])("type %s reads as %s", (input, type) => expect(normalizeReviewType(input)).toBe(type));
  it("refuses an unknown type", () => expect(() => normalizeReviewType("weekly")).toThrow("Review type contract violation: reviewType is unsupported."));
});

describe("review structured state client", () => {
  const state = {
    reviewId: "r1", reviewType: "stage", descriptorIdentity: "review/primary/stage/v1", structuredRevision: 0,
    outlineSections: normalizeReviewOutline("stage", []), lifecycleEvidence: "ev", lifecycleStatus: "active", createdAt: "t", updatedAt: "t",
  };

  it.each([
    ["a section order other than the type's", { outlineSections: [...state.outlineSections].reverse() }],
    ["a blank section text", { outlineSections: state.outlineSections.map((section, i) => (i === 1 ? { ...section, content: "  " } : section)) }],
    ["a section with a further member", { outlineSections: state.outlineSections.map((section, i) => (i === 2 ? { ...section, note: "x" } : section)) }],
    ["a section text that is not a text", { outlineSections: state.outlineSections.map((section, i) => (i === 0 ? { ...section, content: 3 } : section)) }],
    ["a missing section", { outlineSections: state.outlineSections.slice(1) }],
    ["a foreign descriptor identity", { descriptorIdentity: "review/primary/periodic/v1" }],
    ["a negative revision", { structuredRevision: -1 }],
    ["an unknown lifecycle status", { lifecycleStatus: "gone" }],
    ["empty evidence", { lifecycleEvidence: "" }],
  ])("refuses a returned state with %s", (_label, change) => {
    expect(() => checkReturnedState({ ...state, ...change })).toThrow("REVIEW_STRUCTURED_STATE_READBACK_INVALID");
  });

  it("accepts a well-formed state and checks the type that was sent", () => {
    expect(checkReturnedState(state).reviewId).toBe("r1");
    const written = state.outlineSections.map((section, i) => (i === 0 ? { ...section, content: " 摘要\n" } : section));
    expect(checkReturnedState({ ...state, outlineSections: written }).outlineSections[0]!.content).toBe(" 摘要\n");
    expect(() => checkReturnedState(state, "custom")).toThrow("REVIEW_STRUCTURED_STATE_READBACK_INVALID");
  });

  it.each([
    ["REVIEW_STRUCTURED_REVISION_STALE: expected 3", "REVIEW_STRUCTURED_REVISION_STALE"],
    [": no code", "REVIEW_STRUCTURED_STATE_UNAVAILABLE"],
    [new Error("REVIEW_LIFECYCLE_EVIDENCE_MISMATCH: x"), "REVIEW_LIFECYCLE_EVIDENCE_MISMATCH"],
  ])("maps the rejection %s to %s", (rejection, code) => expect(structuredStateErrorOf(rejection).code).toBe(code));

  it("refuses bad expectations before any call", async () => {
    const input = { reviewId: "r1", expectedStructuredRevision: 1, expectedDescriptorIdentity: "review/primary/stage/v2", expectedLifecycleEvidence: "ev" };
    await expect(replaceReviewStructuredState(input)).rejects.toMatchObject({ code: "REVIEW_STRUCTURED_EXPECTED_EVIDENCE_INVALID" });
  });
});

describe("review core contract", () => {
  const lookup = {
    experiment: { e1: { projectId: "p" }, e2: { projectId: "p" }, e9: { projectId: "other" } },
    literature: new Map([["l1", { primaryProjectId: "p", title: "L" }]]),
  };
  const review = { projectId: "p", reviewType: "stage" as const };

  it.each<[string, Record<string, unknown>, unknown[], string]>([
    ["no project", { projectId: " " }, [], "Review core contract violation: projectId is required."],
    ["half a period", { periodStart: "2026-01-01" }, [], "Review period contract violation: periodStart and periodEnd must be provided together."],
    ["a reversed period", { periodStart: "2026-02-01", periodEnd: "2026-01-01" }, [], "periodStart must not be later than periodEnd."],
    ["a label without a period", { periodLabel: "Q1" }, [], "periodLabel is display-only"],
    ["a project target", {}, [{ targetType: "project", targetId: "p" }], "Project target must be expressed by Review.projectId."],
    ["an unsupported type", {}, [{ targetType: "note", targetId: "n" }], "Review targetType is not supported: note."],
    ["an empty id", {}, [{ targetType: "task", targetId: " " }], "Review targetId is required for task."],
    ["another relation", {}, [{ targetType: "experiment", targetId: "e1", relationType: "cites" }], "relationType must be summarizes: cites."],
    ["a missing target", {}, [{ targetType: "experiment", targetId: "e5" }], "experiment target e5 is missing."],
    ["a target of another project", {}, [{ targetType: "experiment", targetId: "e9" }], "experiment target e9 must belong to project p."],
    ["one experiment for a comparison", { reviewType: "experiment_comparison" }, [{ targetType: "experiment", targetId: "e1" }], "requires at least 2 Experiment"],
  ])("refuses %s", (_label, change, targets, message) => {
    expect(() => validateReviewCore({ ...review, ...change }, targets as never, lookup)).toThrow(message);
  });

  it("accepts a blank label alone and collapses repeated targets", () => {
    const targets = [
      { targetType: " experiment ", targetId: "e1", description: "first" },
      { targetType: "literature", targetId: "l1" },
      { targetType: "experiment", targetId: "e1", description: "second" },
    ];
    const { normalizedTargets } = validateReviewCore({ ...review, periodLabel: "  " }, targets, lookup);
    expect(normalizedTargets).toEqual([
      { targetType: "experiment", targetId: "e1", relationType: "summarizes", description: "second" },
      { targetType: "literature", targetId: "l1", relationType: "summarizes" },
    ]);
  });

  it("lists the project first, then each summarizes link once, marking missing records", () => {
    const links = [
      { id: "a", sourceType: "review", sourceId: "r", targetType: "experiment", targetId: "e1", relationType: "summarizes" },
      { id: "b", sourceType: "review", sourceId: "r", targetType: "experiment", targetId: "e1", relationType: "summarizes" },
      { id: "c", sourceType: "review", sourceId: "r", targetType: "task", targetId: "gone", relationType: "summarizes" },
      { id: "d", sourceType: "review", sourceId: "r", targetType: "task", targetId: "t", relationType: "related_to" },
    ];
    const views = listReviewTargets({ id: "r", projectId: "p" }, links, lookup);
    expect(views.map((v) => [v.targetType, v.targetId, v.linkId, v.missing])).toEqual([
      ["project", "p", undefined, true], ["experiment", "e1", "a", false], ["task", "gone", "c", true],
    ]);
    expect(views[2]?.warning).toBe("task target is missing: gone");
  });

  it("builds link ids with unsafe characters replaced", () => {
    expect(reviewTargetLinkId("my review", "experiment", "a/b")).toBe("review-target-my_review-experiment-a_b");
    expect(normalizeReviewTargets([])).toEqual([]);
  });
});
