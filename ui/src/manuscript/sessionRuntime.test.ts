import { describe, expect, it } from "vitest";
import { fakeSessions } from "./fakeBackend";
import { resolveDurableFile } from "./manuscriptIdentity";
import type { OpenRequest } from "./sessionRuntime";

const PATH = "/data/experiments/e1/record.md";
const file = resolveDurableFile({ fileRefId: "ref-1", absolutePath: PATH, pathIdentity: PATH, fileName: "record.md", locationMode: "managed", resourceKind: "file", fileRole: "manuscript" });
const request = (consumerId: string, extra: Partial<OpenRequest> = {}): OpenRequest => ({
  owner: { ownerType: "experiment", ownerId: "e1", channel: "primary" }, target: { file, expectedCurrentFileRefId: "ref-1", bindingRevision: "b1" },
  accessMode: "writable", windowRole: "current", consumerId, ...extra,
});

function setup(content = "hello\n") {
  const { backend, table, sessions } = fakeSessions(content, PATH);
  return { backend, table, runtime: sessions };
}

async function openOne(content?: string) {
  const f = setup(content);
  const opened = await f.runtime.open(request("editor"));
  return { ...f, handle: opened.data!.handle };
}

describe("session runtime", () => {
  it("shares one session and one admission between two consumers and closes them in turn", async () => {
    const { backend, table, runtime } = setup();
    const a = await runtime.open(request("page"));
    const b = await runtime.open(request("editor"));
    expect(a.status).toBe("success");
    expect(runtime.listSessions()).toHaveLength(1);
    expect(runtime.getSession(b.data!.handle)?.consumerCount).toBe(2);
    expect(backend.calls.filter((c) => c === "manuscript_writable_admit")).toHaveLength(1);
    expect(backend.liveReferences()).toBe(2);
    expect(table.listSessions()[0]).toMatchObject({ consumerCount: 2, loadStatus: "ready", dirty: false });
    expect((await runtime.open(request("page"))).data!.handle).toBe(a.data!.handle);

    expect((await runtime.close(a.data!.handle)).data?.cleanup).toEqual({ consumerCleanupState: "released", sessionCleanupState: "retained-by-other-consumer", admissionCleanupState: "legitimately-retained" });
    expect((await runtime.close(b.data!.handle)).data?.cleanup).toEqual({ consumerCleanupState: "released", sessionCleanupState: "released", admissionCleanupState: "released" });
    expect(backend.liveReferences()).toBe(0);
    expect(table.listSessions()).toEqual([]);
    expect((await runtime.save(a.data!.handle)).error?.code).toBe("MANUSCRIPT_STALE_SESSION_HANDLE");
  });

  it("refuses a second open whose binding differs, and a failed read leaves nothing behind", async () => {
    const { backend, runtime } = setup();
    await runtime.open(request("page"));
    expect((await runtime.open(request("other", { target: { file, expectedCurrentFileRefId: "ref-1", bindingRevision: "b2" } }))).error?.code).toBe("MANUSCRIPT_SESSION_IDENTITY_MISMATCH");
    const missing = setup();
    missing.backend.files.clear();
    const result = await missing.runtime.open(request("page"));
    expect(result).toMatchObject({ status: "error", error: { code: "MANUSCRIPT_FILE_NOT_FOUND" } });
    expect(missing.runtime.listSessions()).toEqual([]);
    expect(missing.backend.liveReferences()).toBe(0);
    expect(backend.liveReferences()).toBe(1);
  });

  it("keeps an edit made during a save and stays dirty against the new baseline", async () => {
    const { backend, runtime, handle } = await openOne();
    runtime.updateDraft(handle, "first");
    backend.holdSaves();
    const saving = runtime.save(handle);
    await new Promise((r) => setTimeout(r, 0));
    expect(runtime.updateDraft(handle, "first and more")).toBe(true);
    backend.releaseSaves();
    expect((await saving).status).toBe("success");
    expect(backend.files.get(PATH)!.content).toBe("first");
    expect(runtime.getSession(handle)).toMatchObject({ draftRawText: "first and more", dirty: true, saveStatus: "saved" });
    expect((await runtime.save(handle)).status).toBe("success");
    expect(backend.files.get(PATH)!.content).toBe("first and more");
  });

  it("answers copies a reader cannot change the session through", async () => {
    const { runtime, handle } = await openOne("base");
    runtime.updateDraft(handle, "edited");
    const copy = runtime.getSession(handle)!;
    copy.baseline!.rawText = "changed";
    copy.owner.ownerId = "other";
    copy.targetSnapshot.readOnly = true;
    copy.draftRawText = "changed";
    expect(runtime.getSession(handle)).toMatchObject({ draftRawText: "edited", baseline: { rawText: "base" }, dirty: true });
    expect(runtime.getSession(handle)!.owner.ownerId).not.toBe("other");
    expect(runtime.getSession(handle)!.targetSnapshot.readOnly).not.toBe(true);
  });

  it("refuses a draft over 1 MiB on disk without asking the backend and keeps it", async () => {
    const { backend, runtime, handle } = await openOne("\uFEFFsmall");
    const draft = "a".repeat(1_048_574);
    runtime.updateDraft(handle, draft);
    const calls = backend.calls.length;
    expect((await runtime.save(handle)).error?.code).toBe("MANUSCRIPT_FILE_TOO_LARGE");
    expect(backend.calls.length).toBe(calls);
    expect(runtime.getSession(handle)).toMatchObject({ draftRawText: draft, dirty: true, saveStatus: "idle" });
  });

  it("answers one operation at a time", async () => {
    const { backend, runtime, handle } = await openOne();
    runtime.updateDraft(handle, "x");
    backend.holdSaves();
    const first = runtime.save(handle);
    await new Promise((r) => setTimeout(r, 0));
    expect((await runtime.save(handle)).error?.code).toBe("MANUSCRIPT_OPERATION_IN_PROGRESS");
    expect((await runtime.close(handle, "discard")).status).toBe("conflict");
    backend.releaseSaves();
    expect((await first).status).toBe("success");
  });

  it("answers a file another program replaced as a changed target, keeps disk and draft, and saves again after a reload", async () => {
    const { backend, runtime, handle } = await openOne("v1");
    runtime.updateDraft(handle, "mine");
    backend.put(PATH, "theirs", true);
    const refused = await runtime.save(handle);
    expect(refused).toMatchObject({ status: "conflict", error: { code: "MANUSCRIPT_TARGET_CHANGED" } });
    expect(backend.files.get(PATH)!.content).toBe("theirs");
    expect(runtime.getSession(handle)).toMatchObject({ draftRawText: "mine", dirty: true, stale: true });
    expect((await runtime.reload(handle)).error?.code).toBe("MANUSCRIPT_DIRTY_DECISION_REQUIRED");
    expect((await runtime.reload(handle, "discard")).status).toBe("success");
    expect(runtime.getSession(handle)).toMatchObject({ draftRawText: "theirs", dirty: false, stale: false });
    runtime.updateDraft(handle, "theirs and mine");
    expect((await runtime.save(handle)).status).toBe("success");
    expect(backend.files.get(PATH)!.content).toBe("theirs and mine");
  });

  it("reports a reload that could not read the file as a load error, keeping the draft, until a reload succeeds", async () => {
    const { backend, runtime, handle } = await openOne("v1");
    runtime.updateDraft(handle, "mine");
    const content = backend.files.get(PATH)!;
    backend.files.delete(PATH);
    expect((await runtime.reload(handle, "discard")).status).not.toBe("success");
    expect(runtime.getSession(handle)).toMatchObject({ loadStatus: "error", draftRawText: "mine" });
    backend.files.set(PATH, content);
    expect((await runtime.reload(handle, "discard")).status).toBe("success");
    expect(runtime.getSession(handle)).toMatchObject({ loadStatus: "ready", draftRawText: "v1" });
  });

  it("asks for a decision before closing a dirty draft and honours each one", async () => {
    const { backend, runtime, handle } = await openOne("base");
    runtime.updateDraft(handle, "edited");
    expect((await runtime.close(handle)).error?.code).toBe("MANUSCRIPT_DIRTY_DECISION_REQUIRED");
    expect((await runtime.close(handle, "cancel")).status).toBe("canceled");
    expect(runtime.getSession(handle)?.draftRawText).toBe("edited");
    expect((await runtime.close(handle, "save")).status).toBe("success");
    expect(backend.files.get(PATH)!.content).toBe("edited");

    const other = await openOne("base");
    other.runtime.updateDraft(other.handle, "dropped");
    expect((await other.runtime.close(other.handle, "discard")).status).toBe("success");
    expect(other.backend.files.get(PATH)!.content).toBe("base");
  });

  it("turns read-only through the lifecycle table, releasing the admission and refusing edits and saves", async () => {
    const { backend, table, runtime, handle } = await openOne();
    await runtime.open(request("page"));
    await table.transitionToReadOnlySessions(() => true, "RUN_DELETED");
    await new Promise((r) => setTimeout(r, 0));
    expect(backend.liveReferences()).toBe(0);
    expect(runtime.getSession(handle)).toMatchObject({ accessMode: "read-only", stale: true, error: { code: "MANUSCRIPT_SESSION_READ_ONLY", causeCode: "RUN_DELETED" } });
    expect(runtime.updateDraft(handle, "no")).toBe(false);
    expect((await runtime.save(handle)).error?.code).toBe("MANUSCRIPT_SESSION_READ_ONLY");
  });

  it("drops the result of a canceled operation and releases admissions closed through the table", async () => {
    const { backend, table, runtime, handle } = await openOne();
    runtime.updateDraft(handle, "x");
    backend.holdSaves();
    const saving = runtime.save(handle);
    await new Promise((r) => setTimeout(r, 0));
    expect(runtime.cancel(handle)).toBe(true);
    backend.releaseSaves();
    expect((await saving).status).toBe("stale");
    runtime.updateDraft(handle, backend.files.get(PATH)!.content);
    const baseline = runtime.getSession(handle)!.baseline!.rawText;
    runtime.updateDraft(handle, baseline);
    expect(await table.closeCleanSessions(() => true)).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(backend.liveReferences()).toBe(0);
    expect(runtime.listSessions()).toEqual([]);
  });

  it("freezes a save-as source and accepts it only while the session still is that source", async () => {
    const { table, runtime, handle } = await openOne("hello\n");
    runtime.updateDraft(handle, "hello\nmore\n");
    const frozen = runtime.readSaveAsSourceSnapshot(handle)!;
    expect(frozen).toMatchObject({
      owner: { ownerType: "experiment", ownerId: "e1", channel: "primary" }, windowRole: "current", sourceRuntimeHandle: handle, sourceFileRefId: "ref-1",
      sourcePathIdentityKey: PATH, rawText: "hello\nmore\n", frozenDirty: true, encoding: "utf-8", newline: "lf", fileKind: "durable", accessMode: "writable", stale: false,
    });
    expect(frozen.frozenBaselineRevision).toBeTruthy();
    expect(runtime.validateSaveAsSourceIdentity(frozen)).toBe(true);
    runtime.updateDraft(handle, "hello\nmore\nagain\n");
    expect(runtime.validateSaveAsSourceIdentity(frozen)).toBe(false);
    const again = runtime.readSaveAsSourceSnapshot(handle)!;
    expect(runtime.validateSaveAsSourceIdentity(again)).toBe(true);
    await table.transitionToReadOnlySessions(() => true, "RUN_DELETED");
    await new Promise((r) => setTimeout(r, 0));
    expect(runtime.validateSaveAsSourceIdentity(runtime.readSaveAsSourceSnapshot(handle)!)).toBe(false);
    expect(runtime.readSaveAsSourceSnapshot("manuscript-session-handle:unknown")).toBeUndefined();
  });
});
