import { describe, expect, it } from "vitest";
import { resolveBindingIdentity } from "./manuscriptBindingService";
import { createLiteratureContextService, outputCandidateTargets, type LiteratureContextPorts } from "./literatureContextService";
import { cleanContextText, importantLinks, pathByName } from "./literatureContextText";
import { buildReadContext, fieldStatesOf } from "./literatureReadContext";

type Row = Record<string, unknown>;

const ready = { hasBinding: true, currentFileRefId: "f", currentFileName: "a.md", currentLocationMode: "managed", manuscriptStatus: "ready" as const };
const full = (prefix: string, names: string[]) => names.map((name) => ({ id: `${prefix}${name}`, name: `${prefix}${name}`, value: `${name} text` }));
const OUTLINE = ["ResearchProblem", "ApplicationObject", "MethodOverview", "MainConclusion", "Limitations", "Other"];
const KNOWLEDGE = ["ProjectSummary", "ProjectRelevance", "RelatedObjectNotes", "ReusableMethods", "ComparableConclusions", "Other"];

describe("context texts", () => {
  it.each([
    ["see /srv/data/x.csv and ~/notes.md", undefined, "see [local path redacted] and [local path redacted]"],
    ["  file:///home/u/a.pdf  ", undefined, "[local path redacted]"],
    ["   ", undefined, undefined],
    ["abcdef", 4, "abc…"],
    ["ab   cdef", 4, "ab…"],
  ])("%j (limit %s) becomes %j", (input, limit, expected) => {
    expect(cleanContextText(input, limit)).toBe(expected);
  });

  it("shows a path by its last name only", () => {
    expect(pathByName("/home/me/papers/fish.pdf")).toBe("fish.pdf");
    expect(pathByName("/")).toBe("[local path hidden]");
  });

  it("orders important links by strength, confidence, then id", () => {
    const links = [
      { linkId: "d", strength: "weak", confidence: "confirmed" }, { linkId: "c", strength: "strong", confidence: "tentative" },
      { linkId: "b", strength: "strong", confidence: "confirmed" }, { linkId: "a", strength: "strong", confidence: "confirmed" },
      { linkId: "e" }, { linkId: "f", strength: "medium" },
    ];
    expect(importantLinks(links).map((link) => link.linkId)).toEqual(["a", "b", "c", "f", "d"]);
  });
});

describe("field states and the read context", () => {
  it.each([
    [{ title: "T", customFields: [...full("outline", OUTLINE), ...full("knowledge", KNOWLEDGE)], abstract: "A" }, "implemented", "implemented", "implemented"],
    [{ title: "T", customFields: full("outline", ["MethodOverview"]) }, "implemented", "partial", "missing"],
    [{ title: " ", customFields: full("knowledge", ["Other"]) }, "warning", "missing", "partial"],
  ])("sections of %j", (literature, intro, outline, knowledge) => {
    const context = buildReadContext({ literature: { id: "l1", ...literature }, linkSummaries: [], fileRefs: [], manuscriptStatus: ready });
    const states = Object.fromEntries((context.fieldStates as Row[]).map((state) => [state.field, state.status]));
    expect([states.introSection, states.structuredOutlineSection, states.knowledgeDepositSection]).toEqual([intro, outline, knowledge]);
    expect(states.currentManuscriptBody).toBe("requires_user_confirmation");
  });

  it("names missing fields, hides paths and reports a PDF without reading it", () => {
    const context = buildReadContext({
      literature: { id: "l1", title: "At /home/me/x", pdfPath: "/home/me/paper.pdf" },
      linkSummaries: [], fileRefs: [{ id: "f1", title: "Data", fileType: "pdf", path: "/mnt/disk/data.pdf" }], manuscriptStatus: { ...ready, manuscriptStatus: "uninitialized" },
    });
    expect((context.intro as Row).title).toBe("At [local path redacted]");
    expect(context.missingFields).toEqual(expect.arrayContaining(["authors", "abstract", "knowledgeOther"]));
    expect(context.missingFields).not.toContain("title");
    const paths = context.filePaths as Row;
    expect(paths.items).toEqual([
      expect.objectContaining({ id: "f1", displayName: "Data", pathSummary: "data.pdf", canOpen: true }),
      expect.objectContaining({ id: "l1:source-pdf-path", displayName: "paper.pdf", fileType: "pdf" }),
    ]);
    expect(JSON.stringify(context)).not.toContain("/mnt/disk");
    expect(context.warnings).toEqual(["PDF exists, but content was not loaded.", "Absolute file paths are hidden from the read-only AI-ready context."]);
  });

  it("marks a missing title as a warning field", () => {
    const states = fieldStatesOf({}, {}, {}, 0, false, 0, false);
    expect(states.find((state) => state.field === "title")).toMatchObject({ status: "warning", warning: "title is required but unavailable." });
  });
});

