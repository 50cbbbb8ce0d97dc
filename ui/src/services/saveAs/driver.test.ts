import { describe, expect, it } from "vitest";
import { SaveAsDriver, type InvokeInput } from "./driver";
import { FakeRuntime, FakeSaveAsBackend, IDENTITY, SOURCE, TARGET, TEXT, frozen } from "./fakeSaveAsBackend";
import type { D1Inspection } from "./road";
import { selectTarget } from "./selectTarget";
import type { Row } from "../../data/row";

const OWNER = { ownerType: "experiment", ownerId: "exp-1", channel: "primary" };

function world() {
  const backend = new FakeSaveAsBackend();
  backend.files.set(SOURCE, "the source on disk");
  const runtime = new FakeRuntime();
  const driver = new SaveAsDriver(backend, runtime);
  const opened: string[] = [];
  const input = (over: Partial<InvokeInput> = {}): InvokeInput => ({
    owner: OWNER, sourceWindowRole: "current", sourceRuntimeHandle: "rt-1", freeze: async () => frozen, currentSourceIdentity: () => IDENTITY,
    ownerWritable: () => true, selectTarget: async () => ({ status: "selected", path: TARGET, requestToken: "t", placement: "source-folder", suggestedFilename: "source.md" }),
    classifyTarget: async () => ({ ok: true }), createConsumerId: (id) => `consumer:${id}`,
    present: ({ result }) => { opened.push(result.sessionKey); return true; }, ...over,
  });
  return { backend, runtime, driver, opened, input };
}

const ROAD = [
  "observe_save_as_process_generation", "observe_save_as_target_candidate", "acquire_save_as_target_guard", "create_save_as_operation",
  "save_as_create_new_with_readback", "atomic_commit_save_as_d2", "transition_save_as_operation", "plan_save_as_candidate_custody",
  "record_save_as_candidate_activation", "transfer_save_as_candidate_custody", "record_save_as_presentation_completed",
  "issue_save_as_finalization_request", "claim_save_as_finalization", "record_save_as_lifecycle_decision", "finalize_save_as_operation",
  "readback_save_as_operation", "readback_save_as_candidate_custody", "readback_save_as_finalization",
];

