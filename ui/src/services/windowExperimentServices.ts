// The window's experiment, run and metric services and their context queries, over the generic
// collections, the planning service, the lifecycle client and this window's owner guard.
import { collectionRepository } from "../data/collections/repository";
import { getControlledAccess } from "../data/lifecycle/mountedManuscript";
import { ownerLifecycleReaders } from "./authority";
import { createExperimentQueries } from "./experimentQueries";
import { createExperimentServices } from "./experimentServices";
import { generatedResultItemsByMetricIds } from "./experimentOutputGeneration";
import { experimentRunLifecycleService } from "./experimentRunLifecycle";
import { provisioningNotConnected, type ExperimentProvisioning } from "./experimentProvisioning";
import { createExperimentMainlineProvisioning } from "./experimentMainline";
import { readConfiguredManagedRoot } from "./managedRoot";
import { mountedManuscriptLifecycle, readOwnerRecord, readPlanningProject } from "./authority";
import { hasBridge } from "../shell/bridge";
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
  bindingResolved: async (ownerType, id) => (await manuscriptBindingService.resolveIdentity({ ownerType, ownerId: id })).status === "resolved",
});

// Outside the desktop window there is no backend to provision with: records are stored only.
const pick = (): ExperimentProvisioning => (hasBridge() ? mainline : provisioningNotConnected);
export const experimentProvisioning: ExperimentProvisioning & { readonly connected: boolean } = {
  get connected() {
    return hasBridge();
  },
  inspectExperiment: (id) => pick().inspectExperiment(id),
  ensureExperiment: (id) => pick().ensureExperiment(id),
  ensureRun: (id) => pick().ensureRun(id),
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
  runs: () => collectionRepository("experimentRuns").list(),
  metrics: () => collectionRepository("resultMetrics").list(),
  fileRefs: () => fileRefs.list(),
  planning: planningLists,
  outputs: () => collectionRepository("outputs").list(),
  binding: async (ownerType, ownerId) => {
    const identity = await manuscriptBindingService.resolveIdentity({ ownerType, ownerId });
    return identity.binding;
  },
});

export const experimentOutputGenerationService = {
  getGeneratedResultItemsByMetricIds: async (metricIds: readonly string[]) =>
    metricIds.length === 0 ? {} : generatedResultItemsByMetricIds(await collectionRepository("resultItems").list(), metricIds),
};
