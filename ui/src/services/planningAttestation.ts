// The answer of the planning producer to a backend challenge: the challenge echoed, the planning
// repository's epoch and revision, and the owner authority's verdict on the named owner.
import type { PlanningOwnerAuthority, Refusal, Validated } from "../data/authority/planningAuthority";
import type { PlanningAuthorityRequest } from "../data/authority/leaseRequests";
import type { PlanningEnvelope } from "../data/planning/envelope";
import { acquirePlanningOwnerAuthorityForAttestation, planningRepository, releasePlanningOwnerAuthority } from "./authority";

export type PlanningChallenge = Record<string, unknown> & { challengeId?: unknown; owner?: unknown; channel?: unknown };

export interface AttestationPorts {
  readEnvelope: () => Promise<PlanningEnvelope>;
  acquire: (request: PlanningAuthorityRequest, envelope: PlanningEnvelope) => Promise<Validated | Refusal>;
  release: (handle: Validated["handle"]) => Promise<unknown>;
}

const defaultPorts: AttestationPorts = {
  readEnvelope: () => planningRepository.getPlanningRepositoryEnvelope(),
  acquire: acquirePlanningOwnerAuthorityForAttestation,
  release: releasePlanningOwnerAuthority,
};

// The backend reads lifecycles in its own words; facts it has no word for are left out.
const LIFECYCLE_WORDS: Record<string, string> = { active: "active", archived: "archived", deleted: "deleted", "missing-for-create": "missingForCreate" };
const lifecycleWord = (value: string | undefined): string | null => (value === undefined ? null : LIFECYCLE_WORDS[value] ?? null);

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

export async function buildPlanningAttestation(challenge: PlanningChallenge, ports: AttestationPorts = defaultPorts): Promise<Record<string, unknown>> {
  const attestation: Record<string, unknown> = { ...challenge };
  try {
    const envelope = await ports.readEnvelope();
    attestation.repositoryEpoch = envelope.repositoryEpoch;
    attestation.repositoryRevision = envelope.revision;
    const isReview = challenge.owner === "Review";
    const request: PlanningAuthorityRequest = {
      intent: "provisioningRead",
      requestId: text(challenge.challengeId) ?? "",
      projectId: text(challenge.projectId),
      ownerType: isReview ? "review" : "experiment",
      ownerId: text(challenge.ownerId),
      scope: text(challenge.channel) ?? "primary",
    };
    const result = await ports.acquire(request, envelope);
    if (result.status !== "Validated") {
      attestation.authorityStatus = "rejected";
      attestation.rejectionReason = (result as Refusal).code;
      return attestation;
    }
    const authority: PlanningOwnerAuthority = result.authority;
    attestation.authorityStatus = "accepted";
    if (isReview) {
      const review = envelope.snapshot.reviews.find((candidate) => candidate.id === request.ownerId);
      attestation.reviewType = text(review?.reviewType) ?? null;
    }
    attestation.projectLifecycle = lifecycleWord(authority.projectLifecycle);
    attestation.ownerLifecycle = lifecycleWord(authority.ownerLifecycle);
    await ports.release(result.handle).catch(() => {});
    return attestation;
  } catch (error) {
    const message = error instanceof Error ? error.message : "";
    attestation.authorityStatus = "rejected";
    attestation.rejectionReason = message || "PLANNING_AUTHORITY_UNAVAILABLE";
    return attestation;
  }
}
