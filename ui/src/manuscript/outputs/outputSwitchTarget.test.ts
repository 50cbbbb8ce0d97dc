// Choosing an output object's switch target: how each step's failure reads, where the file is
// registered, and that the current file or a cancelled picker ends quietly.
import { describe, expect, it, vi } from "vitest";
import type { OutputWorkspaceState } from "./outputManuscriptWorkspace";
import { selectOutputSwitchTarget, type OutputSwitchTargetPorts } from "./outputSwitchTarget";

const FOLDER = "/root/p1/finding-1";
const state = (independent?: OutputWorkspaceState["independentSession"]): OutputWorkspaceState => ({
  status: "open-clean", owner: { ownerType: "finding", ownerId: "f1" }, currentRevision: 0, independentRevision: 0,
  session: { handle: "h-cur", sessionKey: "k-cur", fileName: "finding.md", fileRefId: "ref-cur", locationMode: "managed" },
  workspaceFolder: { path: FOLDER, pathIdentity: FOLDER, summary: FOLDER }, ...(independent ? { independentSession: independent } : {}),
});

function ports(path: string, registeredId = "ref-new"): OutputSwitchTargetPorts & { registered: Record<string, unknown>[] } {
  const registered: Record<string, unknown>[] = [];
  return {
    registered,
    pick: vi.fn(async () => ({ ok: true as const, path, fileName: path.split("/").pop()! })),
    readMarkdownFile: vi.fn(async () => ({ ok: true as const, content: "# t\n", fileName: "t.md", sizeBytes: 4 })),
    registerFileRef: vi.fn(async (input) => { registered.push(input); return { fileRef: { id: registeredId } }; }),
    openIndependent: vi.fn(async () => ({ status: "success" as const, handle: "h-tmp", session: { sessionKey: "k-tmp" }, fileName: "t.md" })),
    readTarget: vi.fn(async (): Promise<{ ok: true; rawText: string } | { ok: false; message: string }> => ({ ok: true, rawText: "# t\n" })),
    close: vi.fn(async () => undefined),
  };
}

const NO_FIELDS = { importedKeys: [], notices: [] };

describe("output switch target", () => {
  it.each([
    [`${FOLDER}/t.md`, "managed"],
    [`${FOLDER}/sub/t.md`, "external"],
    ["/elsewhere/t.md", "external"],
  ])("registers %s as %s and opens it for the switch only", async (path, mode) => {
    const p = ports(path);
    const chosen = await selectOutputSwitchTarget(state(), p, "1");
    expect(p.pick).toHaveBeenCalledWith("Switch Markdown manuscript", FOLDER);
    expect(p.registered[0]).toMatchObject({ ownerType: "finding", ownerId: "f1", manuscriptChannel: "primary", locationMode: mode, source: "user", title: "t.md" });
    expect(p.openIndependent).toHaveBeenCalledWith("finding", "f1", "ref-new", "outputs-formal-switch-target:finding:f1:1");
    expect(chosen).toEqual({ selection: { status: "selected", target: { handle: "h-tmp", sessionKey: "k-tmp", fileName: "t.md", fileRefId: "ref-new", preview: NO_FIELDS } }, temporary: "h-tmp" });
  });

  it("ends quietly on a cancelled picker or the current file, and reuses the independent editor's session", async () => {
    const cancelled = ports("/x.md");
    cancelled.pick = async () => ({ ok: false, errorCode: "canceled" });
    expect((await selectOutputSwitchTarget(state(), cancelled, "1")).selection).toEqual({ status: "ignored" });
    expect((await selectOutputSwitchTarget(state(), ports("/x.md", "ref-cur"), "1")).selection).toEqual({ status: "ignored" });
    const held = { handle: "h-ind", sessionKey: "k-ind", fileName: "x.md", fileRefId: "ref-new", locationMode: "external" as const };
    const reused = ports("/x.md");
    const { locationMode: _mode, ...target } = held;
    expect(await selectOutputSwitchTarget(state(held), reused, "1")).toEqual({ selection: { status: "selected", target: { ...target, preview: NO_FIELDS } } });
    expect(reused.openIndependent).not.toHaveBeenCalled();
  });

  it("tells each failure with its own text and registers nothing after a failed read", async () => {
    const picker = ports("/x.md");
    picker.pick = async () => ({ ok: false, errorCode: "invalid_extension" });
    expect((await selectOutputSwitchTarget(state(), picker, "1")).selection).toMatchObject({ status: "failed", text: "Markdown selection failed: invalid_extension." });
    const unread = ports("/x.md");
    unread.readMarkdownFile = async () => ({ ok: false, errorCode: "MANUSCRIPT_ENCODING_INVALID" });
    expect((await selectOutputSwitchTarget(state(), unread, "1")).selection).toMatchObject({ status: "failed", text: "Markdown validation failed: MANUSCRIPT_ENCODING_INVALID." });
    expect(unread.registered).toEqual([]);
    const closed = ports("/x.md");
    closed.openIndependent = async () => ({ status: "error" });
    expect((await selectOutputSwitchTarget(state(), closed, "1")).selection).toEqual({ status: "failed", code: "OUTPUT_MANUSCRIPT_FORMAL_SWITCH_TARGET_OPEN_FAILED" });
  });

  it("previews the fields the target's archived outline sets, from the target alone", async () => {
    const p = ports("/x.md");
    p.readTarget = vi.fn(async () => ({
      ok: true as const,
      rawText: "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->\n## 结构化纲要\n\n### 发现内容\n\n可以\n\n### 支撑证据\n\n \n<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->\n",
    }));
    const chosen = await selectOutputSwitchTarget(state(), p, "1");
    expect(chosen.selection).toMatchObject({ status: "selected", target: { preview: { importedKeys: ["content"], notices: [] } } });
  });

  it.each([
    ["an unreadable target", { ok: false as const, message: "" }, "Target manuscript read failed."],
    ["the reader's message", { ok: false as const, message: "MANUSCRIPT_FILE_NOT_FOUND: gone" }, "MANUSCRIPT_FILE_NOT_FOUND: gone"],
    ["two archive blocks", { ok: true as const, rawText: "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->\n<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->\n" }, "OUTPUT_MANUSCRIPT_OUTLINE_BLOCK_AMBIGUOUS"],
  ])("refuses %s as target content and lets its session go", async (_name, read, text) => {
    const p = ports("/x.md");
    p.readTarget = vi.fn(async () => read);
    expect((await selectOutputSwitchTarget(state(), p, "1")).selection).toEqual({ status: "failed", code: "MANUSCRIPT_SWITCH_TARGET_CONTENT_INVALID", text });
    expect(p.close).toHaveBeenCalledWith("h-tmp");
  });
});
