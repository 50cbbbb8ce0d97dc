// The managed root over a fake desktop bridge: status projection, configuration feedback and its
// operation log, the pick-configure-verify flow and the first-launch decision.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  decideFirstLaunchAction,
  feedbackOfConfigureResult,
  managedRootClient,
  managedRootComparisonKey,
  managedRootSetupFlow,
  projectStatus,
  type ManagedRootSnapshot,
} from "./managedRoot";

const guard = vi.hoisted(() => ({ refuse: undefined as Error | undefined }));
vi.mock("../data/authority/planningAuthority", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  runGuardedWrite: async (_port: unknown, guarded: { request: unknown; invalidation: unknown; write: () => Promise<unknown> }) => {
    guardedRequests.push({ request: guarded.request, invalidation: guarded.invalidation });
    if (guard.refuse) throw guard.refuse;
    return guarded.write();
  },
}));

let guardedRequests: { request: unknown; invalidation: unknown }[] = [];
type Answer = (cmd: string, payload: Record<string, unknown>) => unknown;
let calls: { cmd: string; payload: Record<string, unknown> }[] = [];

function fakeShell(answers: Record<string, Answer>) {
  (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
    invoke: async (cmd: string, payload: Record<string, unknown>) => {
      calls.push({ cmd, payload });
      const answer = answers[cmd];
      if (!answer) throw `Command ${cmd} not found`;
      return answer(cmd, payload);
    },
  };
}

const ready = (path: string): ManagedRootSnapshot => ({
  durableState: "CONFIGURED", readinessState: "READY", configuredPath: path, normalizedPath: path, pathIdentityKey: path, physicalIdentityHash: "h", errorCode: null,
});
const savedLogs = () => calls.filter((call) => call.cmd === "db_save_record").map((call) => (call.payload as { record: Record<string, unknown> }).record);

beforeEach(() => {
  calls = [];
  guardedRequests = [];
  guard.refuse = undefined;
});
afterEach(() => {
  delete (window as { __MARLUNE__?: unknown }).__MARLUNE__;
});

describe("status projection", () => {
  it.each<[string, ManagedRootSnapshot, Record<string, unknown>]>([
    ["not configured", { durableState: "NOT_CONFIGURED", readinessState: "UNAVAILABLE" },
      { status: "unconfigured", configuredRoot: null, managedRoot: null, access: "unavailable", durableState: "NOT_CONFIGURED", readinessState: "UNAVAILABLE", errorCode: "MANAGED_ROOT_UNCONFIGURED" }],
    ["configured and ready", { ...ready("/home/ann/Work"), normalizedPath: null },
      { status: "configured", configuredRoot: "/home/ann/Work", managedRoot: "/home/ann/Work", access: "ready", pathIdentityKey: "/home/ann/Work", physicalIdentityHash: "h" }],
    ["configured, folder gone", { durableState: "CONFIGURED", readinessState: "UNAVAILABLE", configuredPath: "/w", errorCode: "MANAGED_ROOT_UNAVAILABLE" },
      { status: "configured", access: "unavailable", errorCode: "MANAGED_ROOT_UNAVAILABLE" }],
    ["configured, not writable", { durableState: "CONFIGURED", readinessState: "NOT_WRITABLE", configuredPath: "/w" }, { status: "configured", access: "not-writable" }],
    ["configured with an empty path", { durableState: "CONFIGURED", readinessState: "READY", configuredPath: "" },
      { status: "invalid", managedRoot: null, access: "read-failed", durableState: "READ_FAILED", errorCode: "MANAGED_ROOT_DURABLE_READ_FAILED" }],
    ["unreadable", { durableState: "READ_FAILED", readinessState: "READ_FAILED", configuredPath: "/w", errorCode: "X" },
      { status: "invalid", configuredRoot: "/w", managedRoot: null, readinessState: "READ_FAILED", errorCode: "X" }],
  ])("%s", (_label, snapshot, expected) => expect(projectStatus(snapshot)).toMatchObject(expected));

  it("leaves the error code out of a configured root without one", () => {
    expect(projectStatus(ready("/w"))).not.toHaveProperty("errorCode");
  });
});

