import { describe, expect, it, vi } from "vitest";
import { normalizePathIdentity } from "../../data/paths/pathIdentity";
import { renderManuscriptBlocks } from "../blockCodec";
import { LiteratureChannelWorkspace, type LiteratureWorkspacePorts, type WorkspaceFeedback } from "./literatureChannelWorkspace";
import { renderLiteratureMeta, renderLiteratureNotes } from "./literatureCodec";
import { LiteratureHandleRegistry } from "./literatureHandleRegistry";
import { IndependentOpenCoordinator } from "../workspace/independentOpenCoordinator";

const PATH = "/data/root/lit/dedicated-notes.md";
const V2 = renderManuscriptBlocks({ metaSnapshot: renderLiteratureMeta({ title: "T" }), outline: renderLiteratureNotes({ projectSummary: "S" }), body: "text" });

const OTHER = "/home/me/other.md";
const THIRD = "/home/me/third.md";
type Row = Record<string, unknown>;

function setup(content = V2) {
  // The entry's registered manuscripts as the coordinator finds and registers them.
  const refs: Row[] = [];
  const ref = (id: string, path: string, locationMode: string): Row => ({
    id, ownerType: "literature", ownerId: "lit-1", manuscriptChannel: "dedicated_notes", resourceKind: "file", fileRole: "manuscript", locationMode,
    path, pathIdentityKey: normalizePathIdentity(path), deletedAt: null,
  });
  const picks: string[] = [];
  const texts = new Map<string, string>([[OTHER, content], [THIRD, content]]);
  const ports: LiteratureWorkspacePorts = {
    readBinding: async (literatureId, channel) => ({ id: "b", ownerType: "literature", ownerId: literatureId, manuscriptChannel: channel, currentFileRefId: "ref-1", updatedAt: "u1", deletedAt: null }),
    getLiterature: async (id) => ({ id, updatedAt: "l1", deletedAt: null }),
    getFileRef: async (id) => (id === "ref-1" ? ref("ref-1", PATH, "managed") : refs.find((row) => row.id === id)),
    configuredRoot: async () => "/data/root",
    ensureProvisioned: async () => ({ status: "error", errors: [{ code: "X", message: "not yet" }] }),
    requestLeave: () => false,
    independentOpen: new IndependentOpenCoordinator({
      lookup: async () => ({ fileRefs: [...refs], binding: { currentFileRefId: "ref-1" } }),
      register: async (_owner, preview) => {
        const stored = ref(`ref-${refs.length + 2}`, preview.absolutePath, preview.locationMode);
        refs.push(stored);
        return stored;
      },
    }),
    previewHelper: (_owner, _title, validate) => {
      const preview = async () => {
        const path = picks.shift();
        if (!path) return { status: "cancelled" as const };
        const refused = validate(texts.get(path) ?? "");
        if (refused) return { status: "failed" as const, terminal: "invalid-target" as const, errorCode: refused };
        return { status: "selected" as const, preview: { absolutePath: path, pathIdentityKey: normalizePathIdentity(path), fileName: path.split("/").pop()!, locationMode: "external" as const, byteLength: 1, encoding: "utf-8", newline: "lf" } };
      };
      let last: Awaited<ReturnType<typeof preview>> | undefined;
      return {
        selectAndPreview: async () => (last = await preview()),
        revalidatePreview: async () => last!,
      };
    },
    decideDirty: vi.fn(async () => "discard" as const),
    confirm: vi.fn(async () => true),
  };
  let release: (() => void) | undefined;
  let opened = 0;
  const gate = { hold: false };
  const live = new Map<string, Row>();
  const sessions = {
    open: vi.fn(async (request: { windowRole: string; target: { file: { fileRefId: string; pathIdentity: string; locationMode: string } } }) => {
      if (gate.hold) await new Promise<void>((resolve) => (release = resolve));
      const handle = request.windowRole === "independent" ? `t-${++opened}` : "h-1";
      const { file } = request.target;
      const session = { sessionKey: `k-${handle}`, draftRawText: content, dirty: false, sessionGeneration: 1, logicalIdentity: { fileRefId: file.fileRefId }, file };
      live.set(handle, session);
      return { operation: "open" as const, status: "success" as const, operationId: "o", data: { handle, session: session as never } };
    }),
    close: vi.fn(async (handle: string) => {
      live.delete(handle);
      return { operation: "close" as const, status: "success" as const, operationId: "c" };
    }),
    getSession: vi.fn((handle: string) => live.get(handle) as never),
    reload: vi.fn(async () => ({ operation: "reload" as const, status: "success" as const, operationId: "r" })),
    cancel: vi.fn(() => true),
    confirmExternalWrite: vi.fn(() => true),
  };
  const registry = new LiteratureHandleRegistry<string>();
  const feedback: WorkspaceFeedback[] = [];
  const reloads: string[] = [];
  // The page's detail reload answers false when it failed.
  const detail = { fails: false };
  const workspace = new LiteratureChannelWorkspace(ports, sessions as never, registry, (entry) => feedback.push(entry), (id) => {
    reloads.push(id);
    return detail.fails ? Promise.resolve(false) : undefined;
  });
  return { workspace, sessions, registry, feedback, reloads, gate, ports, picks, texts, refs, live, detail, release: () => release?.() };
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

  it.each([
    ["the activated session, detail read again", true, false, true],
    ["no session for the open editor", false, false, false],
    ["the detail reload failed", true, true, false],
  ])("a committed switch with %s is shown afresh: %s", async (_case, withSession, detailFails, shown) => {
    const { workspace, live, detail, reloads, registry } = setup();
    workspace.mount("lit-1", "dedicated_notes");
    await workspace.openCurrent();
    live.set("h-2", { sessionKey: "k-h-2", logicalIdentity: { fileRefId: "ref-9" }, file: { fileName: "new.md" } });
    detail.fails = detailFails;
    expect(await workspace.adoptSwitchedCurrent(withSession ? "h-2" : undefined, withSession ? "k-h-2" : undefined, "ref-9")).toBe(shown);
    expect(reloads).toEqual(["lit-1"]);
    expect(workspace.getSnapshot()).toMatchObject(withSession ? { open: true, handle: "h-2", fileName: "new.md" } : { open: false, handle: undefined });
    expect(registry.isProtected("h-1")).toBe(false);
  });

  it("reports an unfinished provisioning retry with its errors and reloads the detail", async () => {
    const { workspace, feedback, reloads } = setup();
    workspace.mount("lit-1", "literature_outline");
    await workspace.retryProvisioning();
    expect(feedback).toEqual([{ severity: "warning", message: "not yet", operation: "literature.manuscript.provisionRetry" }]);
    expect(reloads).toEqual(["lit-1"]);
  });

  it("opens another manuscript through the shared coordinator after the question; another file replaces it, the same file is focused", async () => {
    const { workspace, registry, sessions, feedback, ports, picks, refs } = setup();
    workspace.mount("lit-1", "dedicated_notes");
    picks.push(OTHER);
    await workspace.openTargetManuscript();
    expect(ports.confirm).toHaveBeenCalledWith("是否登记并打开“other.md”？只创建 FileRef 元数据，不改变当前稿或文件内容。");
    expect(refs.map((row) => row.path)).toEqual([OTHER]);
    expect(workspace.getSnapshot()).toMatchObject({ targetHandle: "t-1", targetFileName: "other.md" });
    expect(registry.isProtected("t-1")).toBe(true);
    picks.push(OTHER);
    await workspace.openTargetManuscript();
    expect(workspace.getSnapshot().targetHandle).toBe("t-1");
    picks.push(THIRD);
    await workspace.openTargetManuscript();
    expect(sessions.close).toHaveBeenCalledWith("t-1", undefined);
    expect(workspace.getSnapshot().targetHandle).toBe("t-2");
    expect(refs).toHaveLength(2);
    expect(feedback.map((entry) => entry.message)).toEqual(["文献独立文稿已打开。", "文献独立文稿已打开。"]);
    await workspace.closeTargetEditor();
    expect(workspace.getSnapshot().targetHandle).toBeUndefined();
    expect(registry.protectedHandles()).toEqual([]);
  });

  it.each([
    ["the question is declined", (t: ReturnType<typeof setup>) => { vi.mocked(t.ports.confirm).mockResolvedValue(false); t.picks.push(OTHER); },
      { severity: "info", message: "已取消打开，未产生持久化副作用。", operation: "literature.manuscript.independentOpen.canceled" }],
    ["the picker is cancelled", () => undefined,
      { severity: "info", message: "已取消打开，未产生持久化副作用。", operation: "literature.manuscript.independentOpen.canceled" }],
    ["the file is not the channel's form", (t: ReturnType<typeof setup>) => { t.texts.set(OTHER, "# just text"); t.picks.push(OTHER); },
      { severity: "error", message: "独立文稿打开未完成：LITERATURE_MANUSCRIPT_BLOCKS_INVALID", operation: "literature.manuscript.independentOpen.error" }],
  ])("registers and opens nothing when %s", async (_name, arrange, message) => {
    const t = setup();
    t.workspace.mount("lit-1", "dedicated_notes");
    arrange(t);
    await t.workspace.openTargetManuscript();
    expect(t.sessions.open).not.toHaveBeenCalled();
    expect(t.refs).toEqual([]);
    expect(t.feedback).toEqual([message]);
    expect(t.registry.protectedHandles()).toEqual([]);
  });

  it("reloads the independent editor after the leave question for it, and says when there is none", async () => {
    const t = setup();
    t.workspace.mount("lit-1", "dedicated_notes");
    t.workspace.reloadTarget();
    t.picks.push(OTHER);
    await t.workspace.openTargetManuscript();
    const asked: string[] = [];
    let continueLeave: (() => void) | undefined;
    t.ports.requestLeave = (participantId, _trigger, run) => (asked.push(participantId), (continueLeave = run), true);
    t.workspace.reloadTarget();
    expect([asked, t.sessions.reload.mock.calls.length]).toEqual([["literature-independent:k-t-1"], 0]);
    continueLeave!();
    await vi.waitFor(() => expect(t.feedback.at(-1)?.message).toBe("独立文稿已重新加载。"));
    expect(t.sessions.reload).toHaveBeenCalledWith("t-1", "discard");
    t.sessions.reload.mockResolvedValueOnce({ operation: "reload", status: "error", operationId: "r" } as never);
    t.ports.requestLeave = () => false;
    t.workspace.reloadTarget();
    await vi.waitFor(() => expect(t.feedback.at(-1)?.message).toBe("独立文稿重新加载失败。"));
    expect(t.feedback[0]).toEqual({ severity: "error", message: "独立编辑器尚未就绪。", operation: "literature.manuscript.targetReload" });
  });

  it("asks before writing back an outside editor with unsaved text; declining keeps it and opens nothing", async () => {
    const { workspace, sessions, feedback, ports, picks, live } = setup();
    workspace.mount("lit-1", "dedicated_notes");
    picks.push(OTHER);
    await workspace.openTargetManuscript();
    live.get("t-1")!.dirty = true;
    vi.mocked(ports.confirm).mockImplementation(async (question) => question !== "先保存旧外部文稿，再打开新目标吗？");
    picks.push(THIRD);
    await workspace.openTargetManuscript();
    expect(feedback.at(-1)).toMatchObject({ severity: "error", message: "独立文稿打开未完成：EXTERNAL_WRITE_DECLINED" });
    expect(workspace.getSnapshot().targetHandle).toBe("t-1");
    expect(sessions.close).not.toHaveBeenCalled();

    vi.mocked(ports.confirm).mockResolvedValue(true);
    picks.push(THIRD);
    await workspace.openTargetManuscript();
    expect(sessions.confirmExternalWrite).toHaveBeenCalledWith("t-1", 1);
    expect(sessions.close).toHaveBeenCalledWith("t-1", "save");
    expect(workspace.getSnapshot().targetHandle).toBe("t-2");
  });

  it("switches to a managed copy of an outside file only after the question, and closes the sessions it opened", async () => {
    const { workspace, ports, sessions, live } = setup();
    const copies: Row[] = [];
    const targets: NonNullable<LiteratureWorkspacePorts["switchTargets"]> = {
      selectManuscript: vi.fn(async (literatureId: string, channel: string, requestToken: string) => ({
        status: "selected" as const, selection: { literatureId, manuscriptChannel: channel as "dedicated_notes", path: OTHER, displayName: "other.md", locationMode: "external" as const, requestToken },
      })),
      ensureSelectedManuscript: vi.fn(async () => ({ status: "success" as const, fileRefId: "ref-out", locationMode: "external", requestToken: "t" })),
      createManagedCopy: vi.fn(async (input: object) => { copies.push({ ...input }); return { status: "success" as const, fileRefId: "ref-copy", fileName: "copy.md", errors: [], requestToken: "t" }; }),
    };
    ports.switchTargets = targets;
    ports.getFileRef = async (id) => ({
      id, ownerType: "literature", ownerId: "lit-1", manuscriptChannel: "dedicated_notes", resourceKind: "file", fileRole: "manuscript", deletedAt: null,
      ...(id === "ref-copy" ? { locationMode: "managed", path: "/data/root/lit/copy.md", pathIdentityKey: "/data/root/lit/copy.md" }
        : id === "ref-out" ? { locationMode: "external", path: OTHER, pathIdentityKey: OTHER } : { locationMode: "managed", path: PATH, pathIdentityKey: PATH }),
    });
    workspace.mount("lit-1", "dedicated_notes");
    await workspace.openCurrent();

    (ports.confirm as ReturnType<typeof vi.fn>).mockResolvedValueOnce(false);
    expect(await workspace.selectSwitchTarget()).toEqual({ status: "canceled" });
    expect(targets.ensureSelectedManuscript).not.toHaveBeenCalled();
    expect(ports.confirm).toHaveBeenCalledWith("该文稿位于工作目录之外。继续切换会创建内部托管副本，原文件不会被覆盖。是否继续？");

    const chosen = await workspace.selectSwitchTarget();
    expect(chosen).toMatchObject({ status: "selected", target: { fileRefId: "ref-copy", fileName: "copy.md" } });
    expect(copies[0]).toMatchObject({ fileRefId: "ref-out", locationMode: "external" });
    expect(String(copies[0]!.body).trim()).toBe("text");
    // The outside file's session went before the copy's opened; the copy's goes once the switch ended.
    expect([...live.keys()]).toEqual(["h-1", (chosen as { target: { handle: string } }).target.handle]);
    await workspace.releaseSwitchTarget((chosen as { target: { handle: string } }).target);
    expect([...live.keys()]).toEqual(["h-1"]);
    expect(sessions.close).toHaveBeenCalledTimes(2);

    // A copy that could not be made is told under the managed copy's operation.
    vi.mocked(targets.createManagedCopy).mockResolvedValueOnce({ status: "error", errors: [{ code: "MANAGED_COPY_TARGET_EXISTS", message: "" }], requestToken: "t" } as never);
    expect(await workspace.selectSwitchTarget()).toEqual({ status: "failed", code: "MANAGED_COPY_TARGET_EXISTS", operation: "literature.manuscript.externalManagedCopy" });
  });

  describe("save-as installs", () => {
    const copySession = (channel: string) => ({
      sessionKey: "k-copy", draftRawText: V2, dirty: false, sessionGeneration: 1, owner: { ownerType: "literature", ownerId: "lit-1", channel },
      logicalIdentity: { fileRefId: "ref-copy", windowRole: "independent" }, file: { kind: "durable", fileRefId: "ref-copy", fileName: "copy.md" },
    });
    // The driver's side: the copy is finalized, then handed to the page's install.
    const port = () => ({
      saveSession: vi.fn(async (request: { present: (h: string, f: string, d: "release", c: never) => unknown }) => {
        const copy = { operationId: "op-1", fileRefId: "ref-copy", receipt: { consumerId: "save-as:literature:lit-1:s" } };
        const outcome = (await request.present("copy-1", "copy.md", "release", copy as never)) as { installed: boolean; reason?: string };
        return { status: "success" as const, operationId: "op-1", targetFileName: "copy.md", operation: null, installed: outcome.installed, ...(outcome.reason ? { notInstalled: outcome.reason } : {}) };
      }),
      listUnresolved: async () => [], recover: vi.fn(), unmount: vi.fn(),
    }) as never;

    it.each([
      ["a copy of another channel is not installed and no success is reported", "literature_outline", false, "另存为未完成：候选文稿移交无效。"],
      ["an independent editor with unsaved text is not replaced; the copy stays registered", "dedicated_notes", true, "副本已创建并登记；独立编辑器中有未保存的更改，未被替换。保存或关闭后可通过“打开文稿”打开副本。"],
      ["a clean independent editor gives way to the copy", "dedicated_notes", false, "副本“copy.md”已创建并在对应通道的独立编辑器中打开；原文稿未改变。"],
    ])("%s", async (_name, channel, dirty, message) => {
      const t = setup();
      t.ports.saveAs = port();
      t.workspace.mount("lit-1", "dedicated_notes");
      await t.workspace.openCurrent();
      t.picks.push(OTHER);
      await t.workspace.openTargetManuscript();
      t.live.get("t-1")!.dirty = dirty;
      t.live.set("copy-1", copySession(channel));
      t.feedback.length = 0;
      await t.workspace.saveAs("current", { mergedRawText: V2 });
      expect(t.feedback.map((f) => f.message)).toEqual([message]);
      const installed = message.startsWith("副本“");
      expect(t.workspace.getSnapshot().targetHandle).toBe(installed ? "copy-1" : "t-1");
      expect(t.live.has("t-1")).toBe(!installed);
      expect(t.registry.isProtected("copy-1")).toBe(installed);
    });
  });

  describe("save-as recovery sweep", () => {
    const copySession = {
      sessionKey: "k-copy", draftRawText: V2, dirty: false, sessionGeneration: 1, owner: { ownerType: "literature", ownerId: "lit-1", channel: "dedicated_notes" },
      logicalIdentity: { fileRefId: "ref-copy", windowRole: "independent" }, file: { kind: "durable", fileRefId: "ref-copy", fileName: "copy.md" },
    };
    // The driver's side of a recovery: the finalized copy handed to the page's install (or not at all), answered from what the install said.
    type Hand = "install" | "skip-install" | "blank-consumer";
    const sweepPort = (hands: Hand[]) => {
      const listing = { release: () => undefined as void, held: false };
      const port = {
        saveSession: vi.fn(async () => ({ status: "canceled" as const })),
        listUnresolved: vi.fn(async () => {
          if (listing.held) await new Promise<void>((resolve) => (listing.release = resolve));
          return hands.map((_, i) => ({ operationId: `op-${i}`, phase: "p4_presentation_pending", targetFileRefId: "ref-copy" }));
        }),
        recover: vi.fn(async (_owner: unknown, operationId: string, present: (h: string, f: string, d: "release", c: never) => Promise<{ installed: boolean; reason?: string }>) => {
          const hand = hands[Number(operationId.slice(3))];
          if (hand === "skip-install") return { status: "success" as const, operationId, targetFileName: "copy.md" };
          const copy = { operationId, fileRefId: "ref-copy", receipt: { consumerId: hand === "blank-consumer" ? "" : `save-as-recovery:${operationId}` } };
          const outcome = await present("copy-1", "copy.md", "release", copy as never);
          return { status: "success" as const, operationId, targetFileName: "copy.md", installed: outcome.installed, ...(outcome.reason ? { notInstalled: outcome.reason } : {}) };
        }),
        unmount: vi.fn(),
      };
      return { port, listing };
    };
    // Mounted with the sweep's listing held until the person has an independent editor open; `sweep` lets it answer.
    async function sweepMeetingEditor(hands: Hand[]) {
      const t = setup();
      const { port, listing } = sweepPort(hands);
      t.ports.saveAs = port as never;
      listing.held = true;
      t.workspace.mount("lit-1", "dedicated_notes");
      await t.workspace.openCurrent();
      t.picks.push(OTHER);
      await t.workspace.openTargetManuscript();
      t.live.set("copy-1", copySession);
      t.feedback.length = 0;
      const sweep = async () => {
        listing.release();
        await vi.waitFor(() => expect(t.workspace.getSnapshot().saveAsRecovering).toBe(false));
      };
      return { ...t, port, sweep };
    }
    const OPENED = "未完成的另存为操作已恢复，副本已在对应通道的独立编辑器中打开。";
    const HANDOVER = "另存为恢复未完成：候选文稿移交无效。";
    const CUSTODY = "Literature manuscript candidate custody could not be verified; no Runtime handle was closed.";

    it.each<[string, Hand[], boolean, string[], number]>([
      ["a clean independent editor gives way to the recovered copy", ["install"], false, [OPENED], 1],
      ["an editor with unsaved text keeps its place: the copy is said to be recovered and registered, and the sweep stops", ["install", "install"], true,
        ["未完成的另存为操作已恢复，副本已登记；独立编辑器中有未保存的更改，未被替换。保存或关闭后可通过“打开文稿”打开副本。"], 1],
      ["a success whose install never ran is a broken handover and stops the sweep", ["skip-install", "install"], false, [HANDOVER], 1],
      ["a receipt the registry cannot verify closes nothing and stops the sweep", ["blank-consumer", "install"], false, [CUSTODY, HANDOVER], 1],
    ])("%s", async (_name, hands, dirty, messages, recovers) => {
      const t = await sweepMeetingEditor(hands);
      t.live.get("t-1")!.dirty = dirty;
      await t.sweep();
      const { port } = t;
      expect(t.feedback.map((f) => f.message)).toEqual(messages);
      expect(port.recover).toHaveBeenCalledTimes(recovers);
      const installed = messages[0] === OPENED;
      expect(t.workspace.getSnapshot().targetHandle).toBe(installed ? "copy-1" : "t-1");
      expect(t.live.get("t-1")?.dirty).toBe(installed ? undefined : dirty);
      expect(t.registry.isProtected("copy-1")).toBe(installed);
      if (messages[0] === CUSTODY) expect(t.feedback[0]!.operation).toBe("literature.manuscript.lifecycle.protocolViolation");
    });

    it("holds \"另存为\" while the sweep runs", async () => {
      const t = setup();
      const { port, listing } = sweepPort([]);
      listing.held = true;
      t.ports.saveAs = port as never;
      t.workspace.mount("lit-1", "dedicated_notes");
      await t.workspace.openCurrent();
      expect(t.workspace.getSnapshot().saveAsRecovering).toBe(true);
      await t.workspace.saveAs("current", { mergedRawText: V2 });
      expect(port.saveSession).not.toHaveBeenCalled();
      listing.release();
      await vi.waitFor(() => expect(t.workspace.getSnapshot().saveAsRecovering).toBe(false));
      await t.workspace.saveAs("current", { mergedRawText: V2 });
      expect(port.saveSession).toHaveBeenCalledTimes(1);
    });

    it("sweeps a remounted entry and channel only once the earlier mount's sweep ended", async () => {
      const t = setup();
      const { port } = sweepPort([]);
      const gates: (() => void)[] = [];
      port.listUnresolved.mockImplementation(async () => (await new Promise<void>((resolve) => gates.push(resolve)), []));
      t.ports.saveAs = port as never;
      t.workspace.mount("lit-1", "dedicated_notes");
      t.workspace.mount("lit-1", "dedicated_notes");
      await vi.waitFor(() => expect(gates).toHaveLength(1));
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(gates).toHaveLength(1);
      gates[0]!();
      await vi.waitFor(() => expect(gates).toHaveLength(2));
      expect(t.workspace.getSnapshot().saveAsRecovering).toBe(true);
      gates[1]!();
      await vi.waitFor(() => expect(t.workspace.getSnapshot().saveAsRecovering).toBe(false));
    });

    it("names the runtime's answer when the displaced independent editor cannot be closed", async () => {
      const t = await sweepMeetingEditor(["install"]);
      t.sessions.close.mockImplementation(async (handle: string) => {
        if (handle !== "t-1") t.live.delete(handle);
        return handle === "t-1"
          ? { operation: "close" as const, status: "conflict" as never, operationId: "c", error: { code: "MANUSCRIPT_SESSION_OPERATION_IN_PROGRESS" } } as never
          : { operation: "close" as const, status: "success" as const, operationId: "c" };
      });
      await t.sweep();
      expect(t.feedback[0]).toEqual({ severity: "error", message: "文献独立文稿句柄清理未完成：MANUSCRIPT_SESSION_OPERATION_IN_PROGRESS", operation: "literature.manuscript.lifecycle.cleanupBlocked" });
      expect(t.registry.isProtected("t-1")).toBe(true);
    });
  });
});
