import { describe, expect, it } from "vitest";
import { SaveAsDriver, type DriverFinalizer, type InvokeInput } from "./driver";
import { FakeRuntime, FakeSaveAsBackend, IDENTITY, SOURCE, TARGET, TEXT, frozen } from "./fakeSaveAsBackend";
import type { InstallOutcome, PresentedCopy, SourceDisposition } from "./finalize";
import { SaveAsLifecycleRegistry } from "./lifecycle";
import type { Row } from "../../data/row";

const OWNER = { ownerType: "review", ownerId: "rev-1", channel: "primary" };

class BlockingRuntime extends FakeRuntime {
  override async close(receiptId: string): Promise<"closed"> {
    this.closed.push(receiptId);
    return "blocked" as "closed";
  }
}

interface Case {
  name: string;
  disposition?: SourceDisposition;
  install?: InstallOutcome;
  sourceStillFrozen?: boolean;
  copyReadable?: boolean;
  blockingRuntime?: boolean;
  /** Changes the world after the presentation, before the decision. */
  meanwhile?: (w: { backend: FakeSaveAsBackend; driver: SaveAsDriver; operationId: string; runtime: FakeRuntime }) => void;
  answer: Row;
  installed: boolean;
  stage: string;
  custody?: string;
  cleanup?: { result?: string; errorCode?: string | null };
}

const CASES: Case[] = [
  { name: "release: the copy takes the source's place", install: { installed: true, displacedSessionKey: "source-key" }, answer: { status: "success", installed: true, displacedSessionKey: "source-key" }, installed: true, stage: "completed" },
  { name: "retain: the changed source stays, the copy is registered but not shown", disposition: "retain", install: { installed: false, reason: "retained" }, answer: { status: "success", installed: false, notInstalled: "retained" }, installed: true, stage: "completed" },
  { name: "an editor with unsaved text is not replaced", install: { installed: false, reason: "occupied" }, answer: { status: "success", installed: false, notInstalled: "occupied" }, installed: true, stage: "completed" },
  { name: "the source is no longer the frozen one", sourceStillFrozen: false, answer: { status: "failed", failure: { code: "SAVE_AS_FINALIZATION_STALE", writeApplied: true } }, installed: false, stage: "finalization_compensated", cleanup: { result: "closed" } },
  { name: "the copy cannot be read", copyReadable: false, answer: { status: "failed", failure: { code: "SAVE_AS_CANDIDATE_INSTALL_FAILED", writeApplied: true } }, installed: false, stage: "finalization_compensated", cleanup: { result: "closed" } },
  {
    name: "the custody receipt names another file reference",
    meanwhile: ({ backend, operationId }) => { backend.custody.get(operationId)!.candidateFileRefId = "ref:other"; },
    answer: { status: "failed", failure: { code: "SAVE_AS_FINALIZATION_STALE" } }, installed: false, stage: "finalization_compensated",
  },
  {
    name: "a later request of the owner superseded the candidate",
    meanwhile: ({ driver }) => void driver.registry.beginCandidate(OWNER, "save-as"),
    answer: { status: "failed", failure: { code: "SAVE_AS_FINALIZATION_STALE" } }, installed: false, stage: "finalization_compensated",
  },
  {
    name: "the owner was deleted (unmounted) while the save-as ran",
    meanwhile: ({ driver }) => driver.registry.unmount(OWNER),
    answer: { status: "failed", failure: { code: "SAVE_AS_FINALIZATION_STALE" } }, installed: false, stage: "finalization_compensated",
  },
  {
    name: "a rejected copy whose close is refused blocks the finalization", sourceStillFrozen: false, blockingRuntime: true,
    answer: { status: "blocked", errorCode: "SAVE_AS_CLEANUP_BLOCKED" }, installed: false, stage: "reconciliation_blocked", cleanup: { result: "cleanup_blocked", errorCode: "SAVE_AS_CLEANUP_BLOCKED" },
  },
  {
    name: "a rejected copy of a process that is gone is recorded retired, not closed", sourceStillFrozen: false,
    meanwhile: ({ backend }) => { backend.processGeneration = "process-2"; },
    answer: { status: "failed", failure: { code: "SAVE_AS_FINALIZATION_STALE" } }, installed: false, stage: "finalization_compensated", custody: "process_generation_retired", cleanup: { result: "process_generation_retired" },
  },
  {
    name: "a rejected copy this runtime holds no binding for is blocked with the binding code", sourceStillFrozen: false,
    meanwhile: ({ runtime }) => runtime.bindings.clear(),
    answer: { status: "blocked" }, installed: false, stage: "reconciliation_blocked", cleanup: { result: "cleanup_blocked", errorCode: "SAVE_AS_CUSTODY_RUNTIME_BINDING_MISSING" },
  },
];