describe("save-as driver", () => {
  it("writes the frozen text to a new file, presents it once and finalizes it", async () => {
    const { backend, driver, opened, input } = world();
    const answer = await driver.invoke(input());
    expect(answer).toMatchObject({ status: "success", targetFileName: "copy.md", fileRefId: expect.any(String), receiptId: expect.any(String) });
    const id = (answer as { operationId: string }).operationId;
    expect(backend.files.get(TARGET)).toBe(TEXT);
    expect(backend.files.get(SOURCE)).toBe("the source on disk");
    expect(backend.ops.get(id)?.stage).toBe("completed");
    expect(backend.fins.get(id)?.finalizationState).toBe("finalized");
    expect(backend.custody.get(id)?.currentCustodyAuthority).toBe("installed_session");
    expect(opened).toHaveLength(1);
  });

  it("never commits D2 on a first-phase reply whose read-back text does not match its proof", async () => {
    const { backend, driver, input } = world();
    backend.d1Reads = "something else";
    const answer = await driver.invoke(input());
    expect(answer).toMatchObject({ status: "recovery-required", errorCode: "SAVE_AS_D1_READBACK_MISMATCH" });
    expect(backend.log).not.toContain("atomic_commit_save_as_d2");
    expect(backend.files.get(SOURCE)).toBe("the source on disk");
  });

  describe.each(ROAD.flatMap((command) => (["before", "after"] as const).map((when) => ({ command, when }))))("$command fails once $when its effect", ({ command, when }) => {
    it("re-reads, keeps the source, writes at most one copy, and what it leaves a restart finishes", async () => {
      const { backend, driver, opened, input } = world();
      backend.fault = { command, when };
      const answer = await driver.invoke(input());
      const failedAt = backend.log.indexOf(command);
      if (failedAt >= 0 && !command.startsWith("readback")) {
        expect(backend.log.slice(failedAt + 1)).toContain("readback_save_as_operation");
      }
      expect(backend.files.get(SOURCE)).toBe("the source on disk");
      expect([...backend.files.keys()].sort()).toEqual(backend.files.has(TARGET) ? [TARGET, SOURCE].sort() : [SOURCE]);
      if (backend.files.has(TARGET)) expect(backend.files.get(TARGET)).toBe(TEXT);
      expect(opened.length).toBeLessThanOrEqual(1);
      expect(backend.ops.size).toBeLessThanOrEqual(1);

      if (answer.status === "success") return;
      if (answer.status === "failed" && answer.failure.writeApplied === false) {
        expect(backend.files.has(TARGET)).toBe(false);
        expect(backend.guards.size).toBe(0);
        for (const op of backend.ops.values()) expect(op.stage).toBe("pre_d1_closed");
        return;
      }
      expect(["recovery-required", "presentation-recovery-required"]).toContain(answer.status);
      // A restart: a new process and runtime, the owner's recovery from the listed operation.
      backend.processGeneration = "process-2";
      const restarted = new SaveAsDriver(backend, new FakeRuntime());
      const [first] = await restarted.listUnresolved(OWNER);
      const operationId = (answer as { operationId: string }).operationId;
      if (backend.ops.get(operationId)?.stage === "d1_confirmed") {
        // Only the producer commits D2: the copy stays a plain file, unlisted, and a new save-as is admitted.
        expect(first).toBeUndefined();
        expect(await restarted.recover({ operationId, expectedOwner: OWNER, ownerWritable: true })).toMatchObject({ status: "recovery-required", errorCode: "D2_UNKNOWN_STALE_PERMIT" });
        const again = await restarted.invoke(input({ selectTarget: async () => ({ status: "selected", path: "/d/copy2.md", requestToken: "t", placement: "source-folder", suggestedFilename: "source.md" }) }));
        expect(again.status).toBe("success");
        expect(backend.files.get(SOURCE)).toBe("the source on disk");
        return;
      }
      const listed = first?.operationId ?? operationId;
      expect(listed).toBe(operationId);
      const requestedByGoneMount = backend.fins.get(operationId)?.finalizationRequestId !== undefined;
      const recovered = await restarted.recover({ operationId, expectedOwner: OWNER, ownerWritable: true });
      expect(backend.files.get(TARGET)).toBe(TEXT);
      if (requestedByGoneMount && recovered.status !== "success") {
        // The request names the lease of a mount that died with the process: never installed, compensated.
        expect(recovered).toMatchObject({ status: "error", errorCode: "SAVE_AS_FINALIZATION_COMPENSATED" });
        expect(backend.ops.get(operationId)?.stage).toBe("finalization_compensated");
        return;
      }
      expect(recovered).toMatchObject({ status: "success", targetFileName: "copy.md" });
      expect(backend.ops.get(operationId)?.stage).toBe("completed");
      expect(backend.custody.get(operationId)?.currentCustodyAuthority).toBe("installed_session");
    });
  });

  it("refuses an existing target without touching it and releases the guard", async () => {
    const { backend, driver, input } = world();
    backend.files.set(TARGET, "someone else's file");
    const answer = await driver.invoke(input());
    expect(answer).toMatchObject({ status: "failed", failure: { code: "SAVE_AS_TARGET_ALREADY_EXISTS", writeApplied: false } });
    expect(backend.files.get(TARGET)).toBe("someone else's file");
    expect(backend.guards.size).toBe(0);
    expect([...backend.ops.values()][0]).toMatchObject({ stage: "pre_d1_closed", blockingCode: "SAVE_AS_TARGET_ALREADY_EXISTS" });
  });

  it.each([
    { name: "the user cancels the picker", over: { selectTarget: async () => ({ status: "canceled" as const, requestToken: "t" }) }, status: "canceled" },
    { name: "the source changed after the freeze", over: { currentSourceIdentity: () => ({ ...IDENTITY, sourceRevision: "manuscript-physical-v2:2" }) }, code: "SAVE_AS_OPERATION_STALE" },
    { name: "the owner is no longer writable", over: { ownerWritable: () => false }, code: "SAVE_AS_SOURCE_SNAPSHOT_INVALID" },
    { name: "the target is refused", over: { classifyTarget: async () => ({ ok: false as const, errorCode: "SAVE_AS_TARGET_IS_SOURCE" }) }, code: "SAVE_AS_TARGET_IS_SOURCE" },
    { name: "the consumer id is blank", over: { createConsumerId: () => " " }, code: "SAVE_AS_SOURCE_SNAPSHOT_INVALID" },
  ])("writes nothing when $name", async ({ over, status, code }) => {
    const { backend, driver, input } = world();
    const answer = await driver.invoke(input(over));
    expect(answer.status).toBe(status ?? "failed");
    if (code) expect(answer).toMatchObject({ failure: { code, writeApplied: false } });
    expect(backend.log).toEqual([]);
  });

  it("shares one request per identity and refuses another identity of the same owner", async () => {
    const { driver, backend, input } = world();
    const first = driver.invoke(input());
    const same = driver.invoke(input());
    const other = await driver.invoke(input({ sourceWindowRole: "independent", sourceRuntimeHandle: "rt-2" }));
    expect(other).toMatchObject({ status: "failed", failure: { code: "SAVE_AS_GUARD_CONFLICT" } });
    expect(await same).toBe(await first);
    expect(backend.ops.size).toBe(1);
  });

  it("revokes, cleans up and compensates when the install is refused, keeping the written file", async () => {
    const { backend, runtime, driver, input } = world();
    const activate = runtime.activate.bind(runtime);
    runtime.activate = async (i) => {
      const answer = await activate(i);
      if (answer.ok) driver.registry.protect(answer.handle);
      return answer;
    };
    const answer = await driver.invoke(input());
    const id = [...backend.ops.keys()][0]!;
    expect(answer).toMatchObject({ status: "failed", failure: { writeApplied: true } });
    expect(backend.ops.get(id)?.stage).toBe("finalization_compensated");
    expect(backend.custody.get(id)?.custodyState).toBe("cleanup_resolved");
    expect(runtime.closed).toEqual([`receipt:${id}`]);
    expect(backend.files.get(TARGET)).toBe(TEXT);
  });
});

