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
import { resolveExperimentCurrent } from "../experimentCurrentManuscript";
import { experimentPorts, windowSessionRuntime } from "../windowManuscripts";
import { readArchiveOutline } from "./archiveOutline";
import { experimentFormalSwitchAdapter, type FormalSwitchOwnerPorts, type SwitchSnapshot } from "./formalSwitchAdapters";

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

export function experimentSwitchDriver(experimentId: string, consumerId: string): FormalSwitchDriver<SwitchSnapshot> {
  const ports: FormalSwitchOwnerPorts = {
    readOwner: async (id) => {
      const owner = await collectionRepository("experiments").getById(id);
      if (!owner) return undefined;
      const project = typeof owner.projectId === "string" && owner.projectId ? ((await planningService.getProjectById(owner.projectId)) as Row | undefined) : undefined;
      return { owner, ...(project ? { project } : {}) };
    },
    lifecycle: (id) => resolveMountedManuscriptLifecycleDecision(ownerLifecycleReaders, { ownerType: "experiment", ownerId: id, manuscriptChannel: "primary" }),
    resolveCurrent: (id) => resolveExperimentCurrent(experimentPorts, id),
    getFileRef: (id) => fileRefRepository.getById(id),
    parseOutline: (raw, descriptor) => readArchiveOutline(raw, descriptor),
    sessions: windowSessionRuntime,
    consumerId,
    ...switchEffects("experiment", experimentId, "experiment"),
  };
  return new FormalSwitchDriver({ ownerType: "experiment", manuscriptChannel: "primary" }, experimentFormalSwitchAdapter(ports),
    { getSession: (handle) => windowSessionRuntime.getSession(handle), consumerId }, windowFormalSwitchBridge);
}
