import { describe, expect, it, vi } from "vitest";
import { acquireFormalSwitchLock } from "../../data/ownerLocks";
import type { SessionState } from "../sessionRuntime";
import { ARCHIVE_BEGIN_LINE, ARCHIVE_END_LINE } from "../workspace/archiveOutline";
import { UNEXPECTED, type BridgeResult, type FormalSwitchBridge, type RecoveryItem } from "./bridgeClient";
import { FormalSwitchDriver, TOKEN_LIFETIME_MS, type DriverOwnerAdapter, type DriverSnapshot } from "./driver";

const ok = <T>(value: T): BridgeResult<T> => ({ ok: true, value });
const no = (code: string): BridgeResult<never> => ({ ok: false, code });
const IDENTITY = "experiment:e1:primary:current";
const activation = (finalizationIdentity = "fin-1") => ({
  status: "activationRequired" as const, operationId: "op-1", targetFileRefId: "ref-tgt", defaultFileRefId: "ref-def", activationLogicalIdentity: IDENTITY, finalizationIdentity,
});
const item = (phase: string, terminalCode: string | null = null): RecoveryItem => ({
  operationId: "op-1", ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", ownerSubtype: null, phase, terminalCode,
  oldCurrentFileRefId: "ref-cur", defaultFileRefId: "ref-def", targetFileRefId: "ref-tgt", createdAtEpochMs: 1,
});

function session(handle: string, role: string, fileRefId: string, rawText: string, overrides: Partial<SessionState> = {}): SessionState {
  return {
    sessionKey: `key-${handle}`, windowRole: role, logicalIdentity: { ownerType: "experiment", ownerId: "e1", channel: "primary", windowRole: role, fileRefId },
    accessMode: "writable", loadStatus: "ready", dirty: false, recoveryRequired: false, sessionGeneration: 3,
    baseline: { rawText, revision: `rev-${handle}`, physicalIdentity: "p", encoding: "utf-8", byteLength: new TextEncoder().encode(rawText).length, newline: "lf", dominantNewline: "lf" },
    ...overrides,
  } as unknown as SessionState;
}

function world(options: { targetText?: string; readBack?: Partial<SessionState> } = {}) {
  const sessions = new Map<string, SessionState>([
    ["h-cur", session("h-cur", "current", "ref-cur", "old body\n")],
    ["h-tgt", session("h-tgt", "independent", "ref-tgt", options.targetText ?? "target body\n")],
  ]);
  const calls: string[] = [];
  let recoveries: RecoveryItem[] = [];
  const bridge = {
    listRecoveries: vi.fn(async () => { calls.push("list"); return ok(recoveries); }),
    discoverRecoveries: vi.fn(async () => ok(recoveries)),
    begin: vi.fn(async () => { calls.push("begin"); return ok(activation()); }),
    continue: vi.fn(async () => { calls.push("continue"); return ok(activation()); }),
    cleanupTarget: vi.fn(async () => { calls.push("cleanup"); return ok({}); }),
    resolveActivation: vi.fn(async () => { calls.push("resolve"); return ok({ status: "resolved" as const, operationId: "op-1", targetFileRefId: "ref-tgt", defaultFileRefId: "ref-def" }); }),
    cancelPrepared: vi.fn(async () => { calls.push("cancel"); return ok({ status: "canceled", operationId: "op-1" }); }),
  } satisfies FormalSwitchBridge;
  const snapshot: DriverSnapshot = {
    ownerId: "e1", defaultFileRefId: "ref-def", applicationDigest: "d",
    current: { fileRefId: "ref-cur", runtimeHandle: "h-cur", sessionKey: "key-h-cur", sessionGeneration: 3, physicalRevision: "rev-h-cur", rawText: "old body\n" },
    target: { fileRefId: "ref-tgt", runtimeHandle: "h-tgt", sessionKey: "key-h-tgt", sessionGeneration: 3, physicalRevision: "rev-h-tgt", rawText: "target body\n" },
    replacements: [{ stableKey: "methodSummary", op: "set", value: "m" }, { stableKey: "other", op: "clear" }],
  };
  const logged: unknown[] = [];
  const adapter: DriverOwnerAdapter<DriverSnapshot> = {
    eligibility: vi.fn(async () => ({ canSwitch: true, reasonCode: "ALLOWED" })),
    resolveSnapshot: vi.fn(async () => ({ status: "ready" as const, snapshot })),
    revalidate: vi.fn(async () => { calls.push("revalidate"); return { status: "valid" as const, diagnostics: [] }; }),
    writeBackText: (s) => `${s.current.rawText}[archive]\n`,
    activate: vi.fn(async () => {
      calls.push("activate");
      sessions.set("h-new", session("h-new", "current", "ref-tgt", "target body\n", options.readBack));
      return { status: "success" as const, release: { sessionKey: "key-h-new", handle: "h-new", session: sessions.get("h-new")!, authoritativePhysicalRevision: "rev-h-new" } };
    }),
    newOperationId: () => "op-1",
    success: vi.fn(({ operationId, sessionKey }) => ({ status: "success" as const, operationId, sessionKey, warnings: [] })),
    logFailure: async (entry) => void logged.push(entry),
  };
  let clock = Date.parse("2026-01-02T03:04:05.678Z");
  const driver = new FormalSwitchDriver({ ownerType: "experiment", manuscriptChannel: "primary" }, adapter, { getSession: (h) => sessions.get(h), consumerId: "switch-consumer" }, bridge, () => new Date(clock));
  return {
    driver, bridge, adapter, calls, logged,
    setRecoveries: (items: RecoveryItem[]) => { recoveries = items; },
    advance: (ms: number) => { clock += ms; },
    preflight: async () => {
      const answer = await driver.preflight("e1", JSON.stringify({ sessionKey: "key-h-tgt", handle: "h-tgt" }));
      if (answer.status !== "ready") throw new Error(JSON.stringify(answer));
      return answer;
    },
  };
}