describe("save-as recovery", () => {
  async function strandedBeforePresentation() {
    const w = world();
    w.backend.fault = { command: "transition_save_as_operation", when: "before" };
    // The first transition (into R3) fails; the next request goes on to the second one.
    await w.driver.invoke(w.input());
    const id = [...w.backend.ops.keys()][0]!;
    await w.driver.recover({ operationId: id, expectedOwner: OWNER, ownerWritable: true, present: () => false });
    w.backend.processGeneration = "process-2";
    return { ...w, id };
  }

  it("answers stale for an operation of another owner and reads nothing else", async () => {
    const { id, backend } = await strandedBeforePresentation();
    const before = backend.log.length;
    const answer = await new SaveAsDriver(backend, new FakeRuntime()).recover({ operationId: id, expectedOwner: { ...OWNER, ownerId: "exp-2" }, ownerWritable: true });
    expect(answer).toEqual({ status: "error", operationId: id, errorCode: "SAVE_AS_OPERATION_STALE" });
    expect(backend.log.slice(before).every((c) => c.startsWith("readback"))).toBe(true);
  });

  it("contains a copy whose binding is gone under the given window-P policy", async () => {
    const { id, backend } = await strandedBeforePresentation();
    expect(backend.ops.get(id)?.stage).toBe("p4_presentation_pending");
    const answer = await new SaveAsDriver(backend, new FakeRuntime()).recover({
      operationId: id, expectedOwner: OWNER, ownerWritable: true, windowPMissingBindingContainment: { policyId: "policy-1" },
    });
    expect(answer).toMatchObject({ status: "contained", containmentKind: "window_p_fail_closed", policyId: "policy-1", blockingCode: "SAVE_AS_RUNTIME_GENERATION_STALE" });
    expect(backend.files.get(TARGET)).toBe(TEXT);
    expect(await new SaveAsDriver(backend, new FakeRuntime()).listUnresolved(OWNER)).toEqual([]);
  });

  // Window P is asked only with a complete input, and only an answer whose rows hold the containment is taken for one.
  it.each<{ name: string; spoil: (custody: Row) => void; answer?: (applied: Row) => Row; applies?: boolean; sent: boolean; expected: object }>([
    { name: "a custody row without its consumer", spoil: (c) => void (c.runtimeConsumerId = ""), sent: false, expected: { status: "recovery-required", errorCode: "SAVE_AS_WINDOW_P_CONTAINMENT_INPUT_INVALID" } },
    { name: "a custody row without its runtime generation", spoil: (c) => void (c.runtimeGeneration = null), sent: false, expected: { status: "recovery-required", errorCode: "SAVE_AS_WINDOW_P_CONTAINMENT_INPUT_INVALID" } },
    { name: "an answer that changed no row", spoil: () => undefined, answer: (a) => ({ ...a, operation: { ...(a.operation as Row), stage: "p4_presentation_pending" } }), sent: true, expected: { status: "recovery-required", errorCode: "SAVE_AS_WINDOW_P_CONTAINMENT_RESPONSE_INVALID" } },
    { name: "an answer whose custody still names a runtime handle", spoil: () => undefined, answer: (a) => ({ ...a, custody: { ...(a.custody as Row), runtimeHandle: "h" } }), applies: true, sent: true, expected: { status: "blocked", errorCode: "SAVE_AS_RUNTIME_GENERATION_STALE" } },
  ])("window P: $name is not reported contained", async ({ spoil, answer, applies, sent, expected }) => {
    const { id, backend } = await strandedBeforePresentation();
    spoil(backend.custody.get(id)!);
    const send = backend.send.bind(backend);
    const rows = { op: structuredClone(backend.ops.get(id)!), custody: structuredClone(backend.custody.get(id)!) };
    backend.send = async (command, payload) => {
      if (command !== "contain_pre_presentation_missing_binding_save_as" || !answer) return send(command, payload);
      backend.log.push(command);
      // Either the rows stay as they were, or the containment is applied and answered with a row that does not say so.
      const applied = applies ? ((await send(command, payload)) as Row) : { operation: rows.op, custody: rows.custody, blockingCode: "SAVE_AS_RUNTIME_GENERATION_STALE" };
      return answer(applied);
    };
    const got = await new SaveAsDriver(backend, new FakeRuntime()).recover({
      operationId: id, expectedOwner: OWNER, ownerWritable: true, windowPMissingBindingContainment: { policyId: "policy-1" },
    });
    expect(got).toMatchObject(expected);
    expect(backend.log.includes("contain_pre_presentation_missing_binding_save_as")).toBe(sent);
  });

  // Killed with its copy activated: a later process re-activates it before the presentation
  // phase (even under a containment policy); once the operation waits for its presentation no
  // recovery activation is accepted, so without a policy the copy is opened again and presented.
  it.each([
    { name: "before the presentation phase", refused: (c: string, i: Row) => c === "transition_save_as_operation" && (i.mutation as Row)?.intent === "enter_p4_presentation_pending", stage: "r3_activation_pending", policy: true },
    { name: "before its presentation began", refused: (c: string) => c === "transfer_save_as_candidate_custody", stage: "p4_presentation_pending", policy: false },
    { name: "after its custody went to the page", refused: (c: string) => c === "record_save_as_presentation_completed", stage: "p4_presentation_pending", policy: false },
  ])("finishes a copy stranded $name, once", async ({ refused, stage, policy }) => {
    const w = world();
    w.backend.refuse = refused;
    expect((await w.driver.invoke(w.input())).status).toMatch(/recovery-required/);
    const id = [...w.backend.ops.keys()][0]!;
    expect(w.backend.ops.get(id)?.stage).toBe(stage);
    w.backend.refuse = undefined;
    w.backend.processGeneration = "process-2";
    const opened: string[] = [];
    const restarted = new SaveAsDriver(w.backend, new FakeRuntime());
    const answer = await restarted.recover({
      operationId: id, expectedOwner: OWNER, ownerWritable: true, present: ({ result }) => (opened.push(result.sessionHandle), true),
      ...(policy ? { windowPMissingBindingContainment: { policyId: "policy-1" } } : {}),
    });
    expect(answer).toMatchObject({ status: "success", targetFileName: "copy.md" });
    expect(opened).toHaveLength(1);
    expect(w.backend.ops.get(id)?.stage).toBe("completed");
    expect(w.backend.custody.get(id)?.currentCustodyAuthority).toBe("installed_session");
    expect(await restarted.listUnresolved(OWNER)).toEqual([]);
  });

  // A first write interrupted with its outcome unknown, settled by the owner's recovery from
  // what the target holds: confirmed and registered by its own process, blocked when it holds
  // something else, left listed when nothing is there.
  it.each([
    { name: "the whole text, in the same process", left: TEXT, later: false, status: "success", stage: "completed" },
    { name: "the whole text, in a later process", left: TEXT, later: true, status: "recovery-required", stage: "d1_confirmed", code: "D2_UNKNOWN_STALE_PERMIT" },
    { name: "part of the text", left: TEXT.slice(0, 4), later: true, status: "blocked", stage: "reconciliation_blocked", code: "SAVE_AS_D1_READBACK_MISMATCH" },
    { name: "nothing", left: null, later: true, status: "recovery-required", stage: "d1_commit_unknown", code: "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN" },
  ])("settles a first write in doubt whose target holds $name", async ({ left, later, status, stage, code }) => {
    const w = world();
    w.backend.d1Leaves = left;
    expect(await w.driver.invoke(w.input())).toMatchObject({ status: "failed", failure: { writeApplied: "unknown" } });
    const id = [...w.backend.ops.keys()][0]!;
    w.backend.d1Leaves = undefined;
    if (later) w.backend.processGeneration = "process-2";
    const inspect = async (op: Row): Promise<D1Inspection> => {
      const held = w.backend.files.get(String(op.targetDisplayPath));
      if (held === undefined) return { kind: "absent" };
      if (held !== TEXT) return { kind: "mismatch" };
      return { kind: "exact", physicalIdentityHash: "c".repeat(64), readbackSha256: String(op.snapshotSha256), readbackRevision: "manuscript-physical-v2:x", byteLength: TEXT.length };
    };
    const driver = new SaveAsDriver(w.backend, new FakeRuntime(), async () => null, inspect);
    expect(await driver.listUnresolved(OWNER)).toEqual([{ operationId: id, phase: "d1_commit_unknown", targetFileRefId: null, targetFileName: "copy.md" }]);
    const answer = await driver.recover({ operationId: id, expectedOwner: OWNER, ownerWritable: true });
    expect(answer).toMatchObject({ status, ...(code ? { errorCode: code } : {}) });
    expect(w.backend.ops.get(id)?.stage).toBe(stage);
    expect(w.backend.files.get(SOURCE)).toBe("the source on disk");
    expect(w.backend.files.get(TARGET)).toBe(left ?? undefined);
  });

  it("stops before presenting a copy whose written target no longer matches", async () => {
    const { id, backend } = await strandedBeforePresentation();
    const revision = backend.ops.get(id)?.revision;
    const answer = await new SaveAsDriver(backend, new FakeRuntime(), async () => "SAVE_AS_INTERRUPTED_TARGET_PHYSICAL_IDENTITY_MISMATCH")
      .recover({ operationId: id, expectedOwner: OWNER, ownerWritable: true });
    expect(answer).toEqual({ status: "blocked", operationId: id, errorCode: "SAVE_AS_INTERRUPTED_TARGET_PHYSICAL_IDENTITY_MISMATCH" });
    expect(backend.ops.get(id)?.revision).toBe(revision);
  });

  it("lists only the owner's unresolved operations, oldest first", async () => {
    const { id, backend } = await strandedBeforePresentation();
    backend.ops.set("other", { operationId: "other", stage: "d2_confirmed", ...OWNER, ownerId: "exp-2", updatedAt: "t0" });
    const driver = new SaveAsDriver(backend, new FakeRuntime());
    expect(await driver.listUnresolved(OWNER)).toEqual([{ operationId: id, phase: "p4_presentation_pending", targetFileRefId: `ref:${id}`, targetFileName: "copy.md" }]);
  });

  it.each([
    { name: "by the file its operation wrote", unreadable: false, named: { targetFileName: "copy.md" } },
    { name: "without a name when its operation cannot be read", unreadable: true, named: {} },
  ])("lists an operation known only by its pending finalization $name", async ({ unreadable, named }) => {
    const { id, backend } = await strandedBeforePresentation();
    backend.fins.set(id, { operationId: id, revision: 1, finalizationState: "presentation_completed", ...OWNER, candidateFileRefId: `ref:${id}`, updatedAt: "t9" });
    if (unreadable) backend.refuse = (command) => command === "readback_save_as_operation";
    expect(await new SaveAsDriver(backend, new FakeRuntime()).listUnresolved(OWNER)).toEqual([{ operationId: id, phase: "presentation_completed", targetFileRefId: `ref:${id}`, ...named }]);
  });

  it("cancels a run's operation only while nothing is written", async () => {
    const { driver, input } = world();
    const prepared = new FakeSaveAsBackend();
    prepared.ops.set("p", { operationId: "p", stage: "pre_d1_claimed", revision: 1, ...OWNER });
    expect(await new SaveAsDriver(prepared, new FakeRuntime()).safeCancelRecovery("p")).toEqual({ status: "canceled" });
    expect(prepared.ops.get("p")?.stage).toBe("pre_d1_closed");
    const done = await driver.invoke(input());
    expect(await driver.safeCancelRecovery((done as { operationId: string }).operationId)).toEqual({ status: "error", errorCode: "SAVE_AS_OPERATION_STALE" });
  });
});

