import { afterEach, describe, expect, it, vi } from "vitest";
import { sha256Hex, utf8Bytes } from "../../data/hashes";
import { fakeFile, fakeSessions } from "../../manuscript/fakeBackend";
import { resolveDurableFile } from "../../manuscript/manuscriptIdentity";
import type { ManuscriptSessionRuntime } from "../../manuscript/sessionRuntime";
import { draftOf } from "../../manuscript/workspace/saveAsEntry";
import { SaveAsDriver } from "../../services/saveAs/driver";
import { FakeSaveAsBackend } from "../../services/saveAs/fakeSaveAsBackend";
import { createSaveAsPort, freezeSession, sessionCandidateRuntime } from "./windowSaveAs";

const SAVED = "saved text 已保存\n";
const sessions = {
  readSaveAsSourceSnapshot: () => ({
    sourceSessionKey: "k", sourceSessionGeneration: 1, frozenDraftRevision: 2, fileKind: "durable", stale: false, recoveryRequired: false, rawText: SAVED,
    encoding: "utf-8", newline: "lf", sourceFileRefId: "ref", sourcePathIdentityKey: "/d/a.md", sourceRevision: "r",
  }),
  getSession: () => ({ file: { absolutePath: "/d/a.md" } }),
} as unknown as ManuscriptSessionRuntime;

describe("freezing an editor's text for a save-as", () => {
  afterEach(() => vi.restoreAllMocks());
  const draft = "段落 paragraph\n".repeat(50);

  it("takes the draft's digest from the editor's snapshot instead of hashing the text again", async () => {
    const snapshot = { mergedRawText: draft, snapshotSha256: await sha256Hex(draft), snapshotByteLength: utf8Bytes(draft).length };
    const digest = vi.spyOn(globalThis.crypto.subtle, "digest");
    const { draft: text, draftDigest } = draftOf(snapshot);
    const frozen = await freezeSession(sessions, "h", text, draftDigest);
    expect(frozen).toMatchObject({ rawText: draft, snapshotSha256: snapshot.snapshotSha256, snapshotByteLength: snapshot.snapshotByteLength, sourcePath: "/d/a.md" });
    expect(digest).not.toHaveBeenCalled();
  });

  it.each([
    ["a draft whose snapshot has no digest", { mergedRawText: draft }, draft],
    ["no draft (the session's own text)", undefined, SAVED],
  ])("hashes %s itself", async (_label, snapshot, expected) => {
    const { draft: text, draftDigest } = draftOf(snapshot);
    expect(await freezeSession(sessions, "h", text, draftDigest)).toMatchObject({ rawText: expected, snapshotSha256: await sha256Hex(expected), snapshotByteLength: utf8Bytes(expected).length });
  });
});

const OWNER = { ownerType: "experiment", ownerId: "e1", channel: "primary" };
type During = (w: { sessions: ManuscriptSessionRuntime; handle: string; live: Set<string> }) => void | Promise<unknown>;

/** Saves a copy to /data/e1/copy.md over a real session runtime; `ownerFolder` is the owner's workspace folder. */
async function copyWith(role: "current" | "independent", during: During = () => undefined, ownerFolder: () => Promise<string | undefined> = async () => "/data/e1") {
  const { sessions } = fakeSessions("source text\n");
  const opened = await sessions.open({ owner: OWNER, target: { file: fakeFile }, accessMode: "writable", windowRole: role, consumerId: "editor" });
  const handle = opened.data!.handle;
  const live = new Set(["ref-1"]);
  const backend = new FakeSaveAsBackend();
  // What changes while the copy is being written (after the picker and its identity check).
  const send = backend.send.bind(backend);
  backend.send = async (command, payload) => {
    if (command === "atomic_commit_save_as_d2") await during({ sessions, handle, live });
    return send(command, payload);
  };
  const copyOf = (fileRefId: string) => resolveDurableFile({
    fileRefId, absolutePath: "/data/e1/copy.md", pathIdentity: "/data/e1/copy.md", fileName: "copy.md", locationMode: "managed", resourceKind: "file", fileRole: "manuscript",
  });
  const gateway = { read: async () => ({ status: "success", data: { snapshot: { rawText: String(backend.files.get("/data/e1/copy.md")), revision: "r-copy", physicalIdentity: "i-copy", encoding: "utf-8", byteLength: 12, newline: "lf", dominantNewline: "lf" } } }) };
  const driver = new SaveAsDriver(backend, sessionCandidateRuntime(sessions, { fileOf: async (id: string) => copyOf(id), gateway: gateway as never }));
  const pick = async () => ({ status: "SELECTED" as const, path: "/data/e1/copy.md", fileName: "copy.md", requestToken: "t", rawNativeSelectedPath: "", normalizedSelectedPath: "" });
  const port = createSaveAsPort(driver, sessions, pick, async (id) => live.has(id), ownerFolder);
  const dispositions: string[] = [];
  const answer = await port.saveSession({
    owner: OWNER, role, handle, pickerTitle: "另存为", fallbackFileName: "e.md", ownerWritable: () => true,
    present: (_copy, _name, disposition) => (dispositions.push(disposition), true),
  });
  return { answer, dispositions, backend, sessions, handle };
}

