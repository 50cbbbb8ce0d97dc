// Loading the two visualisations of a project: the route Gantt and the research trace.
import { nowIso } from "../../data/clock";
import { COLLECTIONS } from "../../data/collections/descriptors";
import { EntityCollectionRepository } from "../../data/collections/repository";
import type { PlanningService } from "../../services/planningService";
import { listTracePreferences } from "../planning-kit/researchTracePreferences";
import { buildProjectRouteGantt, type ProjectRouteGantt } from "./ganttModel";
import { selectResearchTrace, type ResearchTraceSelection } from "./researchTraceModel";

export async function loadProjectRouteGantt(service: PlanningService, projectId: string): Promise<ProjectRouteGantt> {
  const [project, routes] = await Promise.all([service.getProjectById(projectId), service.queryRouteNodes({ projectId, includeArchived: true, includeDeleted: true })]);
  return buildProjectRouteGantt(projectId, project, routes);
}

const collection = (name: keyof typeof COLLECTIONS) => new EntityCollectionRepository(COLLECTIONS[name]);

export async function loadResearchTrace(service: PlanningService, projectId: string, today: string): Promise<ResearchTraceSelection> {
  const all = { projectId, includeArchived: true, includeDeleted: true };
  const [project, routes, reviews, tasks, experiments, runs, literature, resultItems, findings, candidates, gaps, outputs, preferences] = await Promise.all([
    service.getProjectById(projectId), service.queryRouteNodes(all), service.queryReviewFirstLayerIdentities(all), service.queryTasks(all),
    collection("experiments").list(), collection("experimentRuns").list(), collection("literatures").list(), collection("resultItems").list(),
    collection("findings").list(), collection("outputCandidates").list(), collection("outputGaps").list(), collection("outputs").list(),
    listTracePreferences(projectId),
  ]);
  const own = <T extends Record<string, unknown>>(records: T[]) => records.filter((record) => record.projectId === projectId);
  return selectResearchTrace(projectId, {
    project, routes, reviews, tasks, experiments: own(experiments), experimentRuns: own(runs),
    literature: literature.filter((entry) => entry.primaryProjectId === projectId), resultItems: own(resultItems), findings: own(findings),
    outputCandidates: own(candidates), outputGaps: own(gaps), researchOutputs: own(outputs), preferences,
  }, today, nowIso());
}
