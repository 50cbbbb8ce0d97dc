import { describe, expect, it } from "vitest";
import type { BaselineSnapshot } from "./explicitGateway";
import { FakeBackend } from "./fakeBackend";
import { ExplicitFileGateway } from "./explicitGateway";
import { resolveDurableFile, resolveEphemeralFile } from "./manuscriptIdentity";
import { ManuscriptSessionTable } from "../data/lifecycle/manuscriptSessionTable";
import { ManuscriptSessionRuntime, type ActivateSaveAsTargetInput } from "./sessionRuntime";
import { WritableAdmissionClient } from "./writableAdmission";

const PATH = "/data/e1/copy.md";
const file = resolveDurableFile({ fileRefId: "ref-copy", absolutePath: PATH, pathIdentity: PATH, fileName: "copy.md", locationMode: "managed", resourceKind: "file", fileRole: "manuscript" });
const owner = { ownerType: "experiment", ownerId: "e1", channel: "primary" };
const accepted: BaselineSnapshot = {
  rawText: "copied\n", revision: "manuscript-physical-v2:1:1", physicalIdentity: "inode-1", encoding: "utf-8", byteLength: 7, newline: "lf", dominantNewline: "lf",
} as BaselineSnapshot;

function setup(diskText = "something else on disk") {
  const backend = new FakeBackend();
  backend.put(PATH, diskText);
  const runtime = new ManuscriptSessionRuntime(new ExplicitFileGateway(backend), new WritableAdmissionClient(backend), new ManuscriptSessionTable());
  const input = (extra: Partial<ActivateSaveAsTargetInput> = {}): ActivateSaveAsTargetInput => ({
    operationId: "op-1", processGeneration: "pg-1", receiptId: "rc-1", operationGeneration: 1, sourceRuntimeGeneration: 2, expectedSourceRuntimeGeneration: 2,
    consumerId: "independent-editor", owner, target: { file }, acceptedSnapshot: accepted, ...extra,
  });
  return { backend, runtime, input };
}

