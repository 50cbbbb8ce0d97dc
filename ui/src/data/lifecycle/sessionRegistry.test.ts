import { beforeEach, describe, expect, it } from "vitest";
import { ManuscriptSessionTable, type SessionRegistration } from "./manuscriptSessionTable";
import { RunSessionRegistry } from "./sessionRegistry";

let table: ManuscriptSessionTable;
let registry: RunSessionRegistry;

const open = (ownerType: string, ownerId: string, extra: Partial<SessionRegistration> = {}, windowRole = "current") =>
  table.register({ logicalIdentity: { ownerType, ownerId, channel: "primary", windowRole, fileRefId: `file-${ownerId}` }, loadStatus: "ready", ...extra });

beforeEach(() => {
  table = new ManuscriptSessionTable();
  registry = new RunSessionRegistry(table);
});

describe("manuscript session table", () => {
  it("shares one session between consumers and removes it with the last handle", async () => {
    const first = open("experimentRun", "r1");
    const second = open("experimentRun", "r1");
    expect(table.listSessions()).toHaveLength(1);
    expect(table.getSession(first)!.consumerCount).toBe(2);
    await expect(table.close(first)).resolves.toEqual({ status: "success", sessionCleanupState: "retained-by-other-consumer" });
    await expect(table.close(second)).resolves.toEqual({ status: "success", sessionCleanupState: "released" });
    await expect(table.close(second)).resolves.toMatchObject({ status: "error", code: "MANUSCRIPT_STALE_SESSION_HANDLE" });
  });

  it("keys sessions with every identity member percent-encoded", () => {
    open("experimentRun", "r:1/2");
    expect(table.listSessions()[0]!.sessionKey).toBe("shared-manuscript-session-v1:experimentRun:r%3A1%2F2:primary:current:file-r%3A1%2F2");
  });
});

describe("run session registry", () => {
  it("summarises only run sessions, with the run's status vocabulary, sorted by key", () => {
    open("experimentRun", "r2", { saveStatus: "saved" });
    open("experimentRun", "r1", { loadStatus: "idle", recovery: { required: true, writeApplied: "unknown" } });
    open("experiment", "e1");
    expect(registry.listAllSessions().map((s) => [s.fileRefId, s.mode, s.loadStatus, s.saveStatus, s.writeAppliedUnverified, s.revalidationRequired])).toEqual([
      ["file-r1", "current", "ready", "idle", true, true],
      ["file-r2", "current", "ready", "idle", false, false],
    ]);
    expect(registry.listFileSessions("file-r2")).toHaveLength(1);
    expect(registry.listOwnerSessions("e1")).toEqual([]);
  });

  it("turns a deleted run's sessions read-only, dirty ones included, and reports the cause", async () => {
    open("experimentRun", "r1", { dirty: true });
    open("experimentRun", "r1", {}, "independent");
    open("experimentRun", "r2");
    await expect(registry.setOwnerDeleted("r1", true)).resolves.toBe(2);
    expect(registry.listOwnerSessions("r1").map((s) => [s.ownerDeleted, s.parentDeleted])).toEqual([[true, false], [true, false]]);
    expect(table.listSessions().filter((s) => s.accessMode === "read-only")).toHaveLength(2);
  });

  it("closes a restored run's clean sessions and refuses when one is dirty, busy or in recovery", async () => {
    open("experimentRun", "r1");
    await expect(registry.setOwnerDeleted("r1", false)).resolves.toBe(1);
    expect(registry.listOwnerSessions("r1")).toEqual([]);
    for (const extra of [{ dirty: true }, { activeOperation: { kind: "save" } }, { recoveryRequired: true }] satisfies Partial<SessionRegistration>[]) {
      const handle = open("experimentRun", "r1", extra);
      await expect(registry.setOwnerDeleted("r1", false)).rejects.toMatchObject({ code: "LIFECYCLE_SESSION_DIRTY" });
      await expect(registry.disposeOwner("r1")).resolves.toBe(false);
      table.unregister(handle);
    }
  });

  it("follows a parent's deletion through the lifecycle revision, never a longer id", async () => {
    open("experimentRun", "r1", { targetSnapshot: { lifecycleRevision: "parent:e1:rev-2" } });
    open("experimentRun", "r2", { targetSnapshot: { lifecycleRevision: "parent:e12:rev-1" } });
    await expect(registry.setParentDeleted("e1", true)).resolves.toBe(1);
    expect(registry.listAllSessions().map((s) => s.parentDeleted)).toEqual([true, false]);
    await expect(registry.setParentDeleted("e1", false)).resolves.toBe(1);
    expect(registry.listAllSessions().map((s) => s.fileRefId)).toEqual(["file-r2"]);
  });

  it("close asks for a decision on a dirty session; dispose drops the draft", async () => {
    const handle = open("experimentRun", "r1", { dirty: true });
    await expect(registry.close(handle)).resolves.toMatchObject({ status: "warning", code: "MANUSCRIPT_DIRTY_DECISION_REQUIRED" });
    await expect(registry.dispose(handle)).resolves.toMatchObject({ status: "success", sessionCleanupState: "released" });
  });
});
