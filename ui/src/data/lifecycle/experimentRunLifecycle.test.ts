import { beforeEach, describe, expect, it } from "vitest";
import type { Invoked } from "../../bridge/bridge";
import { acquireOwnerLock, currentOwnerLock } from "../ownerLocks";
import type { RefreshEvent } from "../refreshEvents";
import { createExperimentRunLifecycleService, type LifecyclePreflightReport } from "./experimentRunLifecycle";
import { ManuscriptSessionTable, type SessionRegistration } from "./manuscriptSessionTable";
import { lifecycleDigest, type LifecycleReaders } from "./mountedManuscript";
import { listOwnerSessionSummaries } from "./sessionRegistry";

type Row = Record<string, unknown>;
const NOW = Date.UTC(2025, 0, 2, 3, 4, 5, 6);
const NOW_ISO = "2025-01-02T03:04:05.006Z";

interface Fixture {
  records: Record<string, Row>;
  links: Row[];
  reports: Record<string, Partial<LifecyclePreflightReport>>;
  calls: { cmd: string; input: Row }[];
  events: RefreshEvent[];
  sessions: ManuscriptSessionTable;
  /** Commands answered with a rejection text instead of the fake backend. */
  rejections: Record<string, string>;
  /** When false, soft delete and restore report a change without making it. */
  applyMutations: boolean;
  publishThrows: boolean;
  /** Runs while the backend commits a hard delete (a session opened meanwhile). */
  duringCommit?: () => void;
}

let f: Fixture;

function fixture(): Fixture {
  return {
    records: {
      "experiment:e1": { id: "e1", projectId: "p1" },
      "experiment:e-gone": { id: "e-gone", projectId: "p1", deletedAt: "2025-01-01T00:00:00.000Z" },
      "experimentRun:r1": { id: "r1", experimentId: "e1", projectId: "p1" },
      "experimentRun:r-gone": { id: "r-gone", experimentId: "e1", projectId: "p1", deletedAt: "2025-01-01T00:00:00.000Z" },
      "experimentRun:r-orphaned": { id: "r-orphaned", experimentId: "e-gone", projectId: "p1" },
    },
    links: [{ id: "l-other", sourceType: "task", sourceId: "t1", targetType: "experiment", targetId: "e1", relationType: "related_to" }],
    reports: {},
    calls: [],
    events: [],
    sessions: new ManuscriptSessionTable(),
    rejections: {},
    applyMutations: true,
    publishThrows: false,
  };
}

const readers: LifecycleReaders = {
  readOwner: async (type, id) => f.records[`${type}:${id}`],
  projectIsLive: async (id) => id === "p1",
};

async function fakeInvoke<T>(cmd: string, payload: Record<string, unknown>): Promise<Invoked<T>> {
  const input = payload.input as Row;
  f.calls.push({ cmd, input });
  const rejection = f.rejections[cmd];
  if (rejection !== undefined) return { kind: "rejected", rejection };
  const key = `${String(input.ownerType)}:${String(input.ownerId)}`;
  const answer = (value: unknown) => ({ kind: "ok", value: value as T }) as const;
  switch (cmd) {
    case "db_inspect_experiment_run_lifecycle":
      return answer({ ownerType: input.ownerType, ownerId: input.ownerId, deleted: true, blockingDependencies: [], metricCount: 0, stateDigest: "0123456789abcdef", ...f.reports[key] });
    case "db_issue_experiment_run_lifecycle_preflight_token":
      return answer({ preflightToken: `token-${f.calls.length}`, expiresAtUnixMs: NOW + 300000 });
    case "db_confirm_experiment_run_hard_metadata_delete":
      f.duringCommit?.();
      return answer({ status: "success", ownerType: "x", ownerId: "x", changed: true, operationLogId: "log-1", physicalFileActionCount: 0 });
    case "db_soft_delete_experiment_run_metadata":
    case "db_restore_experiment_run_metadata": {
      const record = f.records[key]!;
      if (f.applyMutations) f.records[key] = cmd.includes("soft") ? { ...record, deletedAt: input.occurredAt } : { ...record, deletedAt: null };
      return answer({ status: "success", ownerType: input.ownerType, ownerId: input.ownerId, changed: true, operationLogId: "log-2", physicalFileActionCount: 0 });
    }
  }
  return { kind: "rejected", rejection: `Command ${cmd} not found` };
}

const service = () =>
  createExperimentRunLifecycleService({
    readers,
    readEntityLinks: async () => f.links,
    sessions: f.sessions,
    invoke: fakeInvoke,
    publish: (event) => {
      if (f.publishThrows) throw new Error("subscriber failed");
      f.events.push(event);
    },
    nowMs: () => NOW,
    newOperationId: () => "op-1",
  });

