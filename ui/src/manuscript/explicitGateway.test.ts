import { describe, expect, it } from "vitest";
import { ExplicitFileGateway, mapNativeError, newlineProfile, type BaselineSnapshot } from "./explicitGateway";
import { FakeBackend } from "./fakeBackend";
import { lastPathComponent, resolveDurableFile, resolveEphemeralFile } from "./manuscriptIdentity";

const PATH = "/home/ann/notes/实验.md";
const file = resolveDurableFile({ fileRefId: "ref-1", absolutePath: PATH, pathIdentity: PATH, fileName: "实验.md", locationMode: "external", resourceKind: "file", fileRole: "manuscript" });

async function opened(content: string) {
  const backend = new FakeBackend();
  backend.put(PATH, content);
  const gateway = new ExplicitFileGateway(backend);
  const read = await gateway.read({ file });
  return { backend, gateway, baseline: read.data!.snapshot, read };
}

describe("explicit gateway", () => {
  it("takes the byte-order mark off on read and puts it back on save, keeping CRLF", async () => {
    const { backend, gateway, baseline } = await opened("\uFEFFa\r\nb\r\n");
    expect(baseline).toMatchObject({ rawText: "a\r\nb\r\n", encoding: "utf-8-bom", newline: "crlf", dominantNewline: "crlf" });
    const saved = await gateway.save({ file, baseline, draftRawText: "a\r\nb\r\nc\r\n" });
    expect(saved.status).toBe("success");
    expect(backend.files.get(PATH)!.content).toBe("\uFEFFa\r\nb\r\nc\r\n");
    const unchanged = await gateway.save({ file, baseline: saved.data!.snapshot, draftRawText: "a\r\nb\r\nc\r\n" });
    expect(unchanged.status).toBe("no-op");
  });

  it.each([
    ["no break", "abc", { newline: "none" }],
    ["LF only", "a\nb\n", { newline: "lf", dominantNewline: "lf" }],
    ["more CRLF", "a\r\nb\r\nc\n", { newline: "mixed", dominantNewline: "crlf" }],
    ["a tie, CRLF first", "a\r\nb\nc\r\nd\n", { newline: "mixed", dominantNewline: "crlf" }],
    ["a tie, LF first", "a\nb\r\n", { newline: "mixed", dominantNewline: "lf" }],
  ])("measures the newline profile of %s", (_label, text, expected) => {
    expect(newlineProfile(text)).toEqual(expected);
  });

  it("sends a draft of exactly 1 MiB and refuses one byte more without a call, the mark counted", async () => {
    const { backend, gateway, baseline } = await opened("x");
    const limit = "a".repeat(1_048_576);
    expect((await gateway.save({ file, baseline, draftRawText: limit })).status).toBe("success");
    const before = backend.calls.length;
    const withMark: BaselineSnapshot = { ...(await gateway.read({ file })).data!.snapshot, encoding: "utf-8-bom" };
    const callsAfterRead = backend.calls.length;
    const refused = await gateway.save({ file, baseline: withMark, draftRawText: limit.slice(3) + "b" });
    expect(refused.error?.code).toBe("MANUSCRIPT_FILE_TOO_LARGE");
    expect(backend.calls.length).toBe(callsAfterRead);
    expect(callsAfterRead).toBe(before + 1);
  });

  it.each([
    [{ errorCode: "MANUSCRIPT_FILE_NOT_FOUND" }, { code: "MANUSCRIPT_FILE_NOT_FOUND", retryable: false, recoveryRequired: false }],
    [{ errorCode: "MANUSCRIPT_ENCODING_INVALID" }, { code: "MANUSCRIPT_ENCODING_UNSUPPORTED" }],
    [{ errorCode: "MANUSCRIPT_PHYSICAL_IDENTITY_AMBIGUOUS" }, { code: "MANUSCRIPT_PATH_IDENTITY_MISMATCH" }],
    [{ errorCode: "MANUSCRIPT_PHYSICAL_REREAD_FAILED", writeApplied: true }, { code: "MANUSCRIPT_READBACK_FAILED", writeApplied: true, recoveryRequired: true }],
    [{ errorCode: "MANUSCRIPT_PHYSICAL_VERIFY_FAILED" }, { code: "MANUSCRIPT_VERIFICATION_FAILED" }],
    [{ errorCode: "MANUSCRIPT_REVISION_CONFLICT", writeApplied: false }, { code: "MANUSCRIPT_REVISION_CONFLICT", retryable: true }],
    [{ errorCode: "SOMETHING_ELSE", recoveryRequired: true }, { code: "MANUSCRIPT_FILE_UNREADABLE", retryable: true, recoveryRequired: true, causeCode: "SOMETHING_ELSE" }],
  ])("maps the native error %j", (reply, expected) => {
    expect(mapNativeError({ status: "error", ...reply })).toMatchObject({ category: "file", ...expected });
  });

  it("answers a conflict for a stale revision and an unknown write for a rejected save", async () => {
    const { backend, gateway, baseline } = await opened("a");
    backend.put(PATH, "changed elsewhere");
    expect(await gateway.save({ file, baseline, draftRawText: "b" })).toMatchObject({ status: "conflict", error: { code: "MANUSCRIPT_REVISION_CONFLICT" } });
    expect(backend.files.get(PATH)!.content).toBe("changed elsewhere");
    backend.overrides.set("save_explicit_manuscript_file_atomic", () => ({ kind: "rejected", rejection: "boom" }));
    expect(await gateway.save({ file, baseline, draftRawText: "b" })).toMatchObject({
      status: "write-applied-readback-failed", error: { code: "MANUSCRIPT_READBACK_FAILED", writeApplied: "unknown", recoveryRequired: true, causeCode: "NATIVE_PORT_REJECTED" },
    });
  });

  it("reports a read-back that differs from the draft as an unconfirmed write", async () => {
    const { backend, gateway, baseline } = await opened("a");
    backend.overrides.set("save_explicit_manuscript_file_atomic", () => ({
      kind: "ok", value: { status: "success", content: "other", fileName: "实验.md", pathIdentity: PATH, revision: "r", writeApplied: true },
    }));
    expect(await gateway.save({ file, baseline, draftRawText: "b" })).toMatchObject({
      status: "write-applied-readback-failed", error: { code: "MANUSCRIPT_VERIFICATION_FAILED", causeCode: "READBACK_CONTENT_MISMATCH", recoveryRequired: true },
    });
  });

  it("refuses a pending-location file and a read answered for another path", async () => {
    const backend = new FakeBackend();
    const gateway = new ExplicitFileGateway(backend);
    const pending = resolveEphemeralFile({ absolutePath: PATH, locationMode: "pending" });
    expect((await gateway.read({ file: pending })).error).toMatchObject({ code: "MANUSCRIPT_LOCATION_MODE_UNCONFIRMED", category: "identity" });
    expect(backend.calls).toEqual([]);
    backend.overrides.set("read_explicit_manuscript_file", () => ({ kind: "ok", value: { status: "success", content: "x", fileName: "other.md", pathIdentity: "/other.md" } }));
    expect((await gateway.read({ file })).error?.code).toBe("MANUSCRIPT_PATH_IDENTITY_MISMATCH");
  });
});