describe("configuration feedback", () => {
  it.each<[string, string | null, string, string, string[]]>([
    ["FAILED", "MANAGED_ROOT_ALREADY_CONFIGURED", "error", "The managed root is already configured. Changing it requires a separate migration task.", []],
    ["FAILED", "AUTHORITY_LEASE_CONFLICT", "error", "The managed-root configuration failed.", []],
    ["FAILED", null, "error", "The managed-root configuration failed.", []],
    ["PERSISTED_REFRESH_FAILED", "MANAGED_ROOT_RUNTIME_REFRESH_FAILED", "warning",
      "The managed root was saved, but runtime readiness could not be refreshed. Retry readiness before continuing.", ["global.changed"]],
  ])("%s with %s is an error result", (status, errorCode, severity, message, refreshKeys) => {
    const feedback = feedbackOfConfigureResult({ status, errorCode });
    expect(feedback).toMatchObject({ status: "error", operation: "settings.managedRoot.configure", errors: [message], refreshKeys });
    expect(feedback.messages[0]).toMatchObject({ severity, message });
  });

  it("reports COMPLETED as an update of the root and IDEMPOTENT as skipped", () => {
    expect(feedbackOfConfigureResult({ status: "COMPLETED" })).toMatchObject({
      status: "success",
      affectedEntities: [{ type: "managedRootConfiguration", id: "managed-root", relation: "updated" }],
      refreshKeys: ["global.changed", "experiment.changed"],
      messages: [{ severity: "success", message: "Managed root configured and ready." }],
    });
    expect(feedbackOfConfigureResult({ status: "IDEMPOTENT" })).toMatchObject({
      status: "skipped",
      refreshKeys: [],
      skipped: ["The same managed root is already configured."],
      messages: [{ severity: "info", message: "The same managed root is already configured." }],
    });
  });
});

describe("configureFirstRoot", () => {
  it("runs the command under the managed-root lease and logs the attempt", async () => {
    fakeShell({
      configure_managed_root_first_time: () => ({ status: "COMPLETED", attemptId: "att-1", previousDurableState: "NOT_CONFIGURED", targetPathIdentity: "/w" }),
      db_save_record: () => null,
    });
    const feedback = await managedRootClient.configureFirstRoot("/w");
    expect(feedback.status).toBe("success");
    const { request, invalidation } = guardedRequests[0] as { request: { intent: string; requestId: string }; invalidation: unknown };
    expect(request.intent).toBe("managedRootWrite");
    expect(request.requestId).toMatch(/^managed-root-configure-managed-root-[0-9a-f-]{36}$/);
    expect(invalidation).toEqual({ domain: "managedRoot" });
    expect(calls.find((call) => call.cmd === "configure_managed_root_first_time")?.payload).toEqual({ selectedPath: "/w" });
    const [log] = savedLogs();
    expect(log).toMatchObject({ id: "operation-log-att-1", operation_type: "settings_change", module: "settings", status: "success", risk_level: "medium" });
    expect(JSON.parse(String(log?.feedback))).toMatchObject({
      details: { attemptId: "att-1", previousDurableState: "NOT_CONFIGURED", targetPathIdentity: "/w", resultStatus: "COMPLETED", typedReason: null },
    });
  });

  it("turns a guard refusal into a failed result with the generic message", async () => {
    fakeShell({ db_save_record: () => null });
    guard.refuse = new Error("AUTHORITY_LEASE_CONFLICT");
    const feedback = await managedRootClient.configureFirstRoot("/w");
    expect(feedback).toMatchObject({ status: "error", errors: ["The managed-root configuration failed."] });
    expect(feedback.data).toMatchObject({ status: "FAILED", previousDurableState: "READ_FAILED", targetPathIdentity: null, errorCode: "AUTHORITY_LEASE_CONFLICT" });
    expect((feedback.data as { snapshot: ManagedRootSnapshot }).snapshot).toMatchObject({ durableState: "READ_FAILED", readinessState: "READ_FAILED", configuredPath: null });
    expect(calls.some((call) => call.cmd === "configure_managed_root_first_time")).toBe(false);
    expect(savedLogs()[0]).toMatchObject({ summary: "Managed-root configuration failed", status: "error" });
  });

  it("keeps a configured root when its operation log cannot be written, with a warning", async () => {
    fakeShell({
      configure_managed_root_first_time: () => ({ status: "COMPLETED", attemptId: "att-2" }),
      db_save_record: () => Promise.reject("DB_WRITE_FAILED"),
    });
    const feedback = await managedRootClient.configureFirstRoot("/w");
    expect(feedback.status).toBe("partial");
    expect(feedback.messages).toContainEqual({ severity: "warning", message: "Operation log write failed: DB_WRITE_FAILED", code: "operation_log_write_failed" });
  });
});

