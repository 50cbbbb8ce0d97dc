// The window's own services behind an import: the registry the execution creates through, and the
// workspace inventory the demo provisioning classifies.

import { collectionRepository } from "../data/collections/repository";
import { getDataSourceSnapshot } from "../data/dataSourceMode";
import { setSharedProjectSelection } from "../data/sharedProjectSelection";
import { call } from "../bridge/bridge";
import { queryEntityLinks, createEntityLink } from "../services/entityLinkService";
import { outputConversionService, outputService } from "../services/outputConversionService";
import { planningService } from "../services/planningFacade";
import { experimentRunService, experimentService } from "../services/windowExperimentServices";
import { literatureService } from "../services/windowLiteratureServices";
import { recycleBinService } from "../services/windowRecycleBin";
import { DemoProjectProvisioning, type DemoProvisioningResult, type DemoResource, type WorkspaceInventory } from "./demoProvisioning";
import { execute, type ImportServiceRegistry } from "./execute";
import type { ImportEntityKind } from "./importFormat";
import { preflight } from "./preflight";

type Obj = Record<string, unknown>;

/** The record of a planning or experiment write answer, or its failure as an error. */
function recordOf(answer: { data?: unknown; record?: unknown; feedback?: { errors: string[] } }): Obj {
  const record = answer.data ?? answer.record;
  if (typeof record !== "object" || record === null) {
    throw new Error(answer.feedback?.errors.join("; ") || "The create service returned no record.");
  }
  return record as Obj;
}

export function defaultImportRegistry(): ImportServiceRegistry {
  return {
    createProject: async (input) => recordOf(await planningService.createProject(input)),
    getProjectById: (id) => planningService.getProjectById(id),
    createRoute: async (input) => recordOf(await planningService.createRouteNode(input)),
    getRouteById: (id) => planningService.getRouteNodeById(id),
    createTask: async (input) => recordOf(await planningService.createTask(input)),
    getTaskById: (id) => planningService.getTaskById(id),
    createReview: async (input) => {
      const answer = await planningService.createReviewWithTargets(input as never);
      return { review: recordOf(answer), provisioning: answer.provisioning };
    },
    getReviewById: (id) => planningService.getReviewById(id),
    createExperiment: async (input) => recordOf(await experimentService.createExperiment(input)),
    getExperimentById: (id) => experimentService.getExperimentById(id),
    createExperimentRun: async (input) => recordOf(await experimentRunService.createExperimentRun(input)),
    getExperimentRunById: (id) => experimentRunService.getById(id),
    createLiterature: (input) => literatureService.createLiterature(input),
    getLiteratureById: (id) => literatureService.getLiteratureById(id),
    createResultItem: (input) => outputConversionService.createResultItem(input),
    getResultItemById: (id) => outputConversionService.getResultItemById(id),
    createFinding: (input) => outputConversionService.createFinding(input),
    getFindingById: (id) => outputConversionService.getFindingById(id),
    createOutputCandidate: (input) => outputConversionService.createOutputCandidate(input),
    getOutputCandidateById: (id) => outputConversionService.getOutputCandidateById(id),
    createOutputGap: (input) => outputConversionService.createOutputGap(input),
    getOutputGapById: (id) => outputConversionService.getOutputGapById(id),
    createResearchOutput: (input) => outputService.create(input),
    getResearchOutputById: (id) => outputService.getById(id),
    createEntityLink: (input) => createEntityLink(input as never),
    queryLinksBetween: (query) => queryEntityLinks(query),
  };
}

/** Every list the classification needs, read at once, deleted and archived planning rows included. */
export async function readWorkspaceInventory(): Promise<WorkspaceInventory> {
  const everything = { includeDeleted: true, includeArchived: true };
  const list = (name: Parameters<typeof collectionRepository>[0]) => collectionRepository(name).list();
  const [
    projects, routes, tasks, reviews, experiments, runs, literature, resultItems, findings, candidates, gaps, outputs,
    links, routeCheckpoints, taskCheckpoints, routines, checkIns, metrics, fileRefs, deleted,
  ] = await Promise.all([
    planningService.queryProjects(everything), planningService.queryRouteNodes(everything), planningService.queryTasks(everything),
    planningService.queryReviewFirstLayerIdentities(everything), list("experiments"), list("experimentRuns"), list("literatures"),
    list("resultItems"), list("findings"), list("outputCandidates"), list("outputGaps"), list("outputs"), queryEntityLinks(),
    planningService.queryRouteCheckpoints(everything), planningService.queryTaskCheckpoints(everything),
    planningService.queryResearchRoutines(everything), planningService.queryRoutineCheckIns(everything), list("resultMetrics"),
    list("fileRefs"), recycleBinService.listRecentlyDeleted(),
  ]);
  const objectCounts: Record<ImportEntityKind, number> = {
    project: projects.length, route: routes.length, task: tasks.length, experiment: experiments.length, experimentRun: runs.length,
    literature: literature.length, review: reviews.length, resultItem: resultItems.length, finding: findings.length,
    outputCandidate: candidates.length, outputGap: gaps.length, researchOutput: outputs.length,
  };
  return {
    projects,
    objectCounts,
    relationCount: links.length,
    auxiliaryObjectCount: routeCheckpoints.length + taskCheckpoints.length + routines.length + checkIns.length + metrics.length + fileRefs.length,
    deletedBusinessObjectCount: deleted.length,
  };
}

const readBundledDemoResource = () => call<DemoResource>("read_bundled_demo_project_import");

let demo: DemoProjectProvisioning | undefined;

/** The one demo provisioning of this interface's life. */
export function provisionDemoProject(): Promise<DemoProvisioningResult> {
  demo ??= new DemoProjectProvisioning({
    readWorkspaceInventory,
    readBundledDemoResource,
    getDataSourceSnapshot,
    preflight,
    execute: (accepted, options) => execute(accepted, options, defaultImportRegistry()),
    selectProject: (id) => void setSharedProjectSelection(id),
  });
  return demo.run();
}
