import { afterEach, describe, expect, it } from "vitest";
import type { Invoked } from "../bridge/bridge";
import {
  createSavePathSelector,
  hasMarkdownExtension,
  managedMarkdownFileClient,
  mapMarkdownReadFailure,
  mapMarkdownSaveFailure,
  markdownFileClient,
  sanitizeSuggestedFileName,
} from "./markdownFileClient";

let calls: { cmd: string; payload: Record<string, unknown> }[] = [];
function fakeShell(answer: (cmd: string, payload: Record<string, unknown>) => unknown) {
  calls = [];
  (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
    invoke: async (cmd: string, payload: Record<string, unknown>) => (calls.push({ cmd, payload }), answer(cmd, payload)),
  };
}
afterEach(() => {
  delete (window as { __MARLUNE__?: unknown }).__MARLUNE__;
});

describe("markdown file client", () => {
  it.each([
    ["MANUSCRIPT_FILE_NOT_FOUND: /a.md", "path_not_found"],
    ["MANUSCRIPT_SYMLINK_NOT_ALLOWED", "read_failed"],
    ["MANUSCRIPT_PATH_INVALID", "unknown"],
    ["MANUSCRIPT_ENCODING_INVALID: byte 3", "invalid_utf8"],
    ["something invalid_utf8 here", "invalid_utf8"],
    ["Command read_markdown_file not found", "unknown"],
  ])("maps the read failure %s to %s", (text, code) => expect(mapMarkdownReadFailure(text)).toBe(code));

  it.each([
    ["PATH_EXISTS_REQUIRES_CONFIRM", "path_exists_requires_confirm"],
    ["write_failed: disk", "write_failed"],
    ["other", "unknown"],
  ])("maps the save failure %s to %s", (text, code) => expect(mapMarkdownSaveFailure(text)).toBe(code));

  it.each([
    ['a<b>:c"d/e\\f|g?h*i\u0001', "a-b--c-d-e-f-g-h-i-.md"],
    ["Notes. . ..", "Notes.md"],
    ["   ", "vorlix-notes.md"],
    ["Draft.MARKDOWN", "Draft.MARKDOWN"],
    ["x".repeat(130), `${"x".repeat(120)}.md`],
    ["Chapter 1: Intro?", "Chapter 1- Intro-.md"],
    ["notes...", "notes.md"],
    ["chapter.MD", "chapter.MD"],
  ])("sanitises the suggested name %j", (name, expected) => expect(sanitizeSuggestedFileName(name)).toBe(expected));

  const selector = (reply: Invoked<Record<string, unknown>>, sent: Record<string, unknown>[] = []) =>
    createSavePathSelector({ isDesktopRuntime: () => true, invokeSelection: async (payload) => (sent.push(payload), reply) });
  const request = { suggestedFileName: "Plan", defaultDirectory: "file:///home/ann/Docs", requestToken: "t1" };

  it.each<[string, Invoked<Record<string, unknown>>, Record<string, unknown>]>([
    ["a selected path", { kind: "ok", value: { path: "/home/ann/Docs/Plan.md", requestToken: "t1" } }, { status: "SELECTED", path: "/home/ann/Docs/Plan.md", fileName: "Plan.md" }],
    ["a foreign token", { kind: "ok", value: { path: "/x.md", requestToken: "t2" } }, { status: "DIALOG_FAILED" }],
    ["a relative path", { kind: "ok", value: { path: "Plan.md" } }, { status: "PATH_INVALID", fileName: "Plan.md" }],
    ["a path that is too long", { kind: "ok", value: { path: `/${"a".repeat(240)}.md` } }, { status: "PATH_INVALID", fileName: `${"a".repeat(240)}.md` }],
    ["a path of another type", { kind: "ok", value: { path: "C:\\x\\notes.txt" } }, { status: "PATH_INVALID", fileName: "notes.txt" }],
    ["a busy dialog", { kind: "ok", value: { status: "BUSY", requestToken: "t1" } }, { status: "BUSY" }],
    ["a denied capability", { kind: "rejected", rejection: { code: "CAPABILITY_DENIED" } }, { status: "CAPABILITY_DENIED" }],
    ["a text rejection", { kind: "rejected", rejection: "Command select_markdown_save_path not found" }, { status: "DIALOG_FAILED" }],
  ])("answers %s", async (_label, reply, expected) => {
    const sent: Record<string, unknown>[] = [];
    expect(await selector(reply, sent)(request)).toMatchObject(expected);
    expect(sent[0]).toMatchObject({ defaultFileName: "Plan.md", defaultDirectory: "/home/ann/Docs", requestToken: "t1" });
  });

  it("refuses a blank token or folder without a call", async () => {
    const sent: Record<string, unknown>[] = [];
    expect(await selector({ kind: "ok", value: {} }, sent)({ ...request, requestToken: " " })).toEqual({ status: "PATH_INVALID", requestToken: " " });
    expect(sent).toEqual([]);
  });

  it.each([
    ["file:///C:/Notes/A.MD", true],
    ["a.Markdown", true],
    ["a.md.txt", false],
  ])("%j has a Markdown extension: %s", (text, expected) => expect(hasMarkdownExtension(text)).toBe(expected));
});