describe("selectAndConfigure", () => {
  const flowShell = (picked: unknown, snapshot: ManagedRootSnapshot, status = "COMPLETED") =>
    fakeShell({
      "shell|dialog_open": () => picked,
      configure_managed_root_first_time: () => ({ status, attemptId: "a" }),
      read_managed_root_configuration: () => snapshot,
      db_save_record: () => null,
    });

  it.each<[string, unknown, ManagedRootSnapshot, string, Record<string, unknown>]>([
    ["the same folder read back ready", "/home/ann/Work/", ready("/home/ann/Work"), "COMPLETED", { status: "ready", selectedPath: "/home/ann/Work/" }],
    ["the stored folder chosen again", "/home/ann/Work", ready("/home/ann/Work"), "IDEMPOTENT", { status: "ready", feedback: { status: "skipped" } }],
    ["another letter case on Linux", "/home/ann/work", ready("/home/ann/Work"), "FAILED", { status: "failed", errorCode: "MANAGED_ROOT_DURABLE_READBACK_MISMATCH" }],
    ["a folder the backend refused", "/", { durableState: "NOT_CONFIGURED", readinessState: "UNAVAILABLE", errorCode: "MANAGED_ROOT_UNCONFIGURED" }, "FAILED",
      { status: "failed", errorCode: "MANAGED_ROOT_UNCONFIGURED", snapshot: { durableState: "NOT_CONFIGURED" } }],
    ["a stored folder that is not ready", "/w", { ...ready("/w"), readinessState: "UNAVAILABLE", errorCode: "MANAGED_ROOT_UNAVAILABLE" }, "COMPLETED",
      { status: "failed", errorCode: "MANAGED_ROOT_UNAVAILABLE" }],
    ["a cancelled picker", null, ready("/w"), "COMPLETED", { status: "canceled" }],
  ])("%s", async (_label, picked, snapshot, status, expected) => {
    flowShell(picked, snapshot, status);
    expect(await managedRootSetupFlow.selectAndConfigure({ title: "Pick" })).toMatchObject(expected);
  });

  it("does not configure after a cancelled or failed picker", async () => {
    flowShell(null, ready("/w"));
    expect(await managedRootSetupFlow.selectAndConfigure({ title: "Pick" })).toEqual({ status: "canceled" });
    fakeShell({ "shell|dialog_open": () => Promise.reject("dialog broke") });
    expect(await managedRootSetupFlow.selectAndConfigure({ title: "Pick" })).toMatchObject({ status: "failed" });
    expect(calls.filter((call) => call.cmd !== "shell|dialog_open")).toEqual([]);
    expect(calls[0]?.payload).toMatchObject({ title: "Pick", directory: true, multiple: false });
  });

  it("fails with the thrown text when the read-back throws", async () => {
    fakeShell({ "shell|dialog_open": () => "/w", configure_managed_root_first_time: () => ({ status: "COMPLETED" }), db_save_record: () => null,
      read_managed_root_configuration: () => Promise.reject("MANAGED_ROOT_DURABLE_READ_FAILED") });
    expect(await managedRootSetupFlow.selectAndConfigure({ title: "Pick" })).toEqual({ status: "failed", errorCode: "MANAGED_ROOT_DURABLE_READ_FAILED" });
  });
});

describe("comparison key and first-launch decision", () => {
  it.each([
    ["  /home/ann//Work/ ", "/home/ann/Work"],
    ["/home/ann/./Work", "/home/ann/Work"],
    ["C:/Users/Ann/Work\\", "c:\\users\\ann\\work"],
    ["//server/Share/", "\\\\server\\share"],
  ])("%j compares as %j", (path, key) => expect(managedRootComparisonKey(path)).toBe(key));

  it.each<[ManagedRootSnapshot, string]>([
    [ready("/w"), "PROCEED"],
    [{ durableState: "NOT_CONFIGURED", readinessState: "UNAVAILABLE" }, "SELECT"],
    [{ durableState: "CONFIGURED", readinessState: "UNAVAILABLE" }, "RETRY"],
    [{ durableState: "READ_FAILED", readinessState: "READ_FAILED" }, "RETRY"],
  ])("%j gives %s", (snapshot, action) => expect(decideFirstLaunchAction(snapshot)).toBe(action));
});