describe("manuscript identity", () => {
  it.each([
    [{ absolutePath: "" }, "MANUSCRIPT_INVALID_FILE_IDENTITY"],
    [{ absolutePath: "notes/a.md" }, "MANUSCRIPT_PATH_NOT_ABSOLUTE"],
    [{ absolutePath: "/a/b.txt" }, "MANUSCRIPT_EXTENSION_UNSUPPORTED"],
    [{ pathIdentity: "/a/other.md" }, "MANUSCRIPT_PATH_IDENTITY_MISMATCH"],
    [{ fileName: "other.md" }, "MANUSCRIPT_PATH_IDENTITY_MISMATCH"],
    [{ locationMode: "pending" }, "MANUSCRIPT_INVALID_FILE_IDENTITY"],
  ])("refuses the durable file %j", (change, code) => {
    const input = { fileRefId: "r", absolutePath: "/a/b.md", pathIdentity: "/a/b.md", fileName: "b.md", locationMode: "managed", resourceKind: "file", fileRole: "manuscript", ...change };
    expect(() => resolveDurableFile(input)).toThrow(code);
  });

  it("accepts a file URL and an upper-case extension, and derives a stable token", () => {
    const a = resolveEphemeralFile({ absolutePath: "file:///a/B.MARKDOWN", locationMode: "external" });
    expect(a).toMatchObject({ absolutePath: "/a/B.MARKDOWN", fileName: "B.MARKDOWN" });
    expect(a.identityToken).toMatch(/^[0-9a-f]{16}$/);
    expect(resolveEphemeralFile({ absolutePath: "/a/B.MARKDOWN", locationMode: "managed" }).identityToken).not.toBe(a.identityToken);
  });

  it.each(["C:\\notes\\a.md", "C:/notes/a.md", "\\\\server\\share\\a.md", "//server/share/a.md", "file://server/share/a.md", "\\notes\\a.md"])(
    "takes only a text beginning with one slash as absolute: %s",
    (absolutePath) => {
      expect(() => resolveEphemeralFile({ absolutePath, locationMode: "external" })).toThrow("MANUSCRIPT_PATH_NOT_ABSOLUTE");
    },
  );

  it("keeps a backslash inside the file name", () => {
    const file = resolveEphemeralFile({ absolutePath: "/notes/a\\b.md", locationMode: "external" });
    expect(file).toMatchObject({ fileName: "a\\b.md", pathIdentity: "/notes/a\\b.md" });
    expect(lastPathComponent("/notes/a\\b.md")).toBe("a\\b.md");
    const durable = { fileRefId: "r", absolutePath: "/notes/a\\b.md", pathIdentity: "/notes/a\\b.md", locationMode: "external", resourceKind: "file", fileRole: "manuscript" };
    expect(resolveDurableFile({ ...durable, fileName: "a\\b.md" }).fileName).toBe("a\\b.md");
    expect(() => resolveDurableFile({ ...durable, fileName: "b.md" })).toThrow("MANUSCRIPT_PATH_IDENTITY_MISMATCH");
  });
});
