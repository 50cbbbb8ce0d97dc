import { afterEach, describe, expect, it } from "vitest";
import type { PlanningEnvelope } from "../planning/envelope";
import type { PlanningAuthorityRequest } from "./leaseRequests";
import { PlanningAuthorityPort, resolveProject, validateAuthority } from "./planningAuthority";

type Row = Record<string, unknown>;
const context = (lists: Row): PlanningEnvelope => ({
  envelopeVersion: 1, repositoryEpoch: "0f8fad5b-d9cb-469f-a165-70867728950e", revision: "7",
  snapshot: { projects: [{ id: "p" }], reviews: [], routeNodes: [], tasks: [], researchRoutines: [], entityLinks: [], ...lists } as never,
});
const base = context({ reviews: [{ id: "live", projectId: "p" }, { id: "gone", projectId: "p", deletedAt: "t" }], researchRoutines: [{ id: "rt" }] });

describe("owner authority validation", () => {
  it.each<[string, Partial<PlanningAuthorityRequest>, Row | undefined, string]>([
    ["restore of a live review", { intent: "reviewRestore", ownerType: "review", ownerId: "live", scope: "primary" }, undefined, "PLANNING_AUTHORITY_RESTORE_REQUIRES_DELETED_OWNER"],
    ["soft delete of a deleted review", { intent: "reviewSoftDelete", ownerType: "review", ownerId: "gone", scope: "primary" }, undefined, "PLANNING_AUTHORITY_OWNER_DELETED"],
    ["a review lifecycle on another channel", { intent: "reviewSoftDelete", ownerType: "review", ownerId: "live", scope: "notes" }, undefined, "PLANNING_AUTHORITY_REVIEW_LIFECYCLE_SCOPE_INVALID"],
    ["an outside owner of another project", { intent: "metadataWrite", ownerType: "experiment", ownerId: "e", scope: "primary" }, { id: "e", projectId: "q" }, "PLANNING_AUTHORITY_OWNER_PROJECT_MISMATCH"],
    ["a missing outside owner", { intent: "metadataWrite", ownerType: "experiment", ownerId: "e", scope: "primary" }, undefined, "PLANNING_AUTHORITY_OWNER_NOT_FOUND"],
    ["an unsupported owner type", { intent: "ownerWrite", ownerType: "note", ownerId: "n", scope: "primary" }, undefined, "PLANNING_AUTHORITY_OWNER_TYPE_UNSUPPORTED"],
  ])("refuses %s", (_label, change, external, code) => {
    const request = { requestId: "x", projectId: "p", ...change } as PlanningAuthorityRequest;
    expect(validateAuthority(request, base, 0, external)).toMatchObject({ code });
  });

  it("validates a restore, a project-less routine and a project-less literature read", () => {
    expect(validateAuthority({ intent: "reviewRestore", requestId: "x", projectId: "p", ownerType: "review", ownerId: "gone", scope: "primary" }, base, 0)).toMatchObject({
      projectLifecycle: "active", ownerLifecycle: "deleted", ownerProjectRelationship: "matched",
    });
    expect(validateAuthority({ intent: "ownerWrite", requestId: "x", ownerType: "researchRoutine", ownerId: "rt", scope: "primary" }, base, 0)).toMatchObject({ ownerProjectRelationship: "unassigned" });
    const literature = { intent: "provisioningRead", requestId: "x", ownerType: "literature", ownerId: "l", scope: "literature_outline" } as PlanningAuthorityRequest;
    expect(resolveProject(literature, base, { id: "l" })).toEqual(literature);
    expect(validateAuthority(literature, base, 0, { id: "l" })).toMatchObject({ projectLifecycle: "not-applicable" });
    expect(resolveProject({ ...literature, intent: "ownerWrite" }, base, { id: "l", primaryProjectId: "p" })).toMatchObject({ projectId: "p" });
  });
});

describe("commit permit check", () => {
  afterEach(() => delete (window as { __MARLUNE__?: unknown }).__MARLUNE__);

  it("holds only for the live permit, its own request and its very context", async () => {
    const released: string[] = [];
    (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
      invoke: async (cmd: string, payload: Row) => {
        if (cmd === "owner_authority_release") released.push(String(payload.token));
        return cmd === "owner_authority_try_acquire_many" ? { token: "tok" } : null;
      },
    };
    const port = new PlanningAuthorityPort({ readEnvelope: async () => base, now: () => 1 });
    const request: PlanningAuthorityRequest = { intent: "reviewSoftDelete", requestId: "review-soft-delete-live", projectId: "p", ownerType: "review", ownerId: "live", scope: "primary" };
    const acquired = await port.acquire(request);
    if (acquired.status !== "Validated" || !acquired.context) throw new Error(`not validated: ${JSON.stringify(acquired)}`);
    expect(port.checkCommitPermit(acquired.handle, request, acquired.context)).toEqual({ status: "Validated" });
    expect(port.checkCommitPermit(acquired.handle, request, structuredClone(acquired.context))).toMatchObject({ code: "PLANNING_AUTHORITY_COMMIT_CONTEXT_MISMATCH" });
    expect(port.checkCommitPermit(acquired.handle, { ...request, requestId: "other" }, acquired.context)).toMatchObject({ code: "PLANNING_AUTHORITY_COMMIT_REQUEST_MISMATCH" });
    await port.release(acquired.handle);
    expect(port.checkCommitPermit(acquired.handle, request, acquired.context)).toMatchObject({ code: "PLANNING_AUTHORITY_COMMIT_PERMIT_INVALID" });

    const refused = await port.acquire({ ...request, ownerId: "gone", requestId: "review-soft-delete-gone" });
    expect(refused).toMatchObject({ status: "Deleted" });
    expect(released).toEqual(["tok", "tok"]);
  });
});
