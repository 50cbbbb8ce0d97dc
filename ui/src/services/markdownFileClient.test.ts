import { describe, expect, it } from "vitest";
import type { Invoked } from "../shell/bridge";
import { createSavePathSelector, mapMarkdownReadFailure, mapMarkdownSaveFailure, sanitizeSuggestedFileName } from "./markdownFileClient";

describe("markdown file client", () => {
  it.each([
    ["MANUSCRIPT_FILE_NOT_FOUND: /a.md", "path_not_found"],
    ["MANUSCRIPT_SYMLINK_NOT_ALLOWED", "read_failed"],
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
  ])("sanitises the suggested name %j", (name, expected) => expect(sanitizeSuggestedFileName(name)).toBe(expected));

  const selector = (reply: Invoked<Record<string, unknown>>, sent: Record<string, unknown>[] = []) =>
    createSavePathSelector({ isDesktopRuntime: () => true, invokeSelection: async (payload) => (sent.push(payload), reply) });
  const request = { suggestedFileName: "Plan", defaultDirectory: "file:///home/ann/Docs", requestToken: "t1" };

  it.each<[string, Invoked<Record<string, unknown>>, Record<string, unknown>]>([
    ["a selected path", { kind: "ok", value: { path: "/home/ann/Docs/Plan.md", requestToken: "t1" } }, { status: "SELECTED", path: "/home/ann/Docs/Plan.md", fileName: "Plan.md" }],
    ["a foreign token", { kind: "ok", value: { path: "/x.md", requestToken: "t2" } }, { status: "DIALOG_FAILED" }],
    ["a relative path", { kind: "ok", value: { path: "Plan.md" } }, { status: "PATH_INVALID", fileName: "Plan.md" }],
    ["a path that is too long", { kind: "ok", value: { path: `/${"a".repeat(240)}.md` } }, { status: "PATH_INVALID" }],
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
});