describe("markdown file client over the desktop bridge", () => {
  it("answers not_desktop without a bridge and never throws", async () => {
    expect(await markdownFileClient.readMarkdownFile("/a.md")).toEqual({ ok: false, errorCode: "not_desktop" });
    expect(await markdownFileClient.saveMarkdownFile("/a.md", "x")).toEqual({ ok: false, errorCode: "not_desktop" });
    expect(await markdownFileClient.selectMarkdownSavePath({ suggestedFileName: "a", defaultDirectory: "/d", requestToken: "t" })).toEqual({ status: "DIALOG_FAILED" });
  });

  it.each<[string, unknown, Record<string, unknown>]>([
    ["a Markdown file", "file:///home/ann/Plan.md", { ok: true, path: "/home/ann/Plan.md", fileName: "Plan.md" }],
    ["a text file", "/home/ann/Plan.txt", { ok: false, errorCode: "invalid_extension" }],
    ["nothing", null, { ok: false, errorCode: "canceled" }],
  ])("opens %s", async (_label, picked, expected) => {
    fakeShell(() => picked);
    expect(await markdownFileClient.selectMarkdownFile()).toEqual(expected);
    expect(calls[0]?.payload).toMatchObject({ title: "Select a Markdown file", multiple: false, filters: [{ name: "Markdown", extensions: ["md", "markdown"] }] });
  });

  it("reads an external file without a root and maps a rejection", async () => {
    fakeShell(() => ({ content: "# A", fileName: "A.md", sizeBytes: 3 }));
    expect(await markdownFileClient.readMarkdownFile(" file:///home/ann/A.md ")).toEqual({ ok: true, content: "# A", fileName: "A.md", sizeBytes: 3 });
    expect(calls[0]).toEqual({ cmd: "read_markdown_file", payload: { filePath: "/home/ann/A.md", locationMode: "external" } });
    fakeShell(() => Promise.reject("MANUSCRIPT_FILE_TOO_LARGE: 2000000"));
    expect(await markdownFileClient.readMarkdownFile("/home/ann/A.md")).toEqual({ ok: false, errorCode: "file_too_large" });
    expect(await markdownFileClient.readMarkdownFile("/home/ann/A.txt")).toEqual({ ok: false, errorCode: "invalid_extension" });
    expect(calls).toHaveLength(1);
  });

  it("saves with the overwrite flag and reports an existing file without confirmation", async () => {
    fakeShell((_cmd, payload) => (payload.overwriteConfirmed ? { fileName: "A.md", sizeBytes: 1, overwritten: true } : Promise.reject("PATH_EXISTS_REQUIRES_CONFIRM")));
    expect(await markdownFileClient.saveMarkdownFile("/home/ann/notes/A.md", "x")).toEqual({
      ok: false, errorCode: "path_exists_requires_confirm", path: "/home/ann/notes/A.md", fileName: "A.md",
    });
    expect(calls[0]).toEqual({ cmd: "save_markdown_file", payload: { filePath: "/home/ann/notes/A.md", content: "x", overwriteConfirmed: false } });
    expect(await markdownFileClient.saveMarkdownFile("/home/ann/notes/A.md", "x", { overwriteConfirmed: true })).toEqual({
      ok: true, fileName: "A.md", sizeBytes: 1, overwritten: true, pathSummary: "…/notes/A.md",
    });
  });

  it("sends exactly the listed keys for managed manuscripts and passes rejections through", async () => {
    fakeShell((cmd) => (cmd === "read_markdown_file" ? Promise.reject("MANUSCRIPT_FILE_NOT_FOUND") : { status: "created" }));
    const input = { filePath: "/r/a.md", content: "x", locationMode: "managed", configuredRoot: "/r", ownerType: "review", extra: 1 };
    await expect(managedMarkdownFileClient.readManuscriptFile(input)).rejects.toBe("MANUSCRIPT_FILE_NOT_FOUND");
    expect(await managedMarkdownFileClient.writeCurrentManuscriptFileAtomic(input)).toEqual({ status: "created" });
    expect(calls.map((call) => [call.cmd, Object.keys(call.payload)])).toEqual([
      ["read_markdown_file", ["filePath", "locationMode", "configuredRoot"]],
      ["write_current_markdown_file_atomic", ["filePath", "content", "locationMode", "configuredRoot"]],
    ]);
  });
});
