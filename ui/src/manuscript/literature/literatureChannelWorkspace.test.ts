import { describe, expect, it, vi } from "vitest";
import { normalizePathIdentity } from "../../data/paths/pathIdentity";
import { renderManuscriptBlocks } from "../blockCodec";
import { LiteratureChannelWorkspace, type LiteratureWorkspacePorts, type WorkspaceFeedback } from "./literatureChannelWorkspace";
import { renderLiteratureMeta, renderLiteratureNotes } from "./literatureCodec";
import { LiteratureHandleRegistry } from "./literatureHandleRegistry";

const PATH = "/data/root/lit/dedicated-notes.md";
const V2 = renderManuscriptBlocks({ metaSnapshot: renderLiteratureMeta({ title: "T" }), outline: renderLiteratureNotes({ projectSummary: "S" }), body: "text" });

function setup(content = V2) {
  const ports: LiteratureWorkspacePorts = {
    readBinding: async (literatureId, channel) => ({ id: "b", ownerType: "literature", ownerId: literatureId, manuscriptChannel: channel, currentFileRefId: "ref-1", updatedAt: "u1", deletedAt: null }),
    getLiterature: async (id) => ({ id, updatedAt: "l1", deletedAt: null }),
    getFileRef: async (id) => {
      const path = id === "ref-2" ? "/home/me/other.md" : PATH;
      return {
        id, ownerType: "literature", ownerId: "lit-1", manuscriptChannel: "dedicated_notes", resourceKind: "file", fileRole: "manuscript", locationMode: id === "ref-2" ? "external" : "managed",
        path, pathIdentityKey: normalizePathIdentity(path), deletedAt: null,
      };
    },
    configuredRoot: async () => "/data/root",
    ensureProvisioned: async () => ({ status: "error", errors: [{ code: "X", message: "not yet" }] }),
    requestLeave: () => false,
    selectManuscript: async (_id, channel, requestToken) => ({
      status: "selected", selection: { literatureId: "lit-1", manuscriptChannel: channel, path: "/home/me/other.md", displayName: "other.md", locationMode: "external", requestToken },
    }),
    ensureSelectedManuscript: async () => ({ status: "success", fileRefId: "ref-2" }),
    confirm: vi.fn(() => true),
  };
  let release: (() => void) | undefined;
  let opened = 0;
  const gate = { hold: false };
  const sessions = {
    open: vi.fn(async (request: { windowRole: string }) => {
      if (gate.hold) await new Promise<void>((resolve) => (release = resolve));
      const handle = request.windowRole === "independent" ? `t-${++opened}` : "h-1";
      return { operation: "open" as const, status: "success" as const, operationId: "o", data: { handle, session: { sessionKey: `k-${handle}`, draftRawText: content } as never } };
    }),
    close: vi.fn(async () => ({ operation: "close" as const, status: "success" as const, operationId: "c" })),
    getSession: vi.fn(() => undefined),
    reload: vi.fn(async () => ({ operation: "reload" as const, status: "success" as const, operationId: "r" })),
    cancel: vi.fn(() => true),
  };
  const registry = new LiteratureHandleRegistry<string>();
  const feedback: WorkspaceFeedback[] = [];
  const reloads: string[] = [];
  const workspace = new LiteratureChannelWorkspace(ports, sessions as never, registry, (entry) => feedback.push(entry), (id) => reloads.push(id));
  return { workspace, sessions, registry, feedback, reloads, gate, ports, release: () => release?.() };
}

describe("literature channel workspace", () => {
  it("refuses a channel that is not a literature channel", () => {
    expect(() => setup().workspace.mount("lit-1", "primary")).toThrow("LITERATURE_MANUSCRIPT_CHANNEL_INVALID");
  });

  it("opens the current manuscript, protects its handle and lets it go on unmount", async () => {
    const { workspace, registry, sessions } = setup();
    workspace.mount("lit-1", "dedicated_notes");
    await workspace.openCurrent();
    expect(workspace.getSnapshot()).toMatchObject({ open: true, handle: "h-1", fileName: "dedicated-notes.md", presentationEpoch: 1 });
    expect(registry.isProtected("h-1")).toBe(true);
    workspace.unmount();
    expect(registry.isProtected("h-1")).toBe(false);
    expect(sessions.close).toHaveBeenCalledWith("h-1", "discard");
  });

  it("closes a manuscript whose blocks are not the literature form and says so", async () => {
    const { workspace, sessions, feedback, registry } = setup(renderManuscriptBlocks({ metaSnapshot: "# old", outline: "### Summary" }));
    workspace.mount("lit-1", "dedicated_notes");
    await workspace.openCurrent();
    expect(sessions.close).toHaveBeenCalledWith("h-1", "discard");
    expect(feedback).toEqual([{ severity: "error", message: "当前文稿标准区块无效，无法安全编辑。", operation: "literature.manuscript.load" }]);
    expect(workspace.getSnapshot().open).toBe(false);
    expect(registry.protectedHandles()).toEqual([]);
  });

  it("drops an open that finishes after the entry changed, closing its handle", async () => {
    const { workspace, sessions, gate, release, registry } = setup();
    gate.hold = true;
    workspace.mount("lit-1", "dedicated_notes");
    const opening = workspace.openCurrent();
    await new Promise((resolve) => setTimeout(resolve, 5));
    workspace.mount("lit-2", "dedicated_notes");
    release();
    await opening;
    expect(sessions.close).toHaveBeenCalledWith("h-1", "discard");
    expect(workspace.getSnapshot()).toMatchObject({ literatureId: "lit-2", open: false });
    expect(registry.protectedHandles()).toEqual([]);
  });

  it("reports an unfinished provisioning retry with its errors and reloads the detail", async () => {
    const { workspace, feedback, reloads } = setup();
    workspace.mount("lit-1", "literature_outline");
    await workspace.retryProvisioning();
    expect(feedback).toEqual([{ severity: "warning", message: "not yet", operation: "literature.manuscript.provisionRetry" }]);
    expect(reloads).toEqual(["lit-1"]);
  });

  it("opens another manuscript as the independent editor after the question, replacing the previous one", async () => {
    const { workspace, registry, sessions, feedback, ports } = setup();
    workspace.mount("lit-1", "dedicated_notes");
    await workspace.openTargetManuscript();
    expect(ports.confirm).toHaveBeenCalledWith("是否登记并打开“other.md”？只创建 FileRef 元数据，不改变当前稿或文件内容。");
    expect(workspace.getSnapshot()).toMatchObject({ targetHandle: "t-1", targetFileName: "other.md", targetExternal: true });
    expect(registry.isProtected("t-1")).toBe(true);
    await workspace.openTargetManuscript();
    expect(sessions.close).toHaveBeenCalledWith("t-1", "discard");
    expect(workspace.getSnapshot().targetHandle).toBe("t-2");
    expect(feedback.map((entry) => entry.message)).toEqual(["文献独立文稿已打开。", "文献独立文稿已打开。"]);
    await workspace.closeTargetEditor();
    expect(workspace.getSnapshot().targetHandle).toBeUndefined();
    expect(registry.protectedHandles()).toEqual([]);
  });

  it("registers and opens nothing when the question is declined", async () => {
    const { workspace, sessions, feedback, ports } = setup();
    vi.mocked(ports.confirm).mockReturnValue(false);
    workspace.mount("lit-1", "dedicated_notes");
    await workspace.openTargetManuscript();
    expect(sessions.open).not.toHaveBeenCalled();
    expect(feedback).toEqual([{ severity: "info", message: "已取消打开，未产生持久化副作用。", operation: "literature.manuscript.independentOpen.canceled" }]);
  });
});