const openSession = (ownerType: string, ownerId: string, extra: Partial<SessionRegistration> = {}) =>
  f.sessions.register({ logicalIdentity: { ownerType, ownerId, channel: "primary", windowRole: "current", fileRefId: `file-${ownerId}` }, loadStatus: "ready", ...extra });

const sent = (cmd: string) => f.calls.filter((call) => call.cmd === cmd);

beforeEach(() => {
  f = fixture();
});

describe("hard metadata delete", () => {
  it("issues a token over the census and both digests, confirms it once, and publishes the delete", async () => {
    const lifecycle = service();
    const ready = await lifecycle.preflightExperimentRunHardMetadataDelete("r-gone");
    expect(ready).toMatchObject({ status: "ready", requiresConfirmation: true, ownerId: "r-gone", expiresAt: new Date(NOW + 300000).toISOString(), sessions: [] });
    expect(sent("db_issue_experiment_run_lifecycle_preflight_token")[0]!.input).toEqual({
      ownerType: "experimentRun", ownerId: "r-gone", expectedStateDigest: "0123456789abcdef", sessionDigest: lifecycleDigest([]), externalDependencyDigest: lifecycleDigest([]),
    });
    const token = (ready as { preflightToken: string }).preflightToken;

    await expect(lifecycle.confirmExperimentRunHardMetadataDelete(token)).resolves.toMatchObject({ status: "success", changed: true, operationLogId: "log-1" });
    expect(sent("db_confirm_experiment_run_hard_metadata_delete")[0]!.input).toEqual({ preflightToken: token, occurredAt: NOW_ISO, operationId: "op-1" });
    expect(f.events[0]).toMatchObject({ id: `experiment-lifecycle-hardDelete-r-gone-${NOW_ISO}`, operation: "experiment.lifecycle.hardDelete", writeFeedbackStatus: "success" });
    expect(currentOwnerLock("experimentRun", "r-gone")).toBeUndefined();

    const callsBefore = f.calls.length;
    await expect(lifecycle.confirmExperimentRunHardMetadataDelete(token)).resolves.toEqual({ status: "error", error: { code: "LIFECYCLE_PREFLIGHT_CONSUMED", message: "LIFECYCLE_PREFLIGHT_CONSUMED" } });
    expect(f.calls.length).toBe(callsBefore);
  });

  it.each<[string, () => void, string, string]>([
    ["an owner that is not soft-deleted", () => (f.reports["experiment:e-gone"] = { deleted: false }), "e-gone", "LIFECYCLE_OWNER_NOT_DELETED"],
    ["runs", () => (f.reports["experiment:e-gone"] = { blockingDependencies: [{ kind: "runs", count: 2 }, { kind: "findings", count: 1 }] }), "e-gone", "LIFECYCLE_RUNS_EXIST"],
    ["metrics", () => (f.reports["experiment:e-gone"] = { metricCount: 3, blockingDependencies: [{ kind: "metrics", count: 3 }] }), "e-gone", "LIFECYCLE_METRICS_EXIST"],
    ["a source dependency", () => (f.reports["experiment:e-gone"] = { blockingDependencies: [{ kind: "findings", count: 1 }, { kind: "outputSourceLinks", count: 1 }] }), "e-gone", "LIFECYCLE_SOURCE_DEPENDENCIES_EXIST"],
    ["a business dependency", () => (f.reports["experiment:e-gone"] = { blockingDependencies: [{ kind: "researchOutputs", count: 1 }] }), "e-gone", "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"],
    ["a planning link naming the owner", () => f.links.push({ id: "l1", sourceType: "experiment", sourceId: "e-gone", targetType: "task", targetId: "t1", relationType: "related_to" }), "e-gone", "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"],
    ["one open clean session", () => void openSession("experiment", "e-gone"), "e-gone", "LIFECYCLE_SESSION_ACTIVE"],
    ["a dirty session", () => void openSession("experiment", "e-gone", { dirty: true }), "e-gone", "LIFECYCLE_SESSION_DIRTY"],
  ])("preflight is blocked by %s", async (_label, arrange, experimentId, code) => {
    arrange();
    const result = await service().preflightExperimentHardMetadataDelete(experimentId);
    expect(result).toMatchObject({ status: "blocked", error: { code }, report: { ownerId: experimentId } });
    expect(sent("db_issue_experiment_run_lifecycle_preflight_token")).toHaveLength(0);
  });

  it("is blocked while any lock holds the owner, before asking the backend", async () => {
    const release = acquireOwnerLock("experimentRun", "r-gone", "businessDependencyWrite")!;
    try {
      await expect(service().preflightExperimentRunHardMetadataDelete("r-gone")).resolves.toMatchObject({ status: "blocked", error: { code: "LIFECYCLE_SESSION_SAVING" } });
      expect(f.calls).toHaveLength(0);
    } finally {
      release();
    }
  });

  it.each<[string, () => (() => void) | void, string]>([
    ["a planning link added since the preflight", () => void f.links.push({ id: "l2", sourceType: "task", sourceId: "t1", targetType: "experimentRun", targetId: "r-gone", relationType: "uses" }), "LIFECYCLE_BUSINESS_DEPENDENCIES_EXIST"],
    ["a session opened since the preflight", () => void openSession("experimentRun", "r-gone"), "LIFECYCLE_SESSION_ACTIVE"],
    ["a formal switch holding the owner", () => acquireOwnerLock("experimentRun", "r-gone", "formalSwitch"), "LIFECYCLE_SESSION_SAVING"],
  ])("confirmation is refused after %s, without the delete command", async (_label, change, code) => {
    const lifecycle = service();
    const ready = (await lifecycle.preflightExperimentRunHardMetadataDelete("r-gone")) as { preflightToken: string };
    const release = change();
    try {
      await expect(lifecycle.confirmExperimentRunHardMetadataDelete(ready.preflightToken)).resolves.toMatchObject({ status: "error", error: { code } });
      expect(sent("db_confirm_experiment_run_hard_metadata_delete")).toHaveLength(0);
    } finally {
      release?.();
    }
  });

  it("answers the backend's lifecycle code, or LIFECYCLE_TRANSACTION_FAILED for a missing command, never throwing", async () => {
    f.rejections.db_issue_experiment_run_lifecycle_preflight_token = "LIFECYCLE_OWNER_CHANGED";
    await expect(service().preflightExperimentRunHardMetadataDelete("r-gone")).resolves.toMatchObject({ status: "error", error: { code: "LIFECYCLE_OWNER_CHANGED" } });
    f.rejections.db_inspect_experiment_run_lifecycle = "Command db_inspect_experiment_run_lifecycle not found";
    await expect(service().preflightExperimentRunHardMetadataDelete("r-gone")).resolves.toEqual({
      status: "error", error: { code: "LIFECYCLE_TRANSACTION_FAILED", message: "Command db_inspect_experiment_run_lifecycle not found" },
    });
  });

  it("fails the verification when an experiment session cannot be closed after the commit", async () => {
    const lifecycle = service();
    const ready = (await lifecycle.preflightExperimentHardMetadataDelete("e-gone")) as { preflightToken: string };
    f.duringCommit = () => void openSession("experiment", "e-gone", { saveStatus: "saving" });
    await expect(lifecycle.confirmExperimentHardMetadataDelete(ready.preflightToken)).resolves.toMatchObject({ error: { code: "LIFECYCLE_POST_COMMIT_VERIFY_FAILED" } });
    expect(f.events).toHaveLength(0);
    expect(currentOwnerLock("experiment", "e-gone")).toBeUndefined();
  });
});