describe("formal switch driver: confirm", () => {
  it("begins from the preview, activates the target and closes the operation with an exact read-back", async () => {
    const w = world();
    const ready = await w.preflight();
    expect(ready.importedKeys).toEqual(["methodSummary"]);
    expect(ready.expiresAt).toBe(new Date(Date.parse("2026-01-02T03:04:05.678Z") + TOKEN_LIFETIME_MS).toISOString());
    w.calls.length = 0;
    expect(await w.driver.confirm(ready.preflightToken)).toEqual({ status: "success", operationId: "op-1", sessionKey: "key-h-new", sessionHandle: "h-new", warnings: [] });
    // No marker lines in the target: no clean-up is asked for.
    expect(w.calls).toEqual(["list", "revalidate", "begin", "continue", "activate", "resolve"]);
    const input = (w.bridge.begin.mock.calls[0] as unknown as [Record<string, unknown>])[0];
    expect(input).toMatchObject({
      ownerType: "experiment", ownerId: "e1", manuscriptChannel: "primary", operationId: "op-1", occurredAt: "2026-01-02T03:04:05.678Z", occurredAtEpochMs: Date.parse("2026-01-02T03:04:05.678Z"),
      oldCurrentFileRefId: "ref-cur", targetFileRefId: "ref-tgt", defaultFileRefId: "ref-def", expectedOldCurrentPostText: "old body\n[archive]\n",
      replacements: [{ stableKey: "methodSummary", value: "m" }, { stableKey: "other", value: null }],
      currentRuntime: { actualRuntimeHandle: "h-cur", runtimeGeneration: 3, runtimeConsumerId: "switch-consumer", logicalIdentity: "experiment:e1:primary:current:ref-cur", fileRefId: "ref-cur" },
      targetRuntime: { actualRuntimeHandle: "h-tgt", logicalIdentity: "experiment:e1:primary:independent:ref-tgt", fileRefId: "ref-tgt" },
    });
    expect(input).not.toHaveProperty("ownerSubtype");
    expect((w.bridge.resolveActivation.mock.calls[0] as unknown[])[1]).toEqual({
      actualRuntimeHandle: "h-new", runtimeGeneration: 3, runtimeConsumerId: "switch-consumer", logicalIdentity: IDENTITY, fileRefId: "ref-tgt", exactActive: true,
      authoritativePhysicalRevision: "rev-h-new", authoritativeRawByteLength: 12,
    });
    // The token is spent and the owner's lock is free again.
    expect(await w.driver.confirm(ready.preflightToken)).toMatchObject({ error: { code: "FORMAL_SWITCH_TOKEN_STALE" } });
    const lock = acquireFormalSwitchLock("experiment", "e1");
    expect(lock).toBeTypeOf("function");
    lock!();
  });

  it("commits only at the person's request: another reason is refused before anything is read; a yes preflights and confirms", async () => {
    const w = world();
    w.adapter.outcomeCode = (outcome) => (outcome === "reasonInvalid" ? "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_REASON_INVALID" : undefined);
    const input = JSON.stringify({ sessionKey: "key-h-tgt", handle: "h-tgt" });
    expect(await w.driver.commit("e1", input, "sweep")).toMatchObject({ status: "error", error: { code: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_REASON_INVALID", causeCode: "FORMAL_SWITCH_REASON_INVALID" } });
    expect([w.adapter.eligibility, w.adapter.resolveSnapshot].map((step) => vi.mocked(step).mock.calls.length)).toEqual([0, 0]);
    expect(await w.driver.commit("e1", input, "user")).toMatchObject({ status: "success", sessionHandle: "h-new" });
  });

  it("logs a failure before the backend held the switch with the person's message", async () => {
    const w = world();
    w.bridge.begin.mockResolvedValueOnce(no("FORMAL_SWITCH_BRIDGE_REFUSED") as never);
    const ready = await w.preflight();
    const describe = vi.fn((error: { code: string }) => `told: ${error.code}`);
    expect(await w.driver.confirm(ready.preflightToken, { describe })).toMatchObject({ status: "error", error: { code: "FORMAL_SWITCH_BRIDGE_REFUSED", stage: "begin" } });
    expect(w.logged).toEqual([expect.objectContaining({ stage: "begin", causeCode: "FORMAL_SWITCH_BRIDGE_REFUSED", userMessage: "told: FORMAL_SWITCH_BRIDGE_REFUSED" })]);
  });

  it("asks once for the target's clean-up when it carries marker lines, with the exact plan", async () => {
    const w = world({ targetText: `a\n${ARCHIVE_BEGIN_LINE}\n${ARCHIVE_END_LINE}\n` });
    const ready = await w.preflight();
    w.calls.length = 0;
    await w.driver.confirm(ready.preflightToken);
    expect(w.calls).toEqual(["list", "revalidate", "begin", "continue", "cleanup", "activate", "resolve"]);
    expect(w.bridge.cleanupTarget.mock.calls[0]).toEqual(["op-1", {
      expectedRevision: "rev-h-tgt", expectedPreByteLength: 2 + 52 + 50, expectedPostText: "a\n",
      exactMarkerSpans: [{ lineStartByte: 2, ownedEndByte: 54, markerKind: "BEGIN" }, { lineStartByte: 54, ownedEndByte: 104, markerKind: "END" }],
    }]);
  });

  it("refuses a stale, expired or busy token before anything reaches the backend", async () => {
    const w = world();
    expect(await w.driver.confirm("unknown")).toMatchObject({ error: { code: "FORMAL_SWITCH_TOKEN_STALE", recoveryRequired: false } });
    const expiring = await w.preflight();
    w.advance(TOKEN_LIFETIME_MS);
    expect(await w.driver.confirm(expiring.preflightToken)).toMatchObject({ error: { code: "FORMAL_SWITCH_TOKEN_STALE" } });
    const ready = await w.preflight();
    const held = acquireFormalSwitchLock("experiment", "e1")!;
    expect(await w.driver.confirm(ready.preflightToken)).toMatchObject({ error: { code: "FORMAL_SWITCH_RESOURCE_BUSY" } });
    held();
    // A busy owner does not spend the token.
    expect(await w.driver.confirm(ready.preflightToken)).toMatchObject({ status: "success" });
    expect(w.bridge.begin).toHaveBeenCalledTimes(1);
  });

  it("answers recovery-required once the backend may hold the operation, and logs only earlier failures", async () => {
    const w = world();
    w.bridge.begin.mockImplementationOnce(async () => { w.setRecoveries([item("prepared")]); return no("FORMAL_SWITCH_TARGET_CLEANUP_PROCESS_STATE_POISONED"); });
    expect(await w.driver.confirm((await w.preflight()).preflightToken)).toEqual({
      status: "error", error: { code: "FORMAL_SWITCH_TARGET_CLEANUP_PROCESS_STATE_POISONED", recoveryRequired: true, operationId: "op-1" },
    });
    expect(w.logged).toEqual([]);
    w.setRecoveries([]);
    w.bridge.begin.mockImplementationOnce(async () => no("FORMAL_SWITCH_PHYSICAL_REVISION_CONFLICT"));
    expect(await w.driver.confirm((await w.preflight()).preflightToken)).toMatchObject({ error: { code: "FORMAL_SWITCH_PHYSICAL_REVISION_CONFLICT", recoveryRequired: false } });
    expect(w.logged).toEqual([{ stage: "begin", causeCode: "FORMAL_SWITCH_PHYSICAL_REVISION_CONFLICT", userMessage: "", operationId: "op-1" }]);
  });

  // An owner names the driver's outcomes with its own codes; the driver's or bridge's code becomes the cause.
  it.each([
    ["a listed recovery at preflight", async (w: ReturnType<typeof world>) => { w.setRecoveries([item("db_pending")]); return w.driver.preflight("e1", JSON.stringify({ sessionKey: "k", handle: "h-tgt" })); },
      { code: "OWN_RECOVERY_REQUIRED", causeCode: "FORMAL_SWITCH_RECOVERY_PENDING", recoveryRequired: true }],
    ["a held owner lock", async (w: ReturnType<typeof world>) => {
      const token = (await w.preflight()).preflightToken;
      const held = acquireFormalSwitchLock("experiment", "e1")!;
      try { return await w.driver.confirm(token); } finally { held(); }
    }, { code: "OWN_IN_PROGRESS", causeCode: "FORMAL_SWITCH_RESOURCE_BUSY", recoveryRequired: false }],
    ["a begin the backend prepared and refused", async (w: ReturnType<typeof world>) => {
      w.bridge.begin.mockImplementationOnce(async () => { w.setRecoveries([item("prepared")]); return no("FORMAL_SWITCH_DURABLE_PREPARE_CONFLICT"); });
      return w.driver.confirm((await w.preflight()).preflightToken);
    }, { code: "OWN_TRANSACTION_FAILED", causeCode: "FORMAL_SWITCH_DURABLE_PREPARE_CONFLICT", recoveryRequired: true }],
    ["a read-back that is not exact", async (w: ReturnType<typeof world>) => w.driver.confirm((await w.preflight()).preflightToken),
      { code: "OWN_POST_VERIFY_FAILED", causeCode: "FORMAL_SWITCH_ACTIVATION_READBACK_NOT_EXACT", recoveryRequired: true }],
    ["a recovery of another operation", async (w: ReturnType<typeof world>) => w.driver.continueRecovery("op-9", "e1"),
      { code: "OWN_RECOVERY_IDENTITY_MISMATCH", causeCode: "FORMAL_SWITCH_RECOVERY_IDENTITY_MISMATCH", recoveryRequired: true }],
    ["a recovery listed for another channel", async (w: ReturnType<typeof world>) => { w.setRecoveries([{ ...item("db_pending"), manuscriptChannel: "dedicated_notes" }]); return w.driver.continueRecovery("op-1", "e1"); },
      { code: "OWN_RECOVERY_CHANNEL_MISMATCH", causeCode: "FORMAL_SWITCH_RECOVERY_IDENTITY_MISMATCH", recoveryRequired: true }],
  ] as const)("reports %s under the owner's code", async (_name, run, error) => {
    const w = world({ readBack: { accessMode: "read-only" } });
    w.adapter.outcomeCode = (outcome) => ({
      recoveryRequired: "OWN_RECOVERY_REQUIRED", inProgress: "OWN_IN_PROGRESS", transactionFailed: "OWN_TRANSACTION_FAILED", postVerifyFailed: "OWN_POST_VERIFY_FAILED",
      recoveryIdentityMismatch: "OWN_RECOVERY_IDENTITY_MISMATCH", recoveryChannelMismatch: "OWN_RECOVERY_CHANNEL_MISMATCH",
    } as Record<string, string>)[outcome];
    expect(await run(w)).toMatchObject({ status: "error", error });
  });

  it.each([
    ["the activation identities drift", (w: ReturnType<typeof world>) => w.bridge.continue.mockImplementationOnce(async () => ok(activation("fin-2"))), "FORMAL_SWITCH_ACTIVATION_IDENTITY_CHANGED", 0],
    ["the read-back is not exact", () => undefined, "FORMAL_SWITCH_ACTIVATION_READBACK_NOT_EXACT", 1],
  ])("sends no resolveActivation when %s", async (_name, arrange, code, activations) => {
    const w = world({ readBack: { accessMode: "read-only" } });
    arrange(w);
    expect(await w.driver.confirm((await w.preflight()).preflightToken)).toMatchObject({ error: { code, recoveryRequired: true, operationId: "op-1" } });
    expect(w.adapter.activate).toHaveBeenCalledTimes(activations);
    expect(w.bridge.resolveActivation).not.toHaveBeenCalled();
  });

  it("stops at preflight while the owner is not eligible or has a listed recovery", async () => {
    const w = world();
    vi.mocked(w.adapter.eligibility).mockResolvedValueOnce({ canSwitch: false, reasonCode: "RUN_DELETED" });
    expect(await w.driver.preflight("e1", JSON.stringify({ sessionKey: "k", handle: "h-tgt" }))).toMatchObject({ error: { code: "FORMAL_SWITCH_LIFECYCLE_RUN_DELETED" } });
    w.setRecoveries([item("db_pending")]);
    expect(await w.driver.preflight("e1", JSON.stringify({ sessionKey: "k", handle: "h-tgt" }))).toMatchObject({ error: { code: "FORMAL_SWITCH_RECOVERY_PENDING" } });
    expect(w.adapter.resolveSnapshot).not.toHaveBeenCalled();
  });
});

describe("formal switch driver: recovery", () => {
  it("continues a listed operation and activates without clean-up", async () => {
    const w = world({ targetText: `${ARCHIVE_BEGIN_LINE}\n` });
    w.setRecoveries([item("settlement_started")]);
    expect(await w.driver.continueRecovery("op-1", "e1")).toEqual({ status: "success", operationId: "op-1", sessionKey: "key-h-new", sessionHandle: "h-new" });
    expect(w.calls).toEqual(["list", "continue", "continue", "activate", "resolve"]);
  });

  it.each(["contained", "blocked"])("leaves a %s operation for adjudication: neither continue nor cancel reach the backend", async (phase) => {
    const w = world();
    w.setRecoveries([item(phase, "CONTAINED_CONTINUATION_BLOCKED")]);
    expect(await w.driver.continueRecovery("op-1", "e1")).toMatchObject({ error: { code: "CONTAINED_CONTINUATION_BLOCKED", recoveryRequired: true } });
    expect(w.bridge.continue).not.toHaveBeenCalled();
  });

  it("cancels only a listed operation and only on a canceled answer", async () => {
    const w = world();
    expect(await w.driver.safeCancel("op-1", "e1")).toMatchObject({ error: { code: "FORMAL_SWITCH_RECOVERY_IDENTITY_MISMATCH", recoveryRequired: true } });
    w.setRecoveries([item("prepared")]);
    w.bridge.cancelPrepared.mockImplementationOnce(async () => no(UNEXPECTED));
    expect(await w.driver.safeCancel("op-1", "e1")).toMatchObject({ error: { code: "FORMAL_SWITCH_SAFE_CANCEL_INVALID" } });
    expect(await w.driver.safeCancel("op-1", "e1")).toEqual({ status: "canceled", operationId: "op-1" });
  });
});
