// @vitest-environment node
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { convertStructuredSummary, execute, type ImportServiceRegistry } from "./execute";
import { preflight } from "./preflight";

type Obj = Record<string, unknown>;

const DEMO = readFileSync(fileURLToPath(new URL("../../../resources/demo/west-lake-vinegar-fish/project-import.json", import.meta.url)), "utf8");

function accepted(text = DEMO, modes = { selectedMode: "desktop", effectiveMode: "desktop" }) {
  const result = preflight(text, modes);
  if (!result.ok) throw new Error(JSON.stringify(result.issues));
  return result;
}

// An in-memory registry recording every call; `failOn` makes one create throw.
function fakeRegistry(failOn?: { op: string; nth: number; error?: unknown }) {
  const calls: Array<[string, Obj]> = [];
  const store = new Map<string, Obj>();
  const links: Obj[] = [];
  let next = 0;
  const counts = new Map<string, number>();
  const create = (op: string, wrap: (o: Obj) => unknown = (o) => o) => async (input: Obj) => {
    calls.push([op, input]);
    const n = (counts.get(op) ?? 0) + 1;
    counts.set(op, n);
    if (failOn && failOn.op === op && failOn.nth === n) throw failOn.error ?? new Error(`${op} refused`);
    const stored = { ...input, id: `id-${(next += 1)}` };
    store.set(stored.id, stored);
    return wrap(stored);
  };
  const read = async (id: string) => store.get(id);
  const registry: ImportServiceRegistry = {
    createProject: create("createProject"), getProjectById: read,
    createRoute: create("createRoute"), getRouteById: read,
    createTask: create("createTask"), getTaskById: read,
    createReview: create("createReview", (review) => ({ review, provisioning: { completionState: "complete" } })), getReviewById: read,
    createExperiment: create("createExperiment"), getExperimentById: read,
    createExperimentRun: create("createExperimentRun", (run) => ({ ...run, projectId: store.get(run.experimentId as string)?.projectId })),
    getExperimentRunById: async (id) => {
      const run = store.get(id);
      return run && { ...run, projectId: store.get(run.experimentId as string)?.projectId };
    },
    createLiterature: create("createLiterature", (literature) => ({ status: "success", literature, errors: [] })), getLiteratureById: read,
    createResultItem: create("createResultItem"), getResultItemById: read,
    createFinding: create("createFinding"), getFindingById: read,
    createOutputCandidate: create("createOutputCandidate"), getOutputCandidateById: read,
    createOutputGap: create("createOutputGap"), getOutputGapById: read,
    createResearchOutput: create("createResearchOutput"), getResearchOutputById: read,
    createEntityLink: async (input) => {
      calls.push(["createEntityLink", input]);
      links.push(input);
    },
    queryLinksBetween: async (q) => links.filter((l) => Object.entries(q).every(([k, v]) => l[k] === v)),
  };
  return { registry, calls, store };
}