function world(c: Case) {
  const backend = new FakeSaveAsBackend();
  backend.files.set(SOURCE, "the source on disk");
  const runtime = c.blockingRuntime ? new BlockingRuntime() : new FakeRuntime();
  const driver = new SaveAsDriver(backend, runtime);
  const installs: { copy: PresentedCopy; disposition: SourceDisposition }[] = [];
  const records: Row[] = [];
  const send = backend.send.bind(backend);
  backend.send = async (command, payload) => {
    if (command === "record_save_as_candidate_cleanup") records.push(payload.input as Row);
    return send(command, payload);
  };
  let operationId = "";
  const finalizer: DriverFinalizer = {
    candidate: driver.registry.beginCandidate(OWNER, "save-as"),
    sourceStillFrozen: () => c.sourceStillFrozen ?? true,
    disposition: () => c.disposition ?? "release",
    copyReadable: () => c.copyReadable ?? true,
    install: (copy, disposition) => {
      installs.push({ copy, disposition });
      return c.install ?? { installed: true };
    },
  };
  const input: InvokeInput = {
    owner: OWNER, sourceWindowRole: "independent", sourceRuntimeHandle: "rt-1", freeze: async () => frozen, currentSourceIdentity: () => IDENTITY,
    ownerWritable: () => true, selectTarget: async () => ({ status: "selected", path: TARGET, requestToken: "t", placement: "source-folder", suggestedFilename: "source.md" }),
    classifyTarget: async () => ({ ok: true }), createConsumerId: (id) => `review:rev-1:save-as:${id}`,
    present: () => {
      operationId = [...backend.ops.keys()][0]!;
      c.meanwhile?.({ backend, driver, operationId, runtime });
      return true;
    },
    finalizer,
  };
  return { backend, runtime, driver, input, installs, records, finalizer, id: () => operationId };
}

describe("save-as finalization coordinator", () => {
  it.each(CASES)("$name", async (c) => {
    const w = world(c);
    const answer = await w.driver.invoke(w.input);
    expect(answer).toMatchObject(c.answer);
    expect(w.backend.files.get(SOURCE)).toBe("the source on disk");
    expect(w.backend.files.get(TARGET)).toBe(TEXT);
    expect(w.backend.ops.get(w.id())?.stage).toBe(c.stage);
    expect(w.installs.length).toBe(c.installed ? 1 : 0);
    if (c.installed) expect(w.installs[0]).toMatchObject({ disposition: c.disposition ?? "release", copy: { fileRefId: `ref:${w.id()}`, fileName: "copy.md" } });
    // A copy no editor shows is closed; one shown stays open.
    const shown = c.install?.installed ?? !c.installed;
    if (c.installed) expect(w.runtime.closed.length).toBe(shown && c.install?.installed ? 0 : 1);
    if (c.custody) expect(w.backend.custody.get(w.id())?.custodyState).toBe(c.custody);
    if (c.cleanup) expect(w.records.at(-1)).toMatchObject({ cycle: "automatic", ...c.cleanup });
    expect(w.driver.registry.isCurrentCandidate(w.finalizer.candidate)).toBe(false);
  });

  it.each([
    ["finalizes under it when its owner stays mounted", false, { status: "success", installed: true }, "completed"],
    ["answers stale when its owner is unmounted there meanwhile", true, { status: "failed", failure: { code: "SAVE_AS_FINALIZATION_STALE" } }, "finalization_compensated"],
  ])("a page with its own lifecycle registry: the copy %s", async (_name, unmount, expected, stage) => {
    const own = new SaveAsLifecycleRegistry();
    own.mount(OWNER);
    const w = world({ name: "own registry", answer: {}, installed: !unmount, stage, ...(unmount ? { meanwhile: () => own.unmount(OWNER) } : {}) });
    const candidate = own.beginCandidate(OWNER, "save-as");
    w.input.finalizer = { ...w.finalizer, registry: own, candidate };
    expect(await w.driver.invoke(w.input)).toMatchObject(expected);
    expect(w.backend.ops.get(w.id())?.stage).toBe(stage);
    expect(own.candidateTerminal(candidate)).toBe(unmount ? "rejected" : "installed");
  });

  it("a recovery finalizes through the same checks and installs the recovered copy", async () => {
    const c: Case = { name: "recovery", answer: {}, installed: true, stage: "completed" };
    const w = world(c);
    w.input.present = () => false;
    w.input.finalizer = undefined;
    const first = await w.driver.invoke(w.input);
    expect(first.status).toBe("presentation-recovery-required");
    const restarted = new SaveAsDriver(w.backend, new FakeRuntime());
    const installs: string[] = [];
    const [listed] = await restarted.listUnresolved(OWNER);
    const answer = await restarted.recover({
      operationId: listed!.operationId, expectedOwner: OWNER, ownerWritable: true, present: () => true,
      finalizer: {
        candidate: restarted.registry.beginCandidate(OWNER, "recovery"), disposition: () => "release", copyReadable: () => true,
        install: (copy) => { installs.push(copy.fileName); return { installed: true }; },
      },
    });
    expect(answer).toMatchObject({ status: "success", installed: true, targetFileName: "copy.md" });
    expect(installs).toEqual(["copy.md"]);
  });
});
