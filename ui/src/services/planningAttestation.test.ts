import { describe, expect, it } from "vitest";
import { initializeEmptyPlanningData, type PlanningEnvelope } from "../data/planning/envelope";
import { buildPlanningAttestation, type AttestationPorts } from "./planningAttestation";

const challenge = {
  challengeId: "c1", nonce: "n", ownerId: "r1", projectId: "p1", owner: "Review", scope: "channel", channel: "primary", purpose: "MutationPoint",
  processGeneration: "g", producerSessionGeneration: 1, transportGeneration: 1, freshnessKind: "exact", ttlMs: 1000,
};
const envelope = (): PlanningEnvelope => {
  const snapshot = initializeEmptyPlanningData("2026-01-01T00:00:00.000Z", "change-1");
  snapshot.reviews.push({ id: "r1", projectId: "p1", reviewType: "periodic" });
  return { envelopeVersion: 1, repositoryEpoch: "0f8fad5b-d9cb-469f-a165-70867728950e", revision: "3", snapshot };
};

function ports(acquire: AttestationPorts["acquire"], released: unknown[] = []): AttestationPorts {
  return { readEnvelope: async () => envelope(), acquire, release: async (handle) => void released.push(handle) };
}

describe("planning attestation", () => {
  it("accepts a valid review owner with its type and lifecycles in the backend's words, then releases", async () => {
    const released: unknown[] = [];
    const requests: unknown[] = [];
    const handle = {};
    const result = await buildPlanningAttestation(challenge, ports(async (request) => {
      requests.push(request);
      return { status: "Validated", handle: handle as never, context: undefined, authority: { projectLifecycle: "active", ownerLifecycle: "active" } as never };
    }, released));
    expect(result).toMatchObject({ ...challenge, repositoryEpoch: envelope().repositoryEpoch, repositoryRevision: "3", authorityStatus: "accepted", reviewType: "periodic", projectLifecycle: "active" });
    expect(requests).toEqual([{ intent: "provisioningRead", requestId: "c1", projectId: "p1", ownerType: "review", ownerId: "r1", scope: "primary" }]);
    expect(released).toEqual([handle]);
  });

  it.each<[string, AttestationPorts["acquire"], string]>([
    ["a refusal", async () => ({ status: "NotFound", code: "PLANNING_AUTHORITY_OWNER_NOT_FOUND" }), "PLANNING_AUTHORITY_OWNER_NOT_FOUND"],
    ["a failure with a message", async () => Promise.reject(new Error("boom")), "boom"],
    ["a failure without one", async () => Promise.reject(new Error("")), "PLANNING_AUTHORITY_UNAVAILABLE"],
  ])("rejects on %s, still naming the repository read", async (_label, acquire, reason) => {
    const result = await buildPlanningAttestation({ ...challenge, owner: "Experiment" }, ports(acquire));
    expect(result).toMatchObject({ authorityStatus: "rejected", rejectionReason: reason, repositoryRevision: "3" });
    expect(result).not.toHaveProperty("reviewType");
  });
});