// The page side of a copy's finalization over a real session runtime: the source is read again when
// the copy is finalized, and an independent source that changed since its freeze keeps its place.
describe("finalizing a copy against its source session", () => {
  it.each<[string, "current" | "independent", During, string | undefined]>([
    ["an untouched independent source gives way to its copy", "independent", () => undefined, "release"],
    ["an independent source typed into meanwhile keeps its place", "independent", ({ sessions, handle }) => void sessions.updateDraft(handle, "typed meanwhile\n"), "retain"],
    ["a current source is never retained", "current", ({ sessions, handle }) => void sessions.updateDraft(handle, "typed meanwhile\n"), "release"],
  ])("%s", async (_name, role, during, disposition) => {
    const { answer, dispositions } = await copyWith(role, during);
    expect(answer).toMatchObject({ status: "success", installed: true });
    expect(dispositions).toEqual([disposition]);
  });

  it.each<[string, During]>([
    ["the source session was closed", ({ sessions, handle }) => sessions.close(handle, "discard")],
    ["the source's file reference was deleted", ({ live }) => void live.delete("ref-1")],
    ["the source session was closed and its file opened again", async ({ sessions, handle }) => {
      await sessions.close(handle, "discard");
      await sessions.open({ owner: OWNER, target: { file: fakeFile }, accessMode: "writable", windowRole: "independent", consumerId: "editor" });
    }],
  ])("installs nothing when %s, and the copy's write stays known", async (_name, during) => {
    const { answer, dispositions, backend } = await copyWith("independent", during);
    expect(answer).toMatchObject({ status: "failed", failure: { code: "SAVE_AS_FINALIZATION_STALE", writeApplied: true } });
    expect(dispositions).toEqual([]);
    expect(backend.files.get("/data/e1/copy.md")).toBe("source text\n");
  });
});

// The copy's file reference is registered with the operation's location: inside the owner's own
// folder it is one of the owner's managed manuscripts, whose saves ask nothing.
describe("where an owner's copy lies", () => {
  it.each<[string, string, () => Promise<string | undefined>]>([
    ["inside the owner's workspace folder", "managed", async () => "/data/e1"],
    ["in another folder", "external", async () => "/data/e2"],
    ["of an owner without a workspace folder", "external", async () => undefined],
  ])("a copy %s is %s", async (_name, mode, ownerFolder) => {
    const { answer, backend } = await copyWith("independent", undefined, ownerFolder);
    expect(answer).toMatchObject({ status: "success" });
    expect([...backend.ops.values()].map((op) => op.targetLocationMode)).toEqual([mode]);
  });

  it("refuses before writing when the owner's folder cannot be read", async () => {
    const { answer, backend } = await copyWith("independent", undefined, async () => { throw new Error("binding unreadable"); });
    expect(answer).toMatchObject({ status: "failed", failure: { code: "SAVE_AS_TARGET_CANDIDATE_INVALID", writeApplied: false } });
    expect(backend.ops.size).toBe(0);
    expect(backend.files.size).toBe(0);
  });
});
