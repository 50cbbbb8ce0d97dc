import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { collectionRepository } from "../data/collections/repository";
import { queryOutputConversionRelations } from "../services/outputConversionRelationService";
import { createFinding, createOutputCandidateRecord, outputConversionService, outputService } from "../services/outputConversionService";
import { execute, type ImportServiceRegistry } from "./execute";
import { preflight } from "./preflight";

type Obj = Record<string, unknown>;

const DEMO = readFileSync(resolve(__dirname, "../../../resources/demo/west-lake-vinegar-fish/project-import.json"), "utf8");

// Findings, candidates, gaps and outputs run through the real services over local storage; result items are
// stored plainly there, the kinds before them are kept in memory.
function registry(): ImportServiceRegistry {
  const memory = new Map<string, Obj>();
  let next = 0;
  const create = (wrap: (o: Obj) => unknown = (o) => o) => async (input: Obj) => {
    const stored = { ...input, id: `m-${(next += 1)}` };
    memory.set(stored.id, stored);
    return wrap(stored);
  };
  const read = async (id: string) => memory.get(id);
  const runRead = async (id: string) => {
    const run = memory.get(id);
    return run && { ...run, projectId: memory.get(run.experimentId as string)?.projectId };
  };
  const links: Obj[] = [];
  return {
    createProject: create(), getProjectById: read, createRoute: create(), getRouteById: read, createTask: create(), getTaskById: read,
    createReview: create((review) => ({ review, provisioning: { completionState: "complete" } })), getReviewById: read,
    createExperiment: create(), getExperimentById: read,
    createExperimentRun: create((run) => ({ ...run, projectId: memory.get(run.experimentId as string)?.projectId })), getExperimentRunById: runRead,
    createLiterature: create((literature) => ({ status: "success", literature, errors: [] })), getLiteratureById: read,
    createResultItem: (input) => collectionRepository("resultItems").create(input), getResultItemById: outputConversionService.getResultItemById,
    createFinding, getFindingById: outputConversionService.getFindingById,
    createOutputCandidate: createOutputCandidateRecord, getOutputCandidateById: outputConversionService.getOutputCandidateById,
    createOutputGap: outputConversionService.createOutputGap, getOutputGapById: outputConversionService.getOutputGapById,
    createResearchOutput: outputService.create, getResearchOutputById: outputService.getById,
    createEntityLink: async (input) => void links.push(input),
    queryLinksBetween: async (q) => links.filter((l) => Object.entries(q).every(([k, v]) => l[k] === v)),
  };
}

beforeEach(() => localStorage.clear());

describe("an import's findings and candidates", () => {
  it("keep every evidence, supports and uses link the file names", async () => {
    const checked = preflight(DEMO, { selectedMode: "desktop", effectiveMode: "desktop" });
    if (!checked.ok) throw new Error(JSON.stringify(checked.issues));
    const outcome = await execute(checked, { confirmed: true }, registry());
    expect(outcome.failedAt).toBeUndefined();
    expect(outcome.status).toBe("success");
    const title = new Map<string, unknown>();
    for (const entry of outcome.created) title.set(entry.id, entry.ref);
    const edges = (await queryOutputConversionRelations())
      .filter((r) => r.relationType !== "blocks")
      .map((r) => `${String(title.get(r.sourceId))} ${r.relationType} ${String(title.get(r.targetId))}`).sort();
    expect(edges).toEqual([
      "finding-panel-limit supports oc-stability-paper", "finding-ratio-window supports oc-stability-paper",
      "finding-temp-skin supports oc-sop-report", "finding-time-tender supports oc-sop-report",
      "ri-heat-review evidence_for finding-panel-limit", "ri-ratio-lit evidence_for finding-ratio-window",
      "ri-skin-90 evidence_for finding-temp-skin", "ri-tender-4min evidence_for finding-time-tender",
      "ri-tender-4min uses oc-sop-report",
    ]);
  });
});
