import { describe, expect, it } from "vitest";
import { fnv1a64Hex, utf8Bytes } from "../data/hashes";
import { byteDigest } from "./byteDigest";
import { FAKE_PATH, openFakeSession } from "./fakeBackend";
import { encodeBaselineBytes, projectRawSessionDraft, RawDraftProjectionRuntime, RAW_SEGMENT_ID } from "./rawDraftProjection";
import { presentSaveOutcome } from "./saveOutcome";

const PATH = FAKE_PATH;
const descriptor = { ownerType: "experiment", channel: "primary" };

async function setup(content = "\uFEFFbase\r\n") {
  const { backend, sessions, handle } = await openFakeSession(content);
  const projections = new RawDraftProjectionRuntime(sessions);
  const attached = projections.attach(handle, descriptor);
  if (!attached.ok) throw new Error(attached.code);
  const edit = (nextText: string, extra = {}) =>
    projections.applyNextText({ runtimeHandle: handle, expectedProjectionGeneration: projections.read(handle)!.projectionGeneration, targetId: RAW_SEGMENT_ID, nextText, ...extra });
  return { backend, sessions, projections, handle, state: attached.state, edit };
}

describe("byte digest", () => {
  it.each([
    ["", "cbf29ce484222325"],
    ["abc", "e71fa2190541574b"],
    ["a", "af63dc4c8601ec8c"],
    ["foobar", "85944171f73967e8"],
  ])("hashes %j like the 64-bit reference", (text, hex) => {
    expect(fnv1a64Hex(utf8Bytes(text))).toBe(hex);
  });

  it("agrees with a BigInt reference over every byte value", () => {
    const bytes = Uint8Array.from({ length: 512 }, (_, i) => (i * 37) & 0xff);
    let hash = 0xcbf29ce484222325n;
    for (const byte of bytes) hash = ((hash ^ BigInt(byte)) * 0x100000001b3n) & 0xffffffffffffffffn;
    expect(byteDigest(bytes)).toBe(`fnv1a64:${hash.toString(16).padStart(16, "0")}`);
  });
});

describe("raw draft projection", () => {
  const baseline = { rawText: "x", revision: "r", physicalIdentity: "p", encoding: "utf-8" as const, newline: "none" as const, byteLength: 1 };
  const input = { ownerType: "experiment", ownerId: "e1", channel: "primary", fileRefId: "ref-1", sessionKey: "k", sessionGeneration: 1, projectionGeneration: 1, descriptorLookupIdentity: descriptor };

  it("fails closed on bytes that are not UTF-8 or not the baseline", () => {
    const invalid = projectRawSessionDraft({ ...input, rawBytes: Uint8Array.of(0xc3, 0x28), baseline: { ...baseline, rawText: "\uFFFD(" } });
    expect(invalid).toMatchObject({ classification: "NON_PROJECTABLE_FAIL_CLOSED", diagnostics: ["BASELINE_PHYSICAL_BYTES_MISMATCH"] });
    const bad = Uint8Array.of(0xef, 0xbb, 0xbf, 0xff);
    expect(projectRawSessionDraft({ ...input, rawBytes: bad, baseline }).classification).toBe("NON_PROJECTABLE_FAIL_CLOSED");
  });

  it("projects a file with a byte-order mark as one region after the mark and counts marker-like comments", () => {
    const text = "a <!-- vorlix: one --> b <!-- plain --> <!--vorlix:two-->";
    const projection = projectRawSessionDraft({ ...input, rawBytes: encodeBaselineBytes({ rawText: text, encoding: "utf-8-bom" }), baseline: { ...baseline, rawText: text, encoding: "utf-8-bom" } });
    expect(projection).toMatchObject({ classification: "PROJECTABLE", hasUtf8Bom: true, decodedRawMarkdown: text, userOwnedMarkerLikeTextRenderedCount: 2 });
    if (projection.classification === "PROJECTABLE") expect(projection.sourceSegments[0]!.sourceRange).toEqual({ startByte: 3, endByte: utf8Bytes(text).length + 3 });
  });
});