function setup(overrides: Partial<LiteratureContextPorts> = {}) {
  const literatures: Row[] = [
    { id: "l1", title: "One", primaryProjectId: "p1", readingStatus: "summarized" },
    { id: "l2", title: "Two", readingStatus: "unread", isArchived: true },
    { id: "l3", title: "Three", readingStatus: "reused" },
  ];
  const links: Row[] = [
    { id: "k1", literatureId: "l1", targetType: "experiment", targetId: "gone", relationType: "baseline" },
    { id: "k2", literatureId: "l1", targetType: "experiment", targetId: "gone", relationType: "baseline" },
    { id: "k3", literatureId: "l3", targetType: "project", targetId: "p1", relationType: "related_work", strength: "strong" },
    { id: "k4", literatureId: "l2", targetType: "outputCandidate", targetId: "oc1", relationType: "method_reference" },
    { id: "k5", literatureId: "l1", targetType: "aiContext", targetId: "x", relationType: "other" },
  ];
  let calls = 0;
  const ports: LiteratureContextPorts = {
    getLiterature: async (id) => literatures.find((literature) => literature.id === id),
    listLiteratures: async () => literatures,
    listLinks: async () => links,
    linksOf: async (literatureId) => links.filter((link) => link.literatureId === literatureId),
    fileRefsOf: async () => [],
    bindingIdentity: async (literatureId, channel) => resolveBindingIdentity({ ownerType: "literature", ownerId: literatureId, manuscriptChannel: channel }, { binding: null }),
    manuscriptStatus: async () => ({ ...ready, manuscriptStatus: "uninitialized" }),
    readiness: async () => ({ readiness: {}, channels: {}, blockers: [] }),
    resolveTarget: async (targetType, targetId) => {
      calls++;
      return targetId === "gone"
        ? { resolution: { valid: false, status: "missing", warnings: [], missingReference: { reason: "target_not_found", message: "not there", targetType, targetId } } }
        : { resolution: { valid: true, status: "valid", warnings: [] }, record: { id: targetId, title: `Title ${targetId}`, description: "At /home/me" } };
    },
    experimentScope: async () => ({ targets: [] }),
    outputCandidateScope: async () => ({ targets: [] }),
    ...overrides,
  };
  return { service: createLiteratureContextService(ports), calls: () => calls };
}