describe("save-as candidate activation", () => {
  it.each<[string, Partial<ActivateSaveAsTargetInput>, string, string]>([
    ["blank operation id", { operationId: "  " }, "stale", "MANUSCRIPT_STALE_SESSION_HANDLE"],
    ["blank process generation", { processGeneration: "" }, "stale", "MANUSCRIPT_STALE_SESSION_HANDLE"],
    ["blank receipt", { receiptId: "\t" }, "stale", "MANUSCRIPT_STALE_SESSION_HANDLE"],
    ["blank consumer", { consumerId: "" }, "stale", "MANUSCRIPT_STALE_SESSION_HANDLE"],
    ["operation generation 0", { operationGeneration: 0 }, "stale", "MANUSCRIPT_STALE_SESSION_HANDLE"],
    ["negative source generation", { sourceRuntimeGeneration: -1, expectedSourceRuntimeGeneration: -1 }, "stale", "MANUSCRIPT_STALE_SESSION_HANDLE"],
    ["source generation moved", { expectedSourceRuntimeGeneration: 3 }, "stale", "MANUSCRIPT_STALE_SESSION_HANDLE"],
    ["read-only target", { target: { file, readOnly: true } }, "error", "MANUSCRIPT_SESSION_READ_ONLY"],
    ["ephemeral file", { target: { file: resolveEphemeralFile({ absolutePath: PATH, locationMode: "external" }) } }, "error", "MANUSCRIPT_SESSION_READ_ONLY"],
    ["owner without id", { owner: { ...owner, ownerId: "" } }, "error", "MANUSCRIPT_INVALID_OWNER_IDENTITY"],
  ])("refuses %s without touching the backend", async (_name, extra, status, code) => {
    const { backend, runtime, input } = setup();
    const result = await runtime.activateSaveAsTarget(input(extra));
    expect(result).toMatchObject({ status, error: { code } });
    expect(backend.calls).toEqual([]);
    expect(runtime.listSessions()).toEqual([]);
  });

  it("makes the accepted snapshot the baseline of a new writable independent session without reading the disk", async () => {
    const { backend, runtime, input } = setup();
    const result = await runtime.activateSaveAsTarget(input());
    expect(result.status).toBe("success");
    expect(backend.calls).not.toContain("read_explicit_manuscript_file");
    expect(backend.liveReferences()).toBe(1);
    const { handle, session, binding } = result.data!;
    expect(session).toMatchObject({ windowRole: "independent", accessMode: "writable", loadStatus: "ready", dirty: false, draftRawText: "copied\n", baseline: accepted, targetSnapshot: { physicalRevision: accepted.revision } });
    expect(binding).toEqual({ receiptId: "rc-1", operationId: "op-1", processGeneration: "pg-1", owner, candidateFileRefId: "ref-copy", runtimeHandle: handle, runtimeConsumerId: "independent-editor", runtimeGeneration: session.sessionGeneration });
    expect(runtime.readSaveAsCandidateBinding("rc-1")).toEqual(binding);
    // Activating the same again is a replay: same handle, no second admission.
    const again = await runtime.activateSaveAsTarget(input());
    expect(again.data?.handle).toBe(handle);
    expect(backend.liveReferences()).toBe(1);
  });

  it("joins a matching session with a new consumer and refuses one whose baseline differs", async () => {
    const { backend, runtime, input } = setup();
    await runtime.activateSaveAsTarget(input());
    const joined = await runtime.activateSaveAsTarget(input({ consumerId: "page", receiptId: "rc-2" }));
    expect(joined.status).toBe("success");
    expect(joined.data!.session.consumerCount).toBe(2);
    expect(backend.liveReferences()).toBe(2);

    const edited = setup();
    const first = await edited.runtime.activateSaveAsTarget(edited.input());
    edited.runtime.updateDraft(first.data!.handle, "typed");
    await edited.runtime.save(first.data!.handle);
    const refused = await edited.runtime.activateSaveAsTarget(edited.input({ consumerId: "page", receiptId: "rc-2" }));
    expect(refused).toMatchObject({ status: "conflict", error: { code: "MANUSCRIPT_SESSION_IDENTITY_MISMATCH" } });
    expect(edited.backend.liveReferences()).toBe(1);
  });

  it("answers an admission refusal as a retryable conflict and leaves nothing behind", async () => {
    const { backend, runtime, input } = setup();
    backend.overrides.set("manuscript_writable_admit", () => ({ kind: "rejected", rejection: "MANUSCRIPT_ADMISSION_TARGET_CONFLICT" }));
    expect(await runtime.activateSaveAsTarget(input())).toMatchObject({ status: "conflict", error: { code: "MANUSCRIPT_ADMISSION_CONFLICT", retryable: true } });
    expect(runtime.listSessions()).toEqual([]);
  });

  it("binds a receipt to one presentation: re-binding needs the current binding, a closed receipt any expected one", async () => {
    const { backend, runtime, input } = setup();
    const first = (await runtime.activateSaveAsTarget(input())).data!;
    // Another consumer may not take the receipt blindly; the handle made for it goes again.
    expect(await runtime.activateSaveAsTarget(input({ consumerId: "recovery" }))).toMatchObject({ status: "conflict", error: { code: "MANUSCRIPT_SESSION_IDENTITY_MISMATCH" } });
    expect(runtime.listSessionConsumers(first.handle)).toEqual(["independent-editor"]);
    expect(backend.liveReferences()).toBe(1);
    const moved = await runtime.activateSaveAsTarget(input({ consumerId: "recovery", expectedCandidateBinding: first.binding }));
    expect(moved.status).toBe("success");
    expect(runtime.readSaveAsCandidateBinding("rc-1")).toMatchObject({ runtimeConsumerId: "recovery", runtimeHandle: moved.data!.handle });

    // Closing the presenting handle closes the receipt; binding again then needs an expected binding.
    expect((await runtime.close(moved.data!.handle)).status).toBe("success");
    expect(runtime.readSaveAsCandidateBinding("rc-1")).toBeUndefined();
    expect((await runtime.activateSaveAsTarget(input({ consumerId: "later" }))).status).toBe("conflict");
    expect(runtime.listSessionConsumers(first.handle)).toEqual(["independent-editor"]);
    expect((await runtime.activateSaveAsTarget(input({ consumerId: "later", expectedCandidateBinding: moved.data!.binding }))).status).toBe("success");
  });

  it("the new session made for a refused binding is removed and its admission released", async () => {
    const { backend, runtime, input } = setup();
    const first = (await runtime.activateSaveAsTarget(input())).data!;
    await runtime.close(first.handle);
    expect(backend.liveReferences()).toBe(0);
    expect(await runtime.activateSaveAsTarget(input())).toMatchObject({ status: "conflict" });
    expect(runtime.listSessions()).toEqual([]);
    expect(backend.liveReferences()).toBe(0);
  });
});