describe("save-as target selection", () => {
  const ask = (status: string) => async () => ({ status, path: "/d/x.md", fileName: "x.md", requestToken: "t", rawNativeSelectedPath: "/d/x.md", normalizedSelectedPath: "/d/x.md" }) as never;
  it.each([
    ["SELECTED", { status: "selected", path: "/d/x.md", placement: "source-folder", suggestedFilename: "source.md" }],
    ["CANCELLED", { status: "canceled" }],
    ["PATH_INVALID", { status: "error", errorCode: "SAVE_AS_PATH_INVALID" }],
    ["BUSY", { status: "error", errorCode: "SAVE_AS_GUARD_CONFLICT" }],
    ["CAPABILITY_DENIED", { status: "error", errorCode: "SAVE_AS_PERMISSION_DENIED" }],
    ["DIALOG_FAILED", { status: "error", errorCode: "SAVE_AS_PICKER_FAILED" }],
  ])("maps the dialog's %s", async (status, expected) => {
    const answer = await selectTarget(ask(status), { frozenSource: { sourcePath: SOURCE }, dialogRequestGeneration: 1, pickerTitle: "另存为", ownerFallbackFilename: "review.md" });
    expect(answer).toMatchObject(expected);
  });

  it("proposes the owner's folder and fallback name without a source file, and refuses without either", async () => {
    const seen: unknown[] = [];
    const pick = async (request: unknown) => { seen.push(request); return { status: "CANCELLED" as const }; };
    await selectTarget(pick, { frozenSource: { ownerFolder: "/root/reviews/r1" }, dialogRequestGeneration: 2, pickerTitle: "另存为", ownerFallbackFilename: "review.md" });
    expect(seen[0]).toMatchObject({ defaultDirectory: "/root/reviews/r1", suggestedFileName: "review.md" });
    expect(await selectTarget(pick, { frozenSource: {}, dialogRequestGeneration: 3, pickerTitle: "另存为", ownerFallbackFilename: "review.md" })).toEqual({ status: "error", errorCode: "SAVE_AS_PATH_INVALID" });
  });
});
