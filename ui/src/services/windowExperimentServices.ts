// The window's experiment, run and metric services and their context queries, over the generic
// collections, the planning service, the lifecycle client and this window's owner guard.
import { collectionRepository } from "../data/collections/repository";
import { getControlledAccess } from "../data/lifecycle/mountedManuscript";
import { ownerLifecycleReaders } from "./authority";
import { createExperimentQueries } from "./experimentQueries";
import { createExperimentServices } from "./experimentServices";
import { createExperimentOutputGenerationService } from "./experimentOutputGeneration";
import { collectionSourceReader, getOutputSourceSummary } from "./outputSourceLinkService";
import { primaryLinkedItemPorts } from "./resultItems/windowResultItemGeneration";
import { experimentRunLifecycleService } from "./experimentRunLifecycle";
import { provisioningNotConnected, type ExperimentProvisioning } from "./experimentProvisioning";
import { createExperimentMainlineProvisioning } from "./experimentMainline";
import { readConfiguredManagedRoot } from "./managedRoot";
import { mountedManuscriptLifecycle, readOwnerRecord, readPlanningProject } from "./authority";
import { hasBridge } from "../bridge/bridge";
import { mainlineClient } from "./provisioning/windowMainline";
import { planningService } from "./planningFacade";
import { manuscriptBindingService } from "./windowManuscriptBindings";

const planningLists = async () => {
  const [projects, routeNodes, tasks] = await Promise.all([planningService.queryProjects(), planningService.queryRouteNodes(), planningService.queryTasks()]);
  return { projects, routeNodes, tasks };
};

const mainline = createExperimentMainlineProvisioning({
  provision: (request) => mainlineClient.provision(request),
  readOwner: readOwnerRecord,
  readProject: readPlanningProject,
  readManagedRoot: readConfiguredManagedRoot,
  assertRunWritable: (runId) => mountedManuscriptLifecycle.assertWritable(runId),
  readFileRef: async (id) => collectionRepository("fileRefs").getById(id),
  readBinding: (ownerType, id) => manuscriptBindingService.resolveIdentity({ ownerType, ownerId: id }),
});

// Outside the desktop window there is no backend to provision with: records are stored only.
const pick = (): ExperimentProvisioning => (hasBridge() ? mainline : provisioningNotConnected);
export const experimentProvisioning: ExperimentProvisioning & { readonly connected: boolean } = {
  get connected() {
    return hasBridge();
  },
  inspectExperiment: (id) => pick().inspectExperiment(id),
  ensureExperiment: (id) => pick().ensureExperiment(id),
  ensureRun: (id, options) => pick().ensureRun(id, options),
  inspectRun: async (id) => (await pick().inspectRun?.(id)) ?? { state: "unavailable" },
  preflightCandidate: async (experiment) => pick().preflightCandidate?.(experiment),
};

export const { experimentService, experimentRunService, resultMetricService } = createExperimentServices({
  experiments: collectionRepository("experiments"),
  runs: collectionRepository("experimentRuns"),
  metrics: collectionRepository("resultMetrics"),
  planning: planningLists,
  lifecycle: experimentRunLifecycleService,
  controlledAccess: (runId) => getControlledAccess(ownerLifecycleReaders.readOwner, runId),
  provisioning: experimentProvisioning,
});

const fileRefs = collectionRepository("fileRefs");

export const experimentContextQueries = createExperimentQueries({
  listExperiments: experimentService.listExperiments,
  getExperiment: experimentService.getExperimentById,
  getRun: experimentRunService.getById,
  runsOf: (experimentIds) => collectionRepository("experimentRuns").listMatching("experimentId", experimentIds),
  metricsOf: (runIds) => collectionRepository("resultMetrics").listMatching("runId", runIds),
  fileRefsOf: (ownerIds) => fileRefs.listMatching("ownerId", ownerIds),
  outputsOf: (experimentIds) => collectionRepository("outputs").listMatching("experimentId", experimentIds),
  planning: planningLists,
  outputs: () => collectionRepository("outputs").list(),
  binding: async (ownerType, ownerId) => {
    const identity = await manuscriptBindingService.resolveIdentity({ ownerType, ownerId });
    return identity.binding;
  },
});

export const experimentOutputGenerationService = createExperimentOutputGenerationService({
  readExperiment: experimentService.getExperimentById,
  readRun: experimentRunService.getRunById,
  readMetric: resultMetricService.getById,
  runs: () => collectionRepository("experimentRuns").list(),
  resultItems: () => collectionRepository("resultItems").list(),
  resultItemsOfExperiments: (experimentIds) => collectionRepository("resultItems").listMatching("experimentId", experimentIds),
  sourceLinks: () => collectionRepository("outputSourceLinks").list(),
  ...primaryLinkedItemPorts,
  sourceSummary: (id) => getOutputSourceSummary("resultItem", id, collectionSourceReader((reviewId) => planningService.getReviewById(reviewId))) as never,
});