describe("closing a save-as candidate", () => {
  async function bound() {
    const f = setup();
    const data = (await f.runtime.activateSaveAsTarget(f.input())).data!;
    return { ...f, ...data };
  }

  it("answers each refusal and keeps the session", async () => {
    const f = await bound();
    expect(await f.runtime.closeSaveAsCandidate({ receiptId: "unknown" })).toEqual({ status: "already-absent" });
    expect(await f.runtime.closeSaveAsCandidate({ receiptId: "rc-1", operationId: "op-2" })).toEqual({ status: "identity-mismatch" });
    expect(await f.runtime.closeSaveAsCandidate({ receiptId: "rc-1", owner: { ...owner, channel: "other" } })).toEqual({ status: "identity-mismatch" });
    expect(await f.runtime.closeSaveAsCandidate({ receiptId: "rc-1", runtimeGeneration: f.binding.runtimeGeneration + 1 })).toEqual({ status: "generation-mismatch" });
    f.runtime.updateDraft(f.handle, "typed into the copy");
    expect(await f.runtime.closeSaveAsCandidate({ receiptId: "rc-1" })).toEqual({ status: "cleanup-blocked", errorCode: "MANUSCRIPT_DIRTY_CLOSE_BLOCKED" });
    f.runtime.updateDraft(f.handle, "copied\n");
    f.backend.holdSaves();
    f.runtime.updateDraft(f.handle, "x");
    const saving = f.runtime.save(f.handle);
    await new Promise((r) => setTimeout(r, 0));
    expect(await f.runtime.closeSaveAsCandidate({ receiptId: "rc-1" })).toEqual({ status: "retryable-failure", errorCode: "MANUSCRIPT_OPERATION_IN_PROGRESS" });
    f.backend.releaseSaves();
    await saving;
    expect(f.runtime.getSession(f.handle)).toBeDefined();
  });

  it("closes the exact binding once and reports an unconfirmed release as blocked", async () => {
    const f = await bound();
    expect(await f.runtime.closeSaveAsCandidate({ ...f.binding })).toEqual({ status: "closed", binding: f.binding });
    expect(f.runtime.getSession(f.handle)).toBeUndefined();
    expect(f.backend.liveReferences()).toBe(0);
    expect(await f.runtime.closeSaveAsCandidate({ receiptId: "rc-1" })).toEqual({ status: "already-absent" });

    const g = await bound();
    g.backend.overrides.set("manuscript_writable_release", () => ({ kind: "ok", value: { released: false } }));
    expect(await g.runtime.closeSaveAsCandidate({ receiptId: "rc-1" })).toEqual({ status: "cleanup-blocked", errorCode: "MANUSCRIPT_ADMISSION_RELEASE_UNCONFIRMED" });
    expect(g.runtime.readSaveAsCandidateBinding("rc-1")).toEqual(g.binding);
  });
});
