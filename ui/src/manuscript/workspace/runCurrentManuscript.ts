// A run's current manuscript as a shared session of window role "current". A run whose binding or
// current file is missing has its manuscript prepared once (the provisioning mainline) before
// the open is tried again; saves check that the run, its experiment and its project still stand.
import {
  boundRevalidator, describeCurrent, failure, openCurrentSession, resolveBoundCurrent, type BoundPorts, type CurrentResolution, type ExperimentCurrentManuscriptService, type ServiceError,
} from "../experimentCurrentManuscript";
import type { ManuscriptSessionRuntime, RevalidationAnswer, SessionTarget } from "../sessionRuntime";
import { type Row, textField } from "../../data/row";

export const RUN_CURRENT_RAW_CODES = {
  ownerNotFound: "RUN_CURRENT_RAW_OWNER_NOT_FOUND",
  runDeleted: "RUN_DELETED",
  parentDeleted: "PARENT_DELETED",
  projectUnavailable: "PROJECT_UNAVAILABLE",
  bindingMissing: "RUN_CURRENT_RAW_BINDING_MISSING",
  bindingInvalid: "RUN_CURRENT_RAW_BINDING_INVALID",
  currentMissing: "RUN_CURRENT_RAW_CURRENT_MISSING",
  currentChanged: "RUN_CURRENT_RAW_CURRENT_CHANGED",
  fileRefMissing: "RUN_CURRENT_RAW_FILE_REF_MISSING",
  fileRefDeleted: "RUN_CURRENT_RAW_FILE_REF_DELETED",
  fileRefInvalid: "RUN_CURRENT_RAW_FILE_REF_INVALID",
  managedRootUnavailable: "RUN_CURRENT_RAW_MANAGED_ROOT_UNAVAILABLE",
  provisioningIncomplete: "RUN_CURRENT_RAW_PROVISIONING_INCOMPLETE",
} as const;
const C = RUN_CURRENT_RAW_CODES;
const LIFECYCLE: readonly string[] = [C.runDeleted, C.parentDeleted, C.projectUnavailable];

export interface RunCurrentPorts extends BoundPorts {
  getRun(id: string): Promise<Row | undefined>;
  getDeletedRun(id: string): Promise<Row | undefined>;
  getExperiment(id: string): Promise<Row | undefined>;
  getProject(id: string): Promise<Row | undefined>;
  /** Prepares the run's manuscript workspace through the provisioning mainline. */
  ensureRun(runId: string): Promise<{ completionState: "complete" | "incomplete" }>;
}

const live = (row: Row | undefined): row is Row => !!row && !textField(row.deletedAt);

/** The run when it, its experiment and its project stand; else the lifecycle code. */
async function standingRun(ports: RunCurrentPorts, runId: string): Promise<{ status: "standing"; run: Row } | ServiceError> {
  const run = await ports.getRun(runId);
  if (!live(run)) return failure(run || (await ports.getDeletedRun(runId)) ? C.runDeleted : C.ownerNotFound);
  if (!live(await ports.getExperiment(textField(run.experimentId)))) return failure(C.parentDeleted);
  if (!live(await ports.getProject(textField(run.projectId)))) return failure(C.projectUnavailable);
  return { status: "standing", run };
}

/** The lifecycle revision of a run's sessions names its experiment, so deleting the experiment reaches them. */
export const runLifecycleRevision = (run: Row): string => `parent:${textField(run.experimentId)}:${textField(run.updatedAt)}`;

export async function resolveRunCurrent(ports: RunCurrentPorts, runId: string): Promise<CurrentResolution | ServiceError> {
  const standing = await standingRun(ports, runId);
  if (standing.status !== "standing") return standing;
  return resolveBoundCurrent(ports, C, "experimentRun", runId, runLifecycleRevision(standing.run));
}

const runOwner = (runId: string) => ({ ownerType: "experimentRun", ownerId: runId, channel: "primary" });

/** The run's twin of the experiment's current-manuscript service, for the same editor entry. */
export class RunCurrentManuscriptService implements Pick<ExperimentCurrentManuscriptService, "resolveCurrentDescriptor" | "openCurrent" | "revalidator"> {
  constructor(private readonly sessions: ManuscriptSessionRuntime, private readonly ports: RunCurrentPorts) {}

  async resolveCurrentDescriptor(runId: string) {
    return describeCurrent(await resolveRunCurrent(this.ports, runId));
  }

  async openCurrent(runId: string, consumerId: string) {
    let resolved = await resolveRunCurrent(this.ports, runId);
    if (resolved.status !== "success" && [C.bindingMissing, C.currentMissing].includes(resolved.error.code as never)) {
      const prepared = await this.ports.ensureRun(runId).catch(() => ({ completionState: "incomplete" as const }));
      if (prepared.completionState !== "complete") return failure(C.provisioningIncomplete);
      resolved = await resolveRunCurrent(this.ports, runId);
    }
    if (resolved.status !== "success") return resolved;
    return openCurrentSession(this.sessions, runOwner(runId), resolved, consumerId);
  }

  /** Before a save: the run, its experiment and project must stand, and the binding still name this file. */
  revalidator(runId: string) {
    return boundRevalidator(() => resolveRunCurrent(this.ports, runId), LIFECYCLE, C.currentChanged);
  }

  /** The lifecycle revision an independent session of the run carries; undefined when the run does not stand. */
  async lifecycleRevision(runId: string): Promise<string | undefined> {
    const standing = await standingRun(this.ports, runId);
    return standing.status === "standing" ? runLifecycleRevision(standing.run) : undefined;
  }

  /** Before an independent save or reload: the run must stand and the file stay a live manuscript of it. */
  independentRevalidator(runId: string, fileRefId: string) {
    return async (target: SessionTarget): Promise<RevalidationAnswer> => {
      const standing = await standingRun(this.ports, runId);
      if (standing.status !== "standing") {
        const code = standing.error.code;
        return LIFECYCLE.includes(code) ? { status: "read-only", causeCode: code } : { status: "target-changed", causeCode: code };
      }
      const ref = await this.ports.getFileRef(fileRefId);
      if (!live(ref) || ref.ownerType !== "experimentRun" || ref.ownerId !== runId || ref.fileRole !== "manuscript" || textField(ref.pathIdentityKey) !== target.file.pathIdentity) {
        return { status: "target-changed", causeCode: (await this.ports.getDeletedFileRef(fileRefId)) ? C.fileRefDeleted : C.fileRefInvalid };
      }
      return { status: "valid", target: { ...target, lifecycleRevision: runLifecycleRevision(standing.run) } };
    };
  }
}