describe("projection runtime", () => {
  it("records one event per real change and refuses compositions and broken text", async () => {
    const { edit, projections, handle } = await setup();
    expect(edit("one")).toMatchObject({ accepted: true, dirty: true });
    expect(edit("one").accepted).toBe(true);
    expect(projections.read(handle)!.regionDrafts[0]!.lineage).toHaveLength(1);
    expect(edit("two", { compositionActive: true })).toMatchObject({ accepted: false, reason: "RAW_DRAFT_TEXT_INVALID" });
    for (const broken of ["bad \uD83D", "\uDE00 low first", "reversed \uDE00\uD83D", "\uD83D\uD83D\uDE00"]) {
      expect(edit(broken)).toMatchObject({ accepted: false, reason: "RAW_DRAFT_TEXT_INVALID" });
    }
    expect(projections.read(handle)!.regionDrafts[0]!.currentText).toBe("one");
    expect(edit("pair \uD83D\uDE00 kept").accepted).toBe(true);
  });

  it("logs each edit as the whole next draft, also across a change made outside the projection", async () => {
    const { sessions, edit, projections, handle } = await setup();
    const drafts = ["base\r\nX", "段落\r\nX", "段落\r\n", "outside 段落\r\n", "outside 段落\r\nmore\n"];
    edit(drafts[0]!);
    edit(drafts[1]!, { inputType: "insertFromPaste" });
    edit(drafts[2]!, { inputType: "deleteContentBackward" });
    sessions.updateDraft(handle, "outside 段落\r\n");
    edit(drafts[4]!);
    const lineage = projections.read(handle)!.regionDrafts[0]!.lineage;
    expect(lineage.map((event) => event.replacementText)).toEqual([drafts[0], drafts[1], drafts[2], drafts[4]]);
    expect(lineage[3]).toEqual({
      eventId: "raw-draft-edit:4", operationOrder: 4, targetId: RAW_SEGMENT_ID, inputType: "insertText",
      draftLocalRangeBefore: { startUtf16: 0, endUtf16: drafts[3]!.length }, replacementText: drafts[4], resultingDraftUtf16Length: drafts[4]!.length,
    });
    expect(JSON.parse(JSON.stringify(lineage[1]))).toMatchObject({ inputType: "insertFromPaste", draftLocalRangeBefore: { startUtf16: 0, endUtf16: drafts[0]!.length }, replacementText: drafts[1] });
  });

  it("saves keeping the mark and CRLF, starts a new generation and refuses edits against the old one", async () => {
    const { backend, edit, projections, handle, state } = await setup();
    edit("base\r\nmore\r\n");
    const saved = await projections.save({ runtimeHandle: handle, expectedProjectionGeneration: state.projectionGeneration });
    expect(saved).toMatchObject({ status: "SUCCESS_CHANGED", gatewaySaveInvocationCount: 1, physicalReplaceCount: 1, durableReadbackConfirmed: true });
    expect(backend.files.get(PATH)!.content).toBe("\uFEFFbase\r\nmore\r\n");
    expect(saved.projectionState!.projectionGeneration).toBeGreaterThan(state.projectionGeneration);
    const late = projections.applyNextText({ runtimeHandle: handle, expectedProjectionGeneration: state.projectionGeneration, targetId: RAW_SEGMENT_ID, nextText: "late" });
    expect(late).toMatchObject({ accepted: false, reason: "STALE_PROJECTION_GENERATION" });
    const again = await projections.save({ runtimeHandle: handle, expectedProjectionGeneration: saved.projectionState!.projectionGeneration });
    expect(again).toMatchObject({ status: "SUCCESS_NO_OP", physicalReplaceCount: 0 });
  });

  it("answers a switched current manuscript as a stale draft without a gateway call", async () => {
    const { backend, edit, projections, handle, state } = await setup();
    edit("mine");
    const result = await projections.save({ runtimeHandle: handle, expectedProjectionGeneration: state.projectionGeneration, revalidate: () => ({ status: "current-changed", causeCode: "EXPERIMENT_CURRENT_RAW_CURRENT_CHANGED" }) });
    expect(result).toMatchObject({ status: "STALE_DRAFT", gatewaySaveInvocationCount: 0, projectionState: { status: "STALE_DRAFT", saveDisabled: true, dirty: true } });
    expect(backend.calls).not.toContain("save_explicit_manuscript_file_atomic");
    expect(projections.presentSaveResult(result).userMessageKey).toBe("ordinary.save.stale");
    expect(edit("more")).toMatchObject({ accepted: false, reason: "RAW_DRAFT_NOT_WRITABLE" });
  });

  it("never lets a write that may have happened be saved again blindly", async () => {
    const { backend, edit, projections, handle, state } = await setup();
    edit("mine");
    backend.overrides.set("save_explicit_manuscript_file_atomic", () => ({ kind: "rejected", rejection: "lost" }));
    const result = await projections.save({ runtimeHandle: handle, expectedProjectionGeneration: state.projectionGeneration });
    expect(result).toMatchObject({ status: "SAVE_COMMITTED_READBACK_UNCONFIRMED", physicalReplaceCount: "UNKNOWN", error: { writeApplied: "unknown", recoveryRequired: true } });
    const retry = await projections.save({ runtimeHandle: handle, expectedProjectionGeneration: state.projectionGeneration });
    expect(retry.error?.code).toBe("MANUSCRIPT_SEGMENT_PROJECTION_SAVE_DISABLED");
    const reloaded = await projections.reload({ runtimeHandle: handle, decision: "discard" });
    expect(reloaded.projectionState).toMatchObject({ status: "ACTIVE", saveDisabled: false });
  });

  it("builds a draft snapshot with digests of the draft", async () => {
    const { edit, projections, handle } = await setup();
    edit("abc");
    const built = await projections.buildDraftSnapshot({ runtimeHandle: handle, expectedProjectionGeneration: projections.read(handle)!.projectionGeneration });
    expect(built).toMatchObject({ ok: true, snapshot: { mergedRawText: "abc", snapshotByteLength: 3, effectivePatchCount: 1, encoding: "utf-8-bom", newline: "crlf",
      snapshotSha256: "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" } });
  });
});