describe("execute", () => {
  it("creates the demo in dependency order with every read-back, ids in place of refs", async () => {
    const { registry, calls } = fakeRegistry();
    const result = await execute(accepted(), { confirmed: true, selectedMode: "desktop", effectiveMode: "desktop" }, registry);
    expect(result.status).toBe("success");
    expect(result.createdCounts).toEqual({
      project: 1, route: 8, task: 11, experiment: 5, experimentRun: 6, literature: 4, review: 3,
      resultItem: 4, finding: 4, outputCandidate: 2, outputGap: 3, researchOutput: 1,
    });
    expect(result.createdRelationCount).toBe(30);
    const ops = [...new Set(calls.map(([op]) => op))];
    expect(ops).toEqual(["createProject", "createRoute", "createTask", "createExperiment", "createExperimentRun", "createLiterature",
      "createReview", "createResultItem", "createFinding", "createOutputCandidate", "createOutputGap", "createResearchOutput", "createEntityLink"]);
    const project = calls[0]![1];
    expect(project).toMatchObject({ source: "imported", customFields: { significance: project.background } });
    const childRoute = calls.find(([op, input]) => op === "createRoute" && input.parentNodeId)![1];
    expect(childRoute.parentNodeId).toMatch(/^id-/);
    const review = calls.find(([op]) => op === "createReview")![1];
    expect((review.targets as Obj[])[0]).toMatchObject({ targetType: "routeNode", relationType: "summarizes" });
    const link = calls.find(([op]) => op === "createEntityLink")![1];
    expect(link).toMatchObject({ sourceType: "experiment", targetType: "routeNode", relationType: "belongs_to" });
  });

  it("writes nothing when not confirmed or when the data-source mode drifted", async () => {
    for (const options of [{ confirmed: false }, { confirmed: true, selectedMode: "browser" }]) {
      const { registry, calls } = fakeRegistry();
      const result = await execute(accepted(), options, registry);
      expect(calls).toEqual([]);
      expect(result.status).toBe(options.confirmed ? "failed" : "canceled");
    }
    const { registry } = fakeRegistry();
    expect((await execute(accepted(), { confirmed: true, effectiveMode: "browser" }, registry)).failedAt).toEqual({
      type: "preflight", message: "The data-source mode changed after preflight; select the file again before importing.",
    });
  });

  it("stops at a failing third task as partial, keeping the project, all routes and two tasks", async () => {
    const { registry, calls } = fakeRegistry({ op: "createTask", nth: 3 });
    const result = await execute(accepted(), { confirmed: true }, registry);
    expect(result.status).toBe("partial");
    expect(result.created.map((c) => c.type)).toEqual(["project", ...Array(8).fill("route"), "task", "task"]);
    expect(result.failedAt).toEqual({ type: "task", ref: "task-plan-heat", message: "createTask refused" });
    expect(result.warnings.slice(-2)).toEqual([
      "Import stopped immediately after the unexpected canonical service failure.",
      "Already-created business objects were preserved; do not blindly retry the same file.",
    ]);
    expect(calls.at(-1)![0]).toBe("createTask");
  });

  it("registers an experiment carried by a provisioning failure, and fails without a project", async () => {
    const carried = Object.assign(new Error("manuscript incomplete"), { experiment: { id: "exp-x", title: "carried" } });
    const { registry } = fakeRegistry({ op: "createExperiment", nth: 1, error: carried });
    const result = await execute(accepted(), { confirmed: true }, registry);
    expect(result.created.at(-1)).toEqual({ type: "experiment", ref: "exp-cook-time", id: "exp-x", label: "carried" });
    expect(result.createdCounts.experiment).toBe(1);

    const first = fakeRegistry({ op: "createProject", nth: 1 });
    const failed = await execute(accepted(), { confirmed: true }, first.registry);
    expect(failed.status).toBe("failed");
    expect(failed.warnings).toEqual([]);
  });

  it("refuses a second execution while one runs", async () => {
    const { registry } = fakeRegistry();
    const [a, b] = await Promise.all([
      execute(accepted(), { confirmed: true }, registry),
      execute(accepted(), { confirmed: true }, registry),
    ]);
    expect(a.status).toBe("success");
    expect(b.failedAt?.message).toBe("Another Project Import v1 execution is already active in this session.");
  });

  it.each([
    ["a read-back of another project", (r: ImportServiceRegistry) => (r.getRouteById = async (id) => ({ id, projectId: "elsewhere" })), "route", "Route canonical readback project mismatch."],
    ["a lost read-back", (r: ImportServiceRegistry) => (r.getTaskById = async () => undefined), "task", "task task-read-craft was created but canonical readback did not return the created identity."],
    ["literature without an entity", (r: ImportServiceRegistry) => (r.createLiterature = async () => ({ status: "failed", errors: ["a", "b"] })), "literature", "a; b"],
    ["a review whose manuscript is pending", (r: ImportServiceRegistry) => { const original = r.createReview; r.createReview = async (input) => ({ ...(await original(input) as Obj), provisioning: {} }); }, "review", "Review was created, but canonical Provisioning is unknown."],
    ["a relation read back twice", (r: ImportServiceRegistry) => (r.queryLinksBetween = async () => [{}, {}]), "relation", "Canonical EntityLink readback did not return exactly one created relation."],
  ])("fails the step on %s", async (_name, breakIt, type, message) => {
    const { registry } = fakeRegistry();
    breakIt(registry);
    const result = await execute(accepted(), { confirmed: true }, registry);
    expect(result.status).toBe("partial");
    expect(result.failedAt).toMatchObject({ type, message });
  });
});

describe("structured summaries", () => {
  it("become every key of the kind in order, from order 2, empty where the file has none", () => {
    expect(convertStructuredSummary("finding", { noveltyDifference: "新" })).toEqual([
      { key: "supportingEvidence", value: "", order: 2 },
      { key: "noveltyDifference", value: "新", order: 3 },
      { key: "reliabilityJudgement", value: "", order: 4 },
      { key: "boundaryOrMissingEvidence", value: "", order: 5 },
      { key: "other", value: "", order: 6 },
    ]);
    expect(convertStructuredSummary("finding", undefined)).toBeUndefined();
  });
});
