// Local file actions over a fake desktop bridge: validation, error codes, dialogs and open kinds.
import { afterEach, describe, expect, it } from "vitest";
import { toFileRefActionFeedback } from "./fileRefService";
import { copyPath, openContainingFolder, openFile, openPath, resolveFileRefOpenKind, revealInFolder, selectFile, selectFolder } from "./localFileActions";

type Answer = (cmd: string, payload: Record<string, unknown>) => unknown;
let calls: { cmd: string; payload: Record<string, unknown> }[] = [];

function fakeShell(answer: Answer) {
  calls = [];
  (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
    invoke: async (cmd: string, payload: Record<string, unknown>) => {
      calls.push({ cmd, payload });
      return answer(cmd, payload);
    },
  };
}
const rejectWith = (text: string): Answer => () => Promise.reject(text);

afterEach(() => {
  delete (window as { __MARLUNE__?: unknown }).__MARLUNE__;
  Reflect.deleteProperty(navigator, "clipboard");
});

describe("outside the desktop shell", () => {
  it.each([
    ["openFile", () => openFile("/a.md")],
    ["openContainingFolder", () => openContainingFolder("/a.md")],
    ["copyPath", () => copyPath("/a.md")],
    ["selectFolder", () => selectFolder({ title: "Pick" })],
  ])("%s answers not_desktop without trying", async (_name, action) => {
    const result = await action();
    expect(result).toMatchObject({ ok: false, status: "failed", errorCode: "not_desktop" });
    expect(result.ok === false && result.errorMessage).toContain("desktop application");
  });
});

describe("opening and revealing paths", () => {
  it.each([
    ["   ", "empty_path"],
    ["notes/a.md", "invalid_path"],
    ["C:\\data\\a.md", "invalid_path"],
    ["//server/share/a.md", "invalid_path"],
    ["/data/a\u0000.md", "invalid_path"],
    ["file:///data/a%00.md", "invalid_path"],
  ])("%j is refused as %s before the shell is asked", async (path, code) => {
    fakeShell(() => null);
    const result = await openFile(path);
    expect(result).toMatchObject({ ok: false, errorCode: code });
    expect(calls).toEqual([]);
  });

  it("opens a file URL as its decoded path and reports the steps", async () => {
    fakeShell(() => null);
    const result = await openPath("  file:///data/run%201/a.csv ", { openKind: "dataset" });
    expect(calls).toEqual([{ cmd: "shell|open_path", payload: { path: "/data/run 1/a.csv" } }]);
    expect(result).toMatchObject({ ok: true, actionType: "open_path", path: "/data/run 1/a.csv", paths: ["/data/run 1/a.csv"] });
    expect(result.ok && result.diagnostics).toMatchObject({ openKind: "dataset", trace: ["validate:ok", "shell|open_path:ok"] });
    expect(result.ok && result.diagnostics?.path).toMatchObject({ fileScheme: true, whiteSpace: true, extension: ".csv", empty: false });
  });

  it.each([
    ["/data/a.md: No such file or directory", "path_not_found"],
    ["/data/a.md: Permission denied", "permission_denied"],
    ["refusing to open a program: /data/a.md", "open_failed"],
    ["Operation not supported", "unsupported"],
    ["Command shell|open_path not found", "unsupported"],
  ])("an open failing with %j is %s, with the path masked in the detail", async (text, code) => {
    fakeShell(rejectWith(text));
    const result = await openFile("/data/a.md");
    expect(result).toMatchObject({ ok: false, status: "failed", actionType: "open_file", errorCode: code });
    expect(result.ok === false && result.status === "failed" && result.diagnostics?.errorDetail).not.toContain("/data/a.md");
  });

  it("a reveal whose request and folder fallback both fail is a failure, not a completed action", async () => {
    fakeShell(rejectWith("the item could not be revealed: no file manager answered and its folder did not open"));
    for (const reveal of [openContainingFolder, revealInFolder]) {
      const result = await reveal("/data/a.md");
      expect(result).toMatchObject({ ok: false, errorCode: "reveal_failed", errorMessage: "The local path could not be revealed in the system file manager." });
      expect(toFileRefActionFeedback(result)).toMatchObject({ severity: "error", message: "The local path could not be revealed in the system file manager." });
    }
  });
});

describe("copying a path", () => {
  it.each([
    ["no clipboard", undefined, "clipboard_failed"],
    ["a refusing clipboard", { writeText: () => Promise.reject(new Error("denied")) }, "clipboard_failed"],
  ])("%s gives %s", async (_name, clipboard, code) => {
    fakeShell(() => null);
    if (clipboard) Object.defineProperty(navigator, "clipboard", { value: clipboard, configurable: true });
    expect(await copyPath("/data/a.md")).toMatchObject({ ok: false, actionType: "copy_path", errorCode: code });
  });
});

describe("file and folder dialogs", () => {
  it.each<[string, unknown, object]>([
    ["nothing chosen", null, { ok: false, status: "canceled", errorCode: "canceled" }],
    ["an empty list", [], { ok: false, status: "canceled" }],
    ["an empty choice", "", { ok: false, status: "failed", errorCode: "invalid_path" }],
    ["several paths", ["/a.md", "/b.md"], { ok: true, path: "/a.md", paths: ["/a.md", "/b.md"], resourceKind: "file" }],
  ])("%s", async (_name, answer, expected) => {
    fakeShell(() => answer);
    expect(await selectFile({ title: "Pick", multiple: true, filters: [{ name: "Markdown", extensions: ["md"] }] })).toMatchObject({ actionType: "select_file", ...expected });
    expect(calls[0]).toEqual({ cmd: "shell|dialog_open", payload: { title: "Pick", multiple: true, filters: [{ name: "Markdown", extensions: ["md"] }], directory: false } });
  });

  it("a failing dialog is a failure value", async () => {
    fakeShell(rejectWith("dialog broke"));
    expect(await selectFolder({ title: "Root" })).toMatchObject({ ok: false, status: "failed", actionType: "select_folder", errorCode: "unknown" });
  });
});

describe("open kind of a file reference", () => {
  it.each([
    ["data_folder", "/data/run-1", "folder"],
    ["data_folder", "/data/run-1/", "folder"],
    ["data_folder", '"/data/export.CSV"', "file"],
    ["data_folder", "/data/signal.h5/", "file"],
    ["other", "/data/run-1", "file"],
    ["data_folder", "/data/.hdf5", "folder"],
  ])("%s %j opens as %s", (fileType, path, kind) => {
    expect(resolveFileRefOpenKind(fileType, path)).toBe(kind);
  });
});
