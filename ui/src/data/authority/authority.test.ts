import { afterEach, describe, expect, it } from "vitest";
import type { PlanningEnvelope } from "../planning/envelope";
import type { PlanningAuthorityRequest } from "./leaseRequests";
import { leaseRequestsFor } from "./leaseRequests";
import { AUTHORITY_INVALIDATED_EVENT, PlanningAuthorityPort, resolveProject, runGuardedWrite, validateAuthority } from "./planningAuthority";

type Row = Record<string, unknown>;
const context = (lists: Row): PlanningEnvelope => ({
  envelopeVersion: 1, repositoryEpoch: "0f8fad5b-d9cb-469f-a165-70867728950e", revision: "7",
  snapshot: { projects: [{ id: "p" }], reviews: [], routeNodes: [], tasks: [], researchRoutines: [], entityLinks: [], ...lists } as never,
});
const base = context({ reviews: [{ id: "live", projectId: "p" }, { id: "gone", projectId: "p", deletedAt: "t" }], researchRoutines: [{ id: "rt" }], routeNodes: [{ id: "rn", projectId: "p" }] });

describe("owner authority validation", () => {
  it.each<[string, Partial<PlanningAuthorityRequest>, Row | undefined, string]>([
    ["restore of a live review", { intent: "reviewRestore", ownerType: "review", ownerId: "live", scope: "primary" }, undefined, "PLANNING_AUTHORITY_RESTORE_REQUIRES_DELETED_OWNER"],
    ["soft delete of a deleted review", { intent: "reviewSoftDelete", ownerType: "review", ownerId: "gone", scope: "primary" }, undefined, "PLANNING_AUTHORITY_OWNER_DELETED"],
    ["a review lifecycle on another channel", { intent: "reviewSoftDelete", ownerType: "review", ownerId: "live", scope: "notes" }, undefined, "PLANNING_AUTHORITY_REVIEW_LIFECYCLE_SCOPE_INVALID"],
    ["an outside owner of another project", { intent: "metadataWrite", ownerType: "experiment", ownerId: "e", scope: "primary" }, { id: "e", projectId: "q" }, "PLANNING_AUTHORITY_OWNER_PROJECT_MISMATCH"],
    ["a missing outside owner", { intent: "metadataWrite", ownerType: "experiment", ownerId: "e", scope: "primary" }, undefined, "PLANNING_AUTHORITY_OWNER_NOT_FOUND"],
    ["an unsupported owner type", { intent: "ownerWrite", ownerType: "note", ownerId: "n", scope: "primary" }, undefined, "PLANNING_AUTHORITY_OWNER_TYPE_UNSUPPORTED"],
    ["creating a route node whose id exists", { intent: "ownerCreate", ownerType: "routeNode", ownerId: "rn", scope: "primary" }, undefined, "PLANNING_AUTHORITY_OWNER_ALREADY_EXISTS"],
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

describe("writer guard", () => {
  const calls: string[] = [];
  const setBridge = (rejectAcquire?: string) => {
    calls.length = 0;
    (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
      invoke: async (cmd: string) => {
        calls.push(cmd);
        if (cmd === "owner_authority_try_acquire_many" && rejectAcquire) throw rejectAcquire;
        return cmd === "owner_authority_try_acquire_many" ? { token: "tok" } : null;
      },
      emit: async () => {},
    };
  };
  afterEach(() => {
    delete (window as { __MARLUNE__?: unknown }).__MARLUNE__;
    localStorage.clear();
  });
  const port = () => new PlanningAuthorityPort({ readEnvelope: async () => base, now: () => 1 });
  const taskUpdate = { intent: "ownerWrite", requestId: "planning-task-update-t", ownerType: "task", ownerId: "t", scope: "primary" } as const;

  it("refuses a write in local-storage mode before taking any lease", async () => {
    setBridge();
    localStorage.setItem("tessary.dataSourceMode", "localStorage");
    let wrote = false;
    await expect(runGuardedWrite(port(), { request: taskUpdate, invalidation: { domain: "planning" }, write: async () => (wrote = true) }))
      .rejects.toThrow("PROVISIONING_SQLITE_DATA_SOURCE_REQUIRED");
    expect({ wrote, calls }).toEqual({ wrote: false, calls: [] });
  });

  it("lets a managed-root write through in local-storage mode, so a first root can always be set", async () => {
    setBridge();
    localStorage.setItem("tessary.dataSourceMode", "localStorage");
    const request = { intent: "managedRootWrite", requestId: "managed-root-configure-1" } as const;
    expect(await runGuardedWrite(port(), { request, invalidation: { domain: "managedRoot" }, write: async () => "configured" })).toBe("configured");
    expect(calls).toEqual(["owner_authority_try_acquire_many", "owner_authority_validate", "owner_authority_release"]);
    delete (window as { __MARLUNE__?: unknown }).__MARLUNE__;
    await expect(runGuardedWrite(port(), { request, invalidation: { domain: "managedRoot" }, write: async () => "configured" })).rejects.toThrow("PROVISIONING_DESKTOP_RUNTIME_REQUIRED");
  });

  it("turns a busy lease into LeaseUnavailable with the backend's code", async () => {
    setBridge("AUTHORITY_LEASE_BUSY");
    await expect(port().acquire({ ...taskUpdate, projectId: "p" })).resolves.toEqual({ status: "LeaseUnavailable", code: "AUTHORITY_LEASE_BUSY" });
  });

  it("releases its own permit and publishes nothing when the write fails", async () => {
    setBridge();
    const published: unknown[] = [];
    const listener = (event: Event) => published.push((event as CustomEvent).detail);
    window.addEventListener(AUTHORITY_INVALIDATED_EVENT, listener);
    const request = { intent: "ownerWrite", requestId: "planning-review-update-live", ownerType: "review", ownerId: "live", scope: "primary" } as const;
    await expect(runGuardedWrite(port(), { request, invalidation: { domain: "planning" }, write: async () => { throw new Error("boom"); } })).rejects.toThrow("boom");
    expect(await runGuardedWrite(port(), { request, invalidation: { domain: "planning", ownerId: "live" }, write: async (_handle, context) => context?.revision })).toBe("7");
    window.removeEventListener(AUTHORITY_INVALIDATED_EVENT, listener);
    expect(published).toEqual([{ domain: "planning", ownerId: "live" }]);
    expect(calls.filter((cmd) => cmd === "owner_authority_release")).toHaveLength(2);
  });

  describe("permits of one window that share a key", () => {
    // The backend's rule for one window: a key it already holds is refused, even read beside read.
    const held = new Map<string, string[]>();
    const setLeaseBridge = () => {
      held.clear();
      let next = 0;
      (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
        invoke: async (cmd: string, payload: { requests?: { key: unknown }[]; token?: string }) => {
          if (cmd === "owner_authority_release") return { released: held.delete(payload.token ?? "") };
          if (cmd !== "owner_authority_try_acquire_many") return null;
          const keys = (payload.requests ?? []).map((request) => JSON.stringify(request.key));
          if ([...held.values()].some((taken) => taken.some((key) => keys.includes(key)))) throw "AUTHORITY_LEASE_CONFLICT";
          const token = `tok-${(next += 1)}`;
          held.set(token, keys);
          return { token };
        },
        emit: async () => {},
      };
    };
    const readPort = () => new PlanningAuthorityPort({ readEnvelope: async () => base, readExternalOwner: async (_type, id) => ({ id, projectId: "p" }), now: () => performance.now() });
    const inspect = (ownerId: string) => ({ intent: "provisioningRead", requestId: `readiness-experiment-${ownerId}-primary`, ownerType: "experiment", ownerId, scope: "primary" }) as const;

    it("an inspection started while another permit of the window is live waits for it instead of failing", async () => {
      setLeaseBridge();
      const port = readPort();
      const first = await port.acquire(inspect("e1"));
      if (first.status !== "Validated") throw new Error(JSON.stringify(first));
      // Another experiment still shares the managed root and the project with the first permit.
      expect(await port.acquire(inspect("e2"))).toEqual({ status: "LeaseUnavailable", code: "AUTHORITY_LEASE_CONFLICT" });
      let settled = false;
      const second = port.acquireWhenFree(inspect("e2")).finally(() => (settled = true));
      await new Promise((wake) => setTimeout(wake, 20));
      expect(settled).toBe(false);
      await port.release(first.handle);
      const granted = await second;
      expect(granted.status).toBe("Validated");
      if (granted.status === "Validated") await port.release(granted.handle);
      expect(held.size).toBe(0);
    });

    it("a write without a permit of its own waits for a live inspection of the window, then writes", async () => {
      setLeaseBridge();
      const port = readPort();
      const inspection = await port.acquire(inspect("e1"));
      if (inspection.status !== "Validated") throw new Error(JSON.stringify(inspection));
      const request = { intent: "managedRootWrite", requestId: "file-ref-register" } as const;
      let wrote = false;
      const write = runGuardedWrite(port, { request, invalidation: { domain: "managedRoot" }, write: async () => (wrote = true) });
      await new Promise((wake) => setTimeout(wake, 20));
      expect(wrote).toBe(false);
      await port.release(inspection.handle);
      expect(await write).toBe(true);
      expect(held.size).toBe(0);
    });

    it("an inspection waits for the lease of a refused one until the backend has let it go", async () => {
      setLeaseBridge();
      const bridge = (window as unknown as { __MARLUNE__: { invoke: (cmd: string, payload: never) => Promise<unknown> } }).__MARLUNE__;
      const invoke = bridge.invoke;
      let letGo: () => void = () => undefined;
      const gate = new Promise<void>((wake) => (letGo = wake));
      bridge.invoke = async (cmd, payload) => {
        if (cmd === "owner_authority_release") await gate;
        return invoke(cmd, payload);
      };
      const port = new PlanningAuthorityPort({
        readEnvelope: async () => base, readExternalOwner: async (_type, id) => ({ id, projectId: "p", ...(id === "archived" ? { status: "archived" } : {}) }), now: () => performance.now(),
      });
      const refused = port.acquire(inspect("archived"));
      await new Promise((wake) => setTimeout(wake, 10));
      const second = port.acquireWhenFree(inspect("e2"));
      await new Promise((wake) => setTimeout(wake, 10));
      letGo();
      expect(await refused).toEqual({ status: "NotWritable", code: "PLANNING_AUTHORITY_OWNER_NOT_WRITABLE" });
      const granted = await second;
      expect(granted.status).toBe("Validated");
      if (granted.status === "Validated") await port.release(granted.handle);
      expect(held.size).toBe(0);
    });

    it("a key held by no live permit of this page is refused at once, not waited for", async () => {
      setLeaseBridge();
      held.set("orphan", [JSON.stringify({ kind: "managedRoot" })]);
      expect(await readPort().acquireWhenFree(inspect("e1"))).toEqual({ status: "LeaseUnavailable", code: "AUTHORITY_LEASE_CONFLICT" });
    });
  });

  it("leases a project-less routine by its owner key alone", () => {
    const request = { intent: "ownerCreate", requestId: "planning-research-routine-create-r2", ownerType: "researchRoutine", ownerId: "r2", scope: "primary" } as const;
    expect(leaseRequestsFor(request)).toEqual([{ key: { kind: "owner", ownerType: "researchRoutine", ownerId: "r2" }, mode: "write" }]);
    expect(validateAuthority(request, base, 0)).toMatchObject({ ownerProjectRelationship: "unassigned", projectLifecycle: "not-applicable" });
  });
});
