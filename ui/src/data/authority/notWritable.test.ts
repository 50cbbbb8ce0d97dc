// The readiness of every owner kind read through the real owner authority and the readiness
// inspector: an owner that takes no writes (its project archived, deleted or missing, or the owner
// archived) answers "not verified" with the refusal as its blocker; a lease held elsewhere or a
// failed transport still fails the read.
import { afterEach, describe, expect, it } from "vitest";
import { PlanningAuthorityPort } from "./planningAuthority";
import type { PlanningEnvelope } from "../planning/envelope";
import { ownerAuthorityRunner } from "../../manuscriptWindows/readiness/windowReadiness";
import { createManuscriptReadinessInspector, MANUSCRIPT_OWNER_CHANNELS } from "../../manuscript/readiness/readiness";
import { inspectOwnerReadiness, notWritableBlocker } from "./notWritable";

type Row = Record<string, unknown>;

const PROJECTS: Record<string, Row[]> = {
  archived: [{ id: "p", status: "archived" }],
  deleted: [{ id: "p", status: "active", deletedAt: "2026-04-01T00:00:00.000Z" }],
  missing: [],
  active: [{ id: "p", status: "active" }],
};

/** One owner of `ownerType` in project "p", in a world where the project is as named. */
function world(ownerType: string, project: keyof typeof PROJECTS, ownerArchived = false, lease: () => unknown = () => ({ token: "t" })) {
  const owner: Row = {
    id: "o", title: "Owner", createdAt: "2026-01-01T00:00:00.000Z",
    ...(ownerType === "literature" ? { primaryProjectId: "p", isArchived: ownerArchived, ...(ownerArchived ? { archivedAt: "2026-04-02T00:00:00.000Z" } : {}) } : { projectId: "p" }),
    ...(ownerArchived && ownerType !== "literature" ? { status: "archived", archivedAt: "2026-04-02T00:00:00.000Z" } : {}),
  };
  const envelope: PlanningEnvelope = {
    envelopeVersion: 1, repositoryEpoch: "0f8fad5b-d9cb-469f-a165-70867728950e", revision: "3",
    snapshot: { projects: PROJECTS[project], reviews: ownerType === "review" ? [owner] : [] } as never,
  };
  (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
    invoke: async (cmd: string) => (cmd === "owner_authority_try_acquire_many" ? lease() : null),
  };
  const port = new PlanningAuthorityPort({ readEnvelope: async () => envelope, readExternalOwner: async () => (ownerType === "review" ? undefined : owner), now: () => 0 });
  const inspector = createManuscriptReadinessInspector({
    resolveBindingIdentity: async () => { throw new Error("no binding read expected"); },
    readActiveFileRef: async () => undefined,
    getManagedRootStatus: async () => { throw new Error("no root read expected"); },
    inspectPathMetadata: async () => ({ status: "not_verified" }),
    withOwnerAuthority: ownerAuthorityRunner(port),
    now: () => "2026-05-01T00:00:00.000Z",
  });
  return (manuscriptChannel: string) =>
    inspectOwnerReadiness(() => inspector.inspectOwnerChannel({ request: { intent: "inspect-readiness", requestedAt: "t", key: { ownerType, ownerId: "o", manuscriptChannel } } }));
}

const KINDS = MANUSCRIPT_OWNER_CHANNELS.map((row) => [row.ownerType, row.manuscriptChannel] as const);

describe("readiness of an owner that takes no writes", () => {
  afterEach(() => delete (window as { __MARLUNE__?: unknown }).__MARLUNE__);

  it.each(KINDS)("%s %s answers not verified, with the refusal as its blocker", async (ownerType, channel) => {
    const cases: [keyof typeof PROJECTS, boolean, string][] = [
      ["archived", false, "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE"],
      ["deleted", false, "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE"],
      ["missing", false, "PLANNING_AUTHORITY_PROJECT_NOT_FOUND"],
      // The project is checked first: an archived owner of an archived project gets the project's code.
      ["archived", true, "PLANNING_AUTHORITY_PROJECT_UNAVAILABLE"],
      ["active", true, "PLANNING_AUTHORITY_OWNER_NOT_WRITABLE"],
    ];
    for (const [project, ownerArchived, code] of cases) {
      const answer = await world(ownerType, project, ownerArchived)(channel);
      expect(answer, `${project} project, owner archived: ${ownerArchived}`).toMatchObject({
        readiness: { readReady: "not-verified", writeReady: "not-verified", defaultResourceReady: "not-verified", currentResourceReady: "not-verified" },
        blockers: [{ state: "not-verified", code }],
      });
      expect(notWritableBlocker(answer)).toBe(code);
    }
  });

  it.each([
    ["a lease held elsewhere", () => { throw "OWNER_AUTHORITY_LEASE_CONFLICT"; }, "OWNER_AUTHORITY_LEASE_CONFLICT"],
    ["a failed transport", () => { throw new Error("bridge closed"); }, "bridge closed"],
  ])("still fails the read for %s", async (_label, lease, code) => {
    for (const [ownerType, channel] of KINDS) {
      await expect(world(ownerType, "archived", false, lease)(channel), `${ownerType} ${channel}`).rejects.toMatchObject({ name: "OwnerAuthorityUnavailable", message: expect.stringContaining(code) });
    }
  });
});
