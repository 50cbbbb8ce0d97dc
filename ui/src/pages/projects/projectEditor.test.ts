import { describe, expect, it } from "vitest";
import type { ProjectOverviewSummary } from "../../services/planningSummaries";
import { clearedProjectForm, emptyProjectForm, projectDeleteImpacts, projectRecordOf } from "./projectEditor";

describe("project editor record", () => {
  it.each([
    ["critical", "in_progress", "high", "active"],
    ["low", "blocked", "low", "paused"],
    ["medium", "planned", "medium", "planning"],
    ["high", "archived", "high", "archived"],
  ])("priority %s and status %s are stored as %s and %s", (priority, status, storedPriority, storedStatus) => {
    expect(projectRecordOf({ ...emptyProjectForm(), name: "P", priority, status })).toMatchObject({ priority: storedPriority, status: storedStatus });
  });

  it("keeps other custom fields, trims key questions and takes the first as purpose", () => {
    const record = projectRecordOf(
      { ...emptyProjectForm(), name: "  Soil ", keyQuestions: "\n  Why? \n\nHow?  ", progress: "140", significance: " big " },
      { customFields: { legacy: 1, significance: "old" } } as never,
    );
    expect(record).toMatchObject({
      title: "Soil", progress: 100, purposeAndQuestion: "Why?",
      customFields: { legacy: 1, significance: "big", methodSummary: "", expectedOutputs: "", keyQuestions: ["Why?", "How?"] },
    });
    expect("purposeAndQuestion" in projectRecordOf({ ...emptyProjectForm(), name: "P", keyQuestions: " \n " })).toBe(false);
  });

  it("clears the texts and keeps priority, status and progress", () => {
    const form = { ...emptyProjectForm(), name: "n", description: "d", keyQuestions: "q", priority: "high", status: "blocked", progress: "40" };
    expect(clearedProjectForm(form)).toEqual({ ...emptyProjectForm(), priority: "high", status: "blocked", progress: "40" });
  });
});

describe("project delete impacts", () => {
  const plan = { routeNodes: [{}, {}] as never[], tasks: [] as never[] };
  it("takes the overview summary, else the base model, and lists only non-zero counts", () => {
    expect(projectDeleteImpacts(undefined, plan)).toEqual([{ key: "projectDeleteAffectedRoutes", count: 2 }]);
    const summary = {
      progress: { routeTotal: 3, taskTotal: 0, reviewTotal: 1 },
      researchContext: { experimentEvidenceCount: 1, literatureEvidenceCount: 2, outputEvidenceCount: 0, outputGapCount: 4, warningCount: 1 },
    } as unknown as ProjectOverviewSummary;
    expect(projectDeleteImpacts(summary, plan)).toEqual([
      { key: "projectDeleteAffectedRoutes", count: 3 }, { key: "projectDeleteAffectedReviews", count: 1 },
      { key: "projectDeleteAffectedContext", count: 7 }, { key: "projectDeleteContextWarnings", count: 1 },
    ]);
  });
});
