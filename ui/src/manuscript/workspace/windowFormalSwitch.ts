// The window's formal switch drivers for experiments: the landed owner adapter over the window's
// repositories, sessions and backend bridge. The consumer id is the page's, so the session the
// switch activates is the one the page then shows.
import { collectionRepository } from "../../data/collections/repository";
import { resolveMountedManuscriptLifecycleDecision } from "../../data/lifecycle/mountedManuscript";
import { newRefreshEventId, publishRefreshEvent } from "../../data/refreshEvents";
import { nowIso } from "../../data/clock";
import { ownerLifecycleReaders } from "../../services/authority";
import { fileRefRepository } from "../../services/fileRefRepository";
import { createOperationLog } from "../../services/operationLogService";
import { planningService } from "../../services/planningFacade";
import { windowFormalSwitchBridge } from "../../services/formalSwitch/bridgeClient";
import { FormalSwitchDriver } from "../../services/formalSwitch/driver";
import { resolveExperimentCurrent, type CurrentResolution, type ServiceError } from "../experimentCurrentManuscript";
import { experimentPorts, windowSessionRuntime } from "../windowManuscripts";
import { readArchiveOutline } from "./archiveOutline";
import { experimentFormalSwitchAdapter, runFormalSwitchAdapter, type FormalSwitchOwnerAdapter, type FormalSwitchOwnerPorts, type SwitchSnapshot } from "./formalSwitchAdapters";

type Row = Record<string, unknown>;

/** How an owner's switch publishes its refresh and keeps a failure that came before the backend held anything. */
export function switchEffects(ownerType: string, ownerId: string, module: string): Pick<FormalSwitchOwnerPorts, "publish" | "logFailure"> {
  return {
    publish: ({ operation, refreshKeys }) => void publishRefreshEvent({
      id: newRefreshEventId(), keys: refreshKeys, affectedEntities: [{ type: ownerType, id: ownerId }], affectedScopes: [],
      source: "service.write", operation, writeFeedbackStatus: "success", warnings: [], errors: [], skipped: [], createdAt: nowIso(),
    }),
    logFailure: async ({ operation, summary, errorLines, feedback }) => {
      await createOperationLog({
        operationType: "custom", source: "user", module, status: "failed", riskLevel: "medium", target: { entityType: ownerType, entityId: ownerId, title: ownerId },
        summary, feedback: { status: "failed", operation, errors: errorLines, messages: feedback ? [{ severity: "error", message: feedback }] : [] }, isRecoverable: true,
      });
    },
  };
}

const readProject = async (projectId: unknown): Promise<Row | undefined> =>
  typeof projectId === "string" && projectId ? ((await planningService.getProjectById(projectId)) as Row | undefined) : undefined;

function ownerDriver(ownerType: "experiment" | "experimentRun", ownerId: string, consumerId: string, ports: Pick<FormalSwitchOwnerPorts, "readOwner" | "resolveCurrent">,
  adapterOf: (ports: FormalSwitchOwnerPorts) => FormalSwitchOwnerAdapter): FormalSwitchDriver<SwitchSnapshot> {
  const full: FormalSwitchOwnerPorts = {
    ...ports,
    lifecycle: (id) => resolveMountedManuscriptLifecycleDecision(ownerLifecycleReaders, { ownerType, ownerId: id, manuscriptChannel: "primary" }),
    getFileRef: (id) => fileRefRepository.getById(id),
    parseOutline: (raw, descriptor) => readArchiveOutline(raw, descriptor),
    sessions: windowSessionRuntime,
    consumerId,
    ...switchEffects(ownerType, ownerId, "experiment"),
  };
  return new FormalSwitchDriver({ ownerType, manuscriptChannel: "primary" }, adapterOf(full), { getSession: (handle) => windowSessionRuntime.getSession(handle), consumerId }, windowFormalSwitchBridge);
}

export function experimentSwitchDriver(experimentId: string, consumerId: string): FormalSwitchDriver<SwitchSnapshot> {
  return ownerDriver("experiment", experimentId, consumerId, {
    readOwner: async (id) => {
      const owner = await collectionRepository("experiments").getById(id);
      if (!owner) return undefined;
      const project = await readProject(owner.projectId);
      return { owner, ...(project ? { project } : {}) };
    },
    resolveCurrent: (id) => resolveExperimentCurrent(experimentPorts, id),
  }, experimentFormalSwitchAdapter);
}

/** The run's driver; its current manuscript is resolved by the run page's service. */
export function runSwitchDriver(runId: string, consumerId: string, resolveCurrent: (runId: string) => Promise<CurrentResolution | ServiceError>): FormalSwitchDriver<SwitchSnapshot> {
  return ownerDriver("experimentRun", runId, consumerId, {
    readOwner: async (id) => {
      const owner = await collectionRepository("experimentRuns").getById(id);
      if (!owner) return undefined;
      const parent = typeof owner.experimentId === "string" ? await collectionRepository("experiments").getById(owner.experimentId) : undefined;
      const project = await readProject(owner.projectId ?? parent?.projectId);
      return { owner, ...(parent ? { parent } : {}), ...(project ? { project } : {}) };
    },
    resolveCurrent,
  }, runFormalSwitchAdapter);
}