describe("save outcome presentation", () => {
  it.each([
    [{ status: "success" }, "SUCCESS_CHANGED", "ordinary.save.changed", "none"],
    [{ status: "no-op" }, "SUCCESS_NO_OP", "ordinary.save.noOp", "none"],
    [{ status: "error", error: { code: "MANUSCRIPT_TARGET_CHANGED" } }, "FAILURE_EXPECTED", "ordinary.save.stale", "reload"],
    [{ status: "conflict", error: { code: "SOMETHING" } }, "FAILURE_EXPECTED", "ordinary.save.stale", "reload"],
    [{ status: "error", error: { code: "MANUSCRIPT_SESSION_READ_ONLY" } }, "FAILURE_EXPECTED", "ordinary.save.readOnly", "none"],
    [{ status: "error", error: { code: "MANUSCRIPT_STALE_SESSION_HANDLE" } }, "FAILURE_EXPECTED", "ordinary.save.unavailable", "reopen"],
    [{ status: "conflict", error: { code: "MANUSCRIPT_OPERATION_IN_PROGRESS" } }, "FAILURE_EXPECTED", "ordinary.save.activeOperation", "wait"],
    [{ status: "error", error: { code: "MANUSCRIPT_INTERNAL_FAILURE" } }, "FAILURE_UNEXPECTED", "ordinary.save.failed", "retry"],
    [{ status: "write-applied-readback-failed", error: { code: "MANUSCRIPT_READBACK_FAILED" } }, "FAILURE_EXPECTED", "ordinary.save.failed", "retry"],
  ])("presents %j", (result, terminalClass, key, next) => {
    const presented = presentSaveOutcome(result, { ownerType: "experiment" });
    expect([presented.terminal.terminalClass, presented.userMessageKey, presented.nextAction]).toEqual([terminalClass, key, next]);
    expect(presented.primaryFeedbackOwner).toBe(terminalClass.startsWith("SUCCESS") ? "none" : "shared-editor-operation-controller");
  });
});
