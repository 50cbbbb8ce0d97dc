// The window's planning store, its authority port and the planning repository, wired together:
// the port reads the planning context through the repository, and the repository writes through
// the port's writer guard.
import type { PlanningIntent } from "../data/authority/leaseRequests";
import { PlanningAuthorityPort, runGuardedWrite } from "../data/authority/planningAuthority";
import { PlanningEnvelopeStore } from "../data/planning/envelope";
import { normalizePlanningPersistenceData } from "../data/planning/normalize";
import { PlanningRepository } from "../data/planning/repository";

// Intents validated against the first layer; the others (review lifecycle, attestation of reviews)
// need the review second layer merged in.
const FIRST_LAYER_INTENTS: ReadonlySet<PlanningIntent> = new Set<PlanningIntent>([
  "projectCreate", "projectWrite", "projectRestore", "ownerCreate", "ownerWrite", "provisioningRead", "provisioningWrite", "metadataWrite",
]);

export const planningEnvelopeStore = new PlanningEnvelopeStore((snapshot) => normalizePlanningPersistenceData(snapshot));

export const planningAuthorityPort: PlanningAuthorityPort = new PlanningAuthorityPort({
  readEnvelope: (request) =>
    FIRST_LAYER_INTENTS.has(request.intent) ? planningRepository.getPlanningFirstLayerRepositoryEnvelope() : planningRepository.getPlanningRepositoryEnvelope(),
  now: () => performance.now(),
});

export const planningRepository: PlanningRepository = new PlanningRepository({
  store: planningEnvelopeStore,
  guard: (guarded) => runGuardedWrite(planningAuthorityPort, guarded),
  checkCommitPermit: (handle, request, context) => planningAuthorityPort.checkCommitPermit(handle, request, context),
});
