// The window's planning store, its authority port and the planning repository, wired together:
// the port reads the planning context through the repository, and the repository writes through
// the port's writer guard.
import type { PlanningIntent } from "../data/authority/leaseRequests";
import { PlanningAuthorityPort, runGuardedWrite } from "../data/authority/planningAuthority";
import { PlanningEnvelopeStore } from "../data/planning/envelope";
import { normalizePlanningPersistenceData } from "../data/planning/normalize";
import { PlanningRepository } from "../data/planning/repository";
import type { CollectionName } from "../data/collections/descriptors";
import { collectionRepository } from "../data/collections/repository";
import {
  assertWritable, getControlledAccess, getReadableFileRefOwnerContext, isFileRefOwnerType, listWritableRuns, resolveMountedManuscriptLifecycleDecision,
  validateFileRefOwner, type LifecycleReaders,
} from "../data/lifecycle/mountedManuscript";

// Intents validated against the first layer; the others (review lifecycle, attestation of reviews)
// need the review second layer merged in.
const FIRST_LAYER_INTENTS: ReadonlySet<PlanningIntent> = new Set<PlanningIntent>([
  "projectCreate", "projectWrite", "projectRestore", "ownerCreate", "ownerWrite", "provisioningRead", "provisioningWrite", "metadataWrite",
]);

export const planningEnvelopeStore = new PlanningEnvelopeStore((snapshot) => normalizePlanningPersistenceData(snapshot));

const OWNER_COLLECTIONS: Record<string, CollectionName> = {
  experiment: "experiments", experimentRun: "experimentRuns", literature: "literatures", resultItem: "resultItems",
  finding: "findings", outputCandidate: "outputCandidates", outputGap: "outputGaps", researchOutput: "outputs",
};

/** Owner records, live or soft-deleted: reviews from the first planning layer, the others from their collections. */
export const ownerLifecycleReaders: LifecycleReaders = {
  readOwner: async (ownerType, ownerId) => {
    if (ownerType === "review") return (await planningRepository.getPlanningFirstLayerData()).reviews.find((review) => review.id === ownerId);
    const name = OWNER_COLLECTIONS[ownerType];
    if (!name) return undefined;
    const repository = collectionRepository(name);
    return (await repository.getById(ownerId)) ?? (await repository.getDeletedById(ownerId));
  },
  projectIsLive: async (projectId) =>
    (await planningRepository.getPlanningFirstLayerData()).projects.some((project) => project.id === projectId && !project.deletedAt),
};

/** An owner record with whether it is soft-deleted, or undefined when there is none. */
export async function readOwnerRecord(ownerType: string, ownerId: string): Promise<{ record: Record<string, unknown>; deleted: boolean } | undefined> {
  const record = await ownerLifecycleReaders.readOwner(ownerType, ownerId);
  return record ? { record, deleted: !!record.deletedAt } : undefined;
}

/** A planning project (soft-deleted ones included) from the first planning layer. */
export const readPlanningProject = async (projectId: string): Promise<Record<string, unknown> | undefined> =>
  (await planningRepository.getPlanningFirstLayerData()).projects.find((project) => project.id === projectId);

export const planningAuthorityPort: PlanningAuthorityPort = new PlanningAuthorityPort({
  readEnvelope: (request) =>
    FIRST_LAYER_INTENTS.has(request.intent) ? planningRepository.getPlanningFirstLayerRepositoryEnvelope() : planningRepository.getPlanningRepositoryEnvelope(),
  readExternalOwner: async (ownerType, ownerId) =>
    (await getReadableFileRefOwnerContext(ownerLifecycleReaders, ownerType, ownerId).catch(() => undefined))?.entity,
  now: () => performance.now(),
});

export const planningRepository: PlanningRepository = new PlanningRepository({
  store: planningEnvelopeStore,
  guard: (guarded) => runGuardedWrite(planningAuthorityPort, guarded),
  checkCommitPermit: (handle, request, context) => planningAuthorityPort.checkCommitPermit(handle, request, context),
});

// The window's owner-authority operations under their own names.
type Port = PlanningAuthorityPort;
export const acquirePlanningOwnerAuthority = (request: Parameters<Port["acquire"]>[0]) => planningAuthorityPort.acquire(request);
/** Validates against a planning envelope the caller already read. */
export const acquirePlanningOwnerAuthorityForAttestation = (request: Parameters<Port["acquire"]>[0], envelope: Parameters<Port["acquire"]>[1] & object) =>
  planningAuthorityPort.acquire(request, envelope);
export const readValidatedPlanningAuthority = (handle: Parameters<Port["readValidated"]>[0]) => planningAuthorityPort.readValidated(handle);
export const revalidatePlanningAuthority = (handle: Parameters<Port["revalidate"]>[0], request?: Parameters<Port["revalidate"]>[1]) =>
  planningAuthorityPort.revalidate(handle, request);
export const releasePlanningOwnerAuthority = (handle: Parameters<Port["release"]>[0]) => planningAuthorityPort.release(handle);
export const readPermitLease = (handle: Parameters<Port["readPermitLease"]>[0]) => planningAuthorityPort.readPermitLease(handle);
export const checkCommitPermit = (...args: Parameters<Port["checkCommitPermit"]>) => planningAuthorityPort.checkCommitPermit(...args);

/** The mounted manuscript lifecycle decisions and the run guard over this window's owner records. */
export const mountedManuscriptLifecycle = {
  resolveMountedManuscriptLifecycleDecision: (request: { ownerType: string; ownerId: string; manuscriptChannel?: string }) =>
    resolveMountedManuscriptLifecycleDecision(ownerLifecycleReaders, request),
  validateFileRefOwner: (ownerType: string, ownerId: string) => validateFileRefOwner(ownerLifecycleReaders, ownerType, ownerId),
  getReadableFileRefOwnerContext: (ownerType: string, ownerId: string) => getReadableFileRefOwnerContext(ownerLifecycleReaders, ownerType, ownerId),
  isFileRefOwnerType,
  getControlledAccess: (runId: string) => getControlledAccess(ownerLifecycleReaders.readOwner, runId),
  assertWritable: async (runId: string) => assertWritable(await getControlledAccess(ownerLifecycleReaders.readOwner, runId)),
  listWritableRuns: (runs: readonly Record<string, unknown>[]) => listWritableRuns(ownerLifecycleReaders.readOwner, runs),
};
