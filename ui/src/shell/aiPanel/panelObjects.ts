// The research objects of one project, per builder category, read from the planning snapshot and
// the record collections through one context view.
import type { ContextView } from "../../services/entityContextService";
import { OBJECT_CATEGORIES, sortObjects, type ObjectCategory } from "./objectSelection";
import type { AiSelectedObject } from "./slotContract";
import type { Row } from "../../data/row";

/** The entity type the context services know each category by. */
export const ENTITY_TYPES: Record<ObjectCategory, string> = {
  route: "routeNode", task: "task", experiment: "experiment", run: "experimentRun", literature: "literature", review: "review",
  resultItem: "resultItem", finding: "finding", outputCandidate: "outputCandidate", outputGap: "outputGap", researchOutput: "output",
};

const text = (value: unknown): string => (typeof value === "string" ? value.trim() : "");

/** The name a user knows a record by; the id when it has none. */
export function objectLabel(row: Row): string {
  return text(row.title) || text(row.outputName) || text(row.runLabel) || text(row.experimentName) || text(row.name) || text(row.id);
}

export type ProjectObjects = Record<ObjectCategory, AiSelectedObject[]>;

export async function listProjectObjects(view: ContextView, projectId: string): Promise<ProjectObjects> {
  const ofProject = (rows: readonly Row[]) => rows.filter((row) => row.projectId === projectId);
  const [planning, experiments, runs, literatures, literatureLinks, resultItems, findings, candidates, gaps, outputs] = await Promise.all([
    view.planning(), view.list("experiments"), view.list("experimentRuns"), view.list("literatures"), view.list("literatureLinks"),
    view.list("resultItems"), view.list("findings"), view.list("outputCandidates"), view.list("outputGaps"), view.list("outputs"),
  ]);
  const live = (rows: readonly Row[]) => rows.filter((row) => row.deletedAt === undefined || row.deletedAt === null || row.deletedAt === "");
  // A literature entry belongs to the project it is filed under or that one of its links names.
  const linkedLiterature = new Set(ofProject(literatureLinks).map((link) => text(link.literatureId)));
  const rows: Record<ObjectCategory, readonly Row[]> = {
    route: ofProject(live(planning.routeNodes)),
    task: ofProject(live(planning.tasks)),
    experiment: ofProject(experiments),
    run: ofProject(runs),
    literature: literatures.filter((row) => row.primaryProjectId === projectId || linkedLiterature.has(text(row.id))),
    review: ofProject(live(planning.reviews)),
    resultItem: ofProject(resultItems),
    finding: ofProject(findings),
    outputCandidate: ofProject(candidates),
    outputGap: ofProject(gaps),
    researchOutput: ofProject(outputs),
  };
  const result = {} as ProjectObjects;
  for (const { id: category } of OBJECT_CATEGORIES) {
    result[category] = sortObjects(rows[category].filter((row) => text(row.id) !== "").map((row) => ({ type: category, id: text(row.id), label: objectLabel(row) })));
  }
  return result;
}
