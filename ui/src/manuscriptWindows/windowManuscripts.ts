// The window's one session runtime and projection runtime, and the experiment current-manuscript
// service over the backend. Leaving the page drops the window's admissions in the backend.
import { collectionRepository } from "../data/collections/repository";
import { fileRefRepository, manuscriptBindingClient } from "../services/fileRefRepository";
import { managedRootClient } from "../services/managedRoot";
import { connectLiveSessions } from "../shell/leaveCoordinator";
import { planningService } from "../services/planningFacade";
import { ExperimentCurrentManuscriptService, type ExperimentCurrentPorts } from "../manuscript/experimentCurrentManuscript";
import { RawDraftProjectionRuntime } from "../manuscript/rawDraftProjection";
import { ManuscriptSessionRuntime } from "../manuscript/sessionRuntime";

export const windowSessionRuntime = new ManuscriptSessionRuntime();
export const windowProjectionRuntime = new RawDraftProjectionRuntime(windowSessionRuntime);

connectLiveSessions(() => windowSessionRuntime.listSessions().map((session) => ({
  identity: { ...session.owner, windowRole: session.windowRole, fileRefId: session.logicalIdentity.fileRefId, sessionKey: session.sessionKey, sessionGeneration: session.sessionGeneration },
  dirty: session.dirty,
  discardDraft: () => windowSessionRuntime.discardUnshownDraft(session.key, session.sessionGeneration),
})));

if (typeof window !== "undefined") {
  window.addEventListener("pagehide", () => void windowSessionRuntime.detachWindow());
}

/** The configured managed root, or null when none is usable. */
export async function configuredManagedRoot(): Promise<string | null> {
  const status = await managedRootClient.getStatus();
  return status.status === "configured" ? status.configuredRoot : null;
}

export const experimentPorts: ExperimentCurrentPorts = {
  getExperiment: (id) => collectionRepository("experiments").getById(id),
  getDeletedExperiment: (id) => collectionRepository("experiments").getDeletedById(id),
  getProject: async (id) => (await planningService.getProjectById(id)) as Record<string, unknown> | undefined,
  readPrimaryBinding: async (id) => {
    const records = (await manuscriptBindingClient.readIdentityRecords("experiment", id, "primary")) as { binding?: Record<string, unknown> | null } | null;
    return records?.binding ?? null;
  },
  getFileRef: (id) => fileRefRepository.getById(id),
  getDeletedFileRef: (id) => fileRefRepository.getDeletedById(id),
  configuredRoot: configuredManagedRoot,
};

export const experimentCurrentManuscripts = new ExperimentCurrentManuscriptService(windowSessionRuntime, experimentPorts);

/** The window's one readiness inspector (metadata only). */
export { manuscriptReadinessInspector } from "./readiness/windowReadiness";