describe("soft delete and restore", () => {
  it("soft-deletes a run, closing its clean sessions, and publishes the lifecycle event", async () => {
    openSession("experimentRun", "r1");
    const result = await service().softDeleteExperimentRunMetadata("r1");
    expect(result).toMatchObject({ status: "success", changed: true, partial: false, warnings: [], occurredAt: NOW_ISO, authoritativeState: "deleted" });
    expect(sent("db_soft_delete_experiment_run_metadata")[0]!.input).toEqual({ ownerType: "experimentRun", ownerId: "r1", occurredAt: NOW_ISO, operationId: "op-1" });
    expect(f.sessions.listSessions()).toHaveLength(0);
    expect(f.events).toEqual([
      {
        id: `experiment-lifecycle-softDelete-r1-${NOW_ISO}`,
        keys: ["experimentRun.changed", "fileRef.changed", "operationLog.changed"],
        affectedEntities: [{ type: "experimentRun", id: "r1", relation: "deleted" }],
        affectedScopes: [{ module: "experiment", reason: "Experiment metadata lifecycle softDelete." }],
        source: "service.write",
        operation: "experiment.lifecycle.softDelete",
        reason: "Metadata-only lifecycle operation committed without physical file actions.",
        writeFeedbackStatus: "success",
        warnings: [],
        errors: [],
        skipped: [],
        createdAt: NOW_ISO,
      },
    ]);
  });

  it("refuses a run with a dirty session before the backend is asked", async () => {
    openSession("experimentRun", "r1", { dirty: true });
    await expect(service().softDeleteExperimentRunMetadata("r1")).resolves.toMatchObject({ error: { code: "LIFECYCLE_SESSION_DIRTY" } });
    expect(f.calls).toHaveLength(0);
    expect(currentOwnerLock("experimentRun", "r1")).toBeUndefined();
  });

  it.each<[string, "softDeleteExperimentMetadata" | "softDeleteExperimentRunMetadata" | "restoreExperimentMetadata" | "restoreExperimentRunMetadata", string, string]>([
    ["restoring a live run", "restoreExperimentRunMetadata", "r1", "LIFECYCLE_OWNER_NOT_DELETED"],
    ["restoring a live experiment", "restoreExperimentMetadata", "e1", "LIFECYCLE_OWNER_NOT_DELETED"],
    ["deleting a deleted experiment", "softDeleteExperimentMetadata", "e-gone", "LIFECYCLE_OWNER_ALREADY_DELETED"],
    ["deleting a run whose parent is deleted", "softDeleteExperimentRunMetadata", "r-orphaned", "LIFECYCLE_PARENT_DELETED"],
    ["deleting an unknown run", "softDeleteExperimentRunMetadata", "r-none", "LIFECYCLE_TRANSACTION_FAILED"],
  ])("%s is refused without a backend call", async (_label, operation, id, code) => {
    await expect(service()[operation](id)).resolves.toMatchObject({ status: "error", error: { code } });
    expect(f.calls).toHaveLength(0);
  });

  it("fails the post-commit verification when the owner is still live after the soft delete", async () => {
    f.applyMutations = false;
    await expect(service().softDeleteExperimentMetadata("e1")).resolves.toMatchObject({ error: { code: "LIFECYCLE_POST_COMMIT_VERIFY_FAILED" } });
    expect(f.events).toHaveLength(0);
    expect(currentOwnerLock("experiment", "e1")).toBeUndefined();
  });

  it("answers a missing backend command as LIFECYCLE_TRANSACTION_FAILED and a refused lock as LIFECYCLE_SESSION_SAVING", async () => {
    f.rejections.db_restore_experiment_run_metadata = "Command db_restore_experiment_run_metadata not found";
    await expect(service().restoreExperimentRunMetadata("r-gone")).resolves.toMatchObject({ error: { code: "LIFECYCLE_TRANSACTION_FAILED" } });
    const release = acquireOwnerLock("experimentRun", "r-gone", "hardMetadataDelete")!;
    try {
      await expect(service().restoreExperimentRunMetadata("r-gone")).resolves.toMatchObject({ error: { code: "LIFECYCLE_SESSION_SAVING" } });
    } finally {
      release();
    }
  });

  it("projects an experiment's delete onto its runs' sessions and reports a failed publication as a warning", async () => {
    const runHandle = openSession("experimentRun", "r1", { targetSnapshot: { lifecycleRevision: "parent:e1:rev-3" } });
    openSession("experimentRun", "r9", { targetSnapshot: { lifecycleRevision: "parent:e10:rev-1" } });
    f.publishThrows = true;
    const result = await service().softDeleteExperimentMetadata("e1");
    expect(result).toMatchObject({ changed: true, partial: true, warnings: ["Metadata mutation was committed, but lifecycle refresh publication needs retry."], authoritativeState: "deleted" });
    expect(f.sessions.getSession(runHandle)).toMatchObject({ accessMode: "read-only", error: { causeCode: "PARENT_DELETED" } });
    expect(listOwnerSessionSummaries(f.sessions, "experimentRun", "r9")[0]).toMatchObject({ parentDeleted: false });
  });

  it("restores a run, closing its read-only sessions, with relation restored", async () => {
    openSession("experimentRun", "r-gone", { accessMode: "read-only", error: { code: "MANUSCRIPT_SESSION_READ_ONLY", causeCode: "RUN_DELETED" } });
    const result = await service().restoreExperimentRunMetadata("r-gone");
    expect(result).toMatchObject({ changed: true, partial: false, authoritativeState: "active" });
    expect(f.sessions.listSessions()).toHaveLength(0);
    expect(f.events[0]).toMatchObject({ id: `experiment-lifecycle-restore-r-gone-${NOW_ISO}`, affectedEntities: [{ type: "experimentRun", id: "r-gone", relation: "restored" }] });
  });
});
