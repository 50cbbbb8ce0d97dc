import { afterEach, describe, expect, it, vi } from "vitest";
import { sha256Hex, utf8Bytes } from "../../data/hashes";
import type { ManuscriptSessionRuntime } from "../../manuscript/sessionRuntime";
import { draftOf } from "../../manuscript/workspace/saveAsEntry";
import { freezeSession } from "./windowSaveAs";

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