describe("literature context service", () => {
  it("assembles the detail with de-duplicated missing references and an unresolvable type", async () => {
    const { service } = setup();
    const detail = (await service.getLiteratureDetailContext("l1"))!;
    expect(detail.missingReferences).toHaveLength(1);
    expect(detail.warnings).toEqual(["Missing literature link reference: literature:l1 -> experiment:gone | reason=target_not_found | not there"]);
    const summaries = detail.linkSummaries as Row[];
    expect(summaries.find((summary) => summary.linkId === "k5")).toMatchObject({ target: { sourceAvailable: false, missingReason: "Target type has no concrete resolver." } });
    expect(detail.partial).toBe(true);
    expect(await service.getLiteratureDetailContext("nope")).toBeNull();
  });

  it("runs loads of one entry one after another", async () => {
    const order: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    let first = true;
    const { service } = setup({
      getLiterature: async (id) => {
        const mine = first;
        first = false;
        order.push(`start ${mine ? 1 : 2}`);
        if (mine) await gate;
        order.push(`end ${mine ? 1 : 2}`);
        return { id, title: "x" };
      },
    });
    const one = service.getLiteratureDetailContext("l1");
    const two = service.getLiteratureDetailContext("l1");
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(order).toEqual(["start 1"]);
    release();
    await Promise.all([one, two]);
    expect(order).toEqual(["start 1", "end 1", "start 2", "end 2"]);
  });

  it("selects a project's literature by primary project or link and counts reading states", async () => {
    const { service } = setup();
    const context = await service.getProjectLiteratureContext("p1");
    expect((context.literatures as Row[]).map((literature) => literature.id)).toEqual(["l1", "l3"]);
    expect((context.primaryProjectLiteratures as Row[]).map((literature) => literature.id)).toEqual(["l1"]);
    expect(context.readingStats).toMatchObject({ projectId: "p1", summarizedCount: 1, reusedCount: 1, activityCount: 0 });
    expect(await service.getLiteratureWorkloadOverview({ includeArchived: true })).toMatchObject({ literatureCount: 3, readLiteratureCount: 2 });
  });

  it("reports an output candidate's support gaps", async () => {
    const { service } = setup();
    const context = await service.getOutputCandidateLiteratureContext("oc1");
    expect((context.methodSupport as Row[]).map((summary) => summary.linkId)).toEqual(["k4"]);
    expect((context.supportGaps as Row[]).map((gap) => gap.gapType)).toEqual(["missing_related_work", "missing_experiment_evidence"]);
    expect((context.supportGaps as Row[])[0]).toMatchObject({ id: "literature-gap-oc1-missing_related_work", severity: "high" });
  });

  it("builds the AI context: unknown entry, limits and the summary line", async () => {
    const { service } = setup();
    expect(await service.getAiLiteratureContext({ literatureId: "nope" })).toMatchObject({
      contextSummary: "literatures=0 | readingMinutes=0 | relations={}", warnings: ["Literature AI context source was not found."], partial: true,
    });
    const context = await service.getAiLiteratureContext({ limit: 1.9 });
    expect(context.contextSummary).toBe('literatures=1 | readingMinutes=0 | relations={"baseline":2} | sampleTitles=One');
    expect(context.limitations).toContain("Literature collection is limited to 1 items.");
    expect((await service.getAiLiteratureContext({ limit: 99, includeArchived: true })).contextSummary).toMatch(/^literatures=3 /);
  });

  it("takes an archived entry asked for by id, and the first given of task, route and project", async () => {
    const { service } = setup();
    expect((await service.getAiLiteratureContext({ literatureId: "l2" })).contextSummary).toBe('literatures=1 | readingMinutes=0 | relations={"method_reference":1} | sampleTitles=Two');
    expect((await service.getAiLiteratureContext({ projectId: "p1" })).contextSummary).toMatch(/^literatures=2 /);
    expect((await service.getAiLiteratureContext({ projectId: "p1", routeId: "r-none" })).contextSummary).toMatch(/^literatures=0 /);
    expect((await service.getAiLiteratureContext({ projectId: "p1", taskId: "t-none" })).contextSummary).toMatch(/^literatures=0 /);
  });

  it("counts only live findings and result items around an output candidate", () => {
    const relations = [
      { sourceType: "finding", sourceId: "f1", targetId: "oc1", relationType: "supports" },
      { sourceType: "finding", sourceId: "f-deleted", targetId: "oc1", relationType: "supports" },
      { sourceType: "resultItem", sourceId: "r1", targetId: "f1", relationType: "evidence_for" },
      { sourceType: "resultItem", sourceId: "r2", targetId: "f-deleted", relationType: "evidence_for" },
      { sourceType: "resultItem", sourceId: "r3", targetId: "oc1", relationType: "uses" },
      { sourceType: "resultItem", sourceId: "r-deleted", targetId: "oc1", relationType: "uses" },
      { sourceType: "finding", sourceId: "f2", targetId: "oc2", relationType: "supports" },
    ];
    expect(outputCandidateTargets("oc1", relations, new Set(["f1", "f2"]), new Set(["r1", "r2", "r3"]))).toEqual([
      { type: "finding", id: "f1" }, { type: "resultItem", id: "r1" }, { type: "resultItem", id: "r3" },
    ]);
  });
});
