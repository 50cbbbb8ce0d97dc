import { describe, expect, it } from "vitest";
import {
  deriveMountedManuscriptLifecycleDecision, getReadableFileRefOwnerContext, lifecycleDigest, listWritableRuns, resolveMountedManuscriptLifecycleDecision,
  sessionBlockingReason, validateFileRefOwner, type LifecycleReaders,
} from "./mountedManuscript";

type Row = Record<string, unknown>;
const records: Record<string, Row> = {
  "experiment:e1": { id: "e1", projectId: "p1" },
  "experiment:e-gone": { id: "e-gone", projectId: "p1", deletedAt: "t" },
  "experimentRun:r1": { id: "r1", experimentId: "e1", projectId: "p1" },
  "experimentRun:r-orphan": { id: "r-orphan", experimentId: "missing", projectId: "p1" },
  "experimentRun:r-parent-gone": { id: "r-parent-gone", experimentId: "e-gone", projectId: "p1" },
  "experimentRun:r-other-project": { id: "r-other-project", experimentId: "e1", projectId: "p2" },
  "experimentRun:r-no-project": { id: "r-no-project", experimentId: "e3", projectId: "p9" },
  "experiment:e3": { id: "e3", projectId: "p9" },
  "review:v-gone": { id: "v-gone", deletedAt: "t" },
};
const readers: LifecycleReaders = {
  readOwner: async (type, id) => records[`${type}:${id}`],
  projectIsLive: async (id) => id === "p1",
};

describe("mounted manuscript lifecycle", () => {
  it.each<[string, string, Partial<Record<string, unknown>>]>([
    ["a live run", "experimentRun:r1", { canWrite: true, readOnly: false, reasonCode: undefined }],
    ["a run whose parent is missing", "experimentRun:r-orphan", { canRead: false, canWrite: false, reasonCode: "RUN_PARENT_MISSING" }],
    ["a run whose parent is deleted", "experimentRun:r-parent-gone", { canRead: true, canWrite: false, readOnly: true, reasonCode: "RUN_PARENT_DELETED" }],
    ["a run of an unavailable project", "experimentRun:r-no-project", { canWrite: false, readOnly: true, reasonCode: "PROJECT_UNAVAILABLE" }],
    ["a deleted review", "review:v-gone", { canRead: false, canRestore: true, canHardDeleteMetadata: true, reasonCode: "OWNER_DELETED" }],
  ])("decides for %s", async (_label, key, expected) => {
    const [ownerType, ownerId] = key.split(":") as [string, string];
    const decision = await resolveMountedManuscriptLifecycleDecision(readers, { ownerType, ownerId });
    for (const [field, value] of Object.entries(expected)) expect([field, decision[field as keyof typeof decision]]).toEqual([field, value]);
  });

  it("refuses a run whose parent is in another project, and channels the owner cannot have", async () => {
    await expect(resolveMountedManuscriptLifecycleDecision(readers, { ownerType: "experimentRun", ownerId: "r-other-project" })).rejects.toThrow("EXPERIMENT_RUN_PROJECT_MISMATCH");
    expect(() => deriveMountedManuscriptLifecycleDecision({ ownerType: "literature", ownerId: "l", manuscriptChannel: "primary", ownerDeleted: false })).toThrow("LITERATURE_MANUSCRIPT_CHANNEL_REQUIRED");
    expect(() => deriveMountedManuscriptLifecycleDecision({ ownerType: "review", ownerId: "v", manuscriptChannel: "dedicated_notes", ownerDeleted: false })).toThrow("review only supports the primary manuscript channel.");
  });

  it("validates writable owners and gives readable contexts of deleted ones", async () => {
    await expect(validateFileRefOwner(readers, "experimentRun", "r1")).resolves.toMatchObject({ ownerId: "r1" });
    await expect(validateFileRefOwner(readers, "experimentRun", "r-parent-gone")).rejects.toThrow("EXPERIMENT_RUN_PARENT_DELETED: Parent Experiment is deleted; ExperimentRun metadata is read-only.");
    await expect(validateFileRefOwner(readers, "review", "v-gone")).rejects.toThrow("FILE_REF_OWNER_DELETED");
    await expect(validateFileRefOwner(readers, "experimentRun", "r-no-project")).rejects.toThrow("MOUNTED_MANUSCRIPT_LIFECYCLE_DENIED: experimentRun/r-no-project/primary PROJECT_UNAVAILABLE.");
    await expect(getReadableFileRefOwnerContext(readers, "review", "v-gone")).resolves.toMatchObject({ readOnly: true, entity: { id: "v-gone" } });
  });

  it("lists only runs whose controlled access is writable", async () => {
    const runs = ["r1", "r-orphan", "r-parent-gone", "r-other-project", "r-missing"].map((id) => ({ id }));
    expect((await listWritableRuns(readers.readOwner, runs)).map((run) => run.id)).toEqual(["r1"]);
  });

  it.each<[string, object[], string | undefined]>([
    ["a dirty session first", [{ closed: false }, { dirty: true, saveStatus: "saving" }], "LIFECYCLE_SESSION_DIRTY"],
    ["a save in progress", [{ saveStatus: "saving" }], "LIFECYCLE_SESSION_SAVING"],
    ["an unverified write", [{ writeAppliedUnverified: true }], "LIFECYCLE_SESSION_RECOVERY_REQUIRED"],
    ["any open session", [{ closed: false }], "LIFECYCLE_SESSION_ACTIVE"],
    ["only closed sessions", [{ closed: true }, { disposed: true }], undefined],
  ])("session blocking: %s", (_label, sessions, reason) => expect(sessionBlockingReason(sessions)).toBe(reason));

  it("digests the UTF-8 JSON text with 64-bit FNV-1a", () => expect(lifecycleDigest(["a", "课"])).toBe("f9f2ae871ca53707"));
});
