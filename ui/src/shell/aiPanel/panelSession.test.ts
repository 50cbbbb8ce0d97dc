// The AI panel's session without React: frozen snapshots and their notices, late replies after a
// close or a newer question, and actions that must not repeat.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ProjectObjects } from "./panelObjects";
import { afterFrames } from "../frames";
import { CONVERSATION_FAILED, PanelSession } from "./panelSession";
import { deferred, fakePorts as ports, snapshotOf } from "./panelTestKit";
import type { AiBuiltContext, AiOneShotAttachment } from "./slotContract";

const settle = () => new Promise<void>((done) => setTimeout(done, 0));

const objectsWith = (label: string): ProjectObjects => ({
  route: [], task: [{ type: "task", id: label, label }], experiment: [], run: [], literature: [], review: [], resultItem: [], finding: [],
  outputCandidate: [], outputGap: [], researchOutput: [],
});

const options = { translate: (key: string) => key, contextDirtyChanged: vi.fn() };

afterEach(() => localStorage.clear());

describe("the AI panel session", () => {
  it("opens into a frozen snapshot that is ready to send and notifies only on a real change", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    const nextFrame = async () => {
      frames.splice(0).forEach((frame) => frame(0));
      await settle();
    };
    const fake = ports();
    const sent: string[] = [];
    const readConversation = vi.fn((id: string) => (sent.push("thread"), fake.readConversation(id)));
    const providerStatus = vi.fn(() => (sent.push("status"), fake.providerStatus()));
    const listAttachments = vi.fn(() => (sent.push("materials"), fake.listAttachments()));
    const session = new PanelSession(ports({ readConversation, providerStatus, listAttachments }), options);
    const notices = vi.fn();
    session.subscribe(notices);
    session.start();
    await settle();
    // The newest conversation is selected with the history; it, the model and the materials are read
    // once the frame showing the history and the one after it are out.
    expect([session.getSnapshot().conversationId, session.getSnapshot().conversationLoading, sent]).toEqual(["c-new", true, []]);
    await nextFrame();
    expect(sent).toEqual([]);
    await nextFrame();
    vi.unstubAllGlobals();
    expect(sent).toEqual(["thread", "status", "materials"]);
    expect(readConversation.mock.calls).toEqual([["c-new"]]);
    const opened = session.getSnapshot();
    expect(Object.isFrozen(opened)).toBe(true);
    expect([opened.projectId, opened.conversationId, opened.nickname, opened.gate]).toEqual(["p2", "c-new", "小林", "question_missing"]);
    session.actions.setQuestion("为什么？");
    expect(session.getSnapshot().gate).toBe("ready");
    expect(opened.question).toBe("");

    const seen = notices.mock.calls.length;
    session.actions.reportBusy("sending", false);
    expect(notices.mock.calls.length).toBe(seen);
    session.actions.reportBusy("sending", true);
    expect([notices.mock.calls.length, session.getSnapshot().gate]).toEqual([seen + 1, "busy"]);
  });

  it("reads the objects once the builder shows them and drops a reply for a project left since", async () => {
    const reads: Record<string, ReturnType<typeof deferred<ProjectObjects>>> = { p1: deferred(), p2: deferred() };
    const listObjects = vi.fn((projectId: string) => reads[projectId]!.promise);
    const session = new PanelSession(ports({ listObjects }), options);
    session.start();
    await settle();
    expect(listObjects).not.toHaveBeenCalled();

    session.setWorkspace("context-builder");
    expect(session.getSnapshot().objectsLoading).toBe(true);
    session.changeScope("p1");
    expect(listObjects.mock.calls.map(([id]) => id)).toEqual(["p2", "p1"]);
    reads.p1!.resolve(objectsWith("mine"));
    await settle();
    reads.p2!.resolve(objectsWith("stale"));
    await settle();
    expect(session.getSnapshot().objects?.task[0]?.label).toBe("mine");
    expect(session.getSnapshot().categoryCounts.task).toBe(1);
  });

  it("after a close runs every cancel, ignores late replies, and creates one conversation at a time", async () => {
    const status = deferred<never>();
    const created = deferred<{ id: string }>();
    const createConversation = vi.fn(() => created.promise);
    const session = new PanelSession(ports({ providerStatus: () => status.promise, createConversation }), options);
    session.start();
    // The status is asked for once the history's first screen and the frame after it are out.
    await new Promise<void>((out) => afterFrames(2, out));
    await settle();
    const kept = vi.fn();
    session.actions.registerCancel(() => { throw new Error("broken"); });
    session.actions.registerCancel(kept);
    void session.createConversation();
    void session.createConversation();
    expect(createConversation).toHaveBeenCalledTimes(1);

    session.close();
    expect(kept).toHaveBeenCalledTimes(1);
    const closed = session.getSnapshot();
    status.reject(new Error("late"));
    created.resolve({ id: "c-late" });
    await settle();
    expect(session.getSnapshot().conversationId).toBe(closed.conversationId);
    expect(session.getSnapshot().providerStatus).toBeUndefined();
  });
});

// The conversation "c-old" was last asked under project p1, in detail, with one task.
const frozenOld = () => ({
  ...snapshotOf("c-old"),
  callAttempts: [{ id: "att-old", startedAt: "2026-01-01T08:00:00.000Z", contextSourceRefs: [
    { field: "aiPanelSelection", projectId: "p1", contextDetail: "DETAILED", objects: [{ type: "task", id: "t1", label: "任务 t1" }] },
  ] }],
});
const task = (id: string) => ({ type: "task", id, label: `任务 ${id}` });
const file = (name: string): AiOneShotAttachment => ({ name, mediaType: "text/plain", text: name, byteLength: name.length });

describe("a conversation picked while another one answers", () => {
  // The pick's own read is held; a re-read (an answer elsewhere began or ended) overtakes it.
  async function pickOvertaken(refresh: "fails" | "reads") {
    const held = deferred<Record<string, unknown>>();
    let oldReads = 0;
    const readConversation = (id: string) => {
      if (id !== "c-old") return Promise.resolve(snapshotOf(id));
      oldReads += 1;
      if (oldReads === 1) return held.promise;
      return refresh === "fails" ? Promise.reject(new Error("database is locked")) : Promise.resolve(frozenOld());
    };
    const session = new PanelSession(ports({ readConversation }), options);
    session.start();
    await new Promise<void>((out) => afterFrames(2, out));
    await settle();
    void session.openConversation("c-old");
    session.actions.conversationChanged();
    await settle();
    held.resolve(frozenOld());
    await settle();
    return session.getSnapshot();
  }

  it("says it cannot open it when the re-read that overtook its read fails", async () => {
    const failed = await pickOvertaken("fails");
    expect([failed.conversationLoading, failed.conversationFailed, failed.error]).toEqual([false, true, CONVERSATION_FAILED]);
  });

  it("restores its project, context detail and objects when the re-read that overtook its read lands", async () => {
    const read = await pickOvertaken("reads");
    expect([read.conversationLoading, read.projectId, read.contextDetail, read.selection.map((object) => object.id)]).toEqual([false, "p1", "DETAILED", ["t1"]]);
  });

  // The pick's read fails; the person works on; an answer elsewhere ends and the re-read lands.
  async function pickFailedThenReread(meanwhile: (session: PanelSession) => void | Promise<void>, beforePick?: (session: PanelSession) => void) {
    let oldReads = 0;
    const readConversation = (id: string) => {
      if (id !== "c-old") return Promise.resolve(snapshotOf(id));
      oldReads += 1;
      return oldReads === 1 ? Promise.reject(new Error("database is locked")) : Promise.resolve(frozenOld());
    };
    const session = new PanelSession(ports({ readConversation }), options);
    session.start();
    await new Promise<void>((out) => afterFrames(2, out));
    await settle();
    beforePick?.(session);
    await session.openConversation("c-old");
    expect(session.getSnapshot().error).toEqual(CONVERSATION_FAILED);
    await meanwhile(session);
    session.actions.conversationChanged();
    await settle();
    expect(session.getSnapshot().snapshot).not.toBeNull();
    return session.getSnapshot();
  }

  it("keeps what the person chose after a failed read when the re-read lands, with the context built for it", async () => {
    const shown = await pickFailedThenReread(async (session) => {
      session.changeScope("p2");
      session.setContextDetail("MINIMAL");
      session.toggleSelected(task("t5"));
      session.toggleSelected(task("t6"));
      await session.buildContext();
    });
    expect([shown.projectId, shown.contextDetail, shown.selection.map((object) => object.id), shown.builtContext?.objects.map((object) => object.id), shown.error])
      .toEqual(["p2", "MINIMAL", ["t5", "t6"], ["t5", "t6"], null]);
  });

  it.each([
    ["a context detail", (session: PanelSession) => session.setContextDetail("BRIEF"), ["p2", "BRIEF", []]],
    ["an object", (session: PanelSession) => session.toggleSelected(task("t5")), ["p2", "STANDARD", ["t5"]]],
    ["a one-shot file", (session: PanelSession) => session.chooseOneShot(file("b.txt")), ["p2", "STANDARD", []]],
  ] as const)("does not restore over %s chosen after a failed read", async (_, choose, kept) => {
    const shown = await pickFailedThenReread(choose);
    expect([shown.projectId, shown.contextDetail, shown.selection.map((object) => object.id)]).toEqual(kept);
  });

  it("resets what a project change resets when the re-read of an untouched pick restores another project", async () => {
    const kept = file("a.txt");
    const shown = await pickFailedThenReread((session) => {
      // Chosen before the pick: a file and a conversation's own failure parked elsewhere.
      expect(session.getSnapshot().oneShot).toBe(kept);
      session.actions.showError("AI 调用失败", "甲超时", "c-new");
      session.setError({ source: "objects", title: "研究对象暂不可用", message: "暂时无法读取当前课题的研究对象，请稍后重试。" });
    }, (session) => session.chooseOneShot(kept));
    expect([shown.projectId, shown.contextDetail, shown.selection.map((object) => object.id), shown.oneShot, shown.error, Object.keys(shown.parkedFailures)])
      .toEqual(["p1", "DETAILED", ["t1"], null, null, ["c-new"]]);
  });

  it("keeps the messages it shows when a later re-read fails, and does not restore the context again", async () => {
    let fail = false;
    const session = new PanelSession(ports({ readConversation: () => (fail ? Promise.reject(new Error("locked")) : Promise.resolve(frozenOld())) }), options);
    session.start();
    await new Promise<void>((out) => afterFrames(2, out));
    await settle();
    await session.openConversation("c-old");
    session.changeScope("p2");
    await session.refreshSelected();
    expect(session.getSnapshot().projectId).toBe("p2");
    fail = true;
    await session.refreshSelected();
    const shown = session.getSnapshot();
    expect([shown.snapshot !== null, shown.error, shown.conversationLoading]).toEqual([true, CONVERSATION_FAILED, false]);
  });

  it("clears after a send only the question and file it sent, the question only in its own conversation", async () => {
    const session = new PanelSession(ports(), options);
    session.start();
    await new Promise<void>((out) => afterFrames(2, out));
    await settle();
    const sentFile = file("a.txt");
    session.actions.setQuestion("甲的问题");
    session.chooseOneShot(sentFile);
    const sent = { conversationId: "c-new", question: "甲的问题", oneShotAttachment: sentFile };
    await session.openConversation("c-old");
    session.actions.setQuestion("乙的新问题");
    session.actions.sendCompleted(sent);
    expect([session.getSnapshot().question, session.getSnapshot().oneShot]).toEqual(["乙的新问题", null]);

    const ownFile = file("b.txt");
    session.chooseOneShot(ownFile);
    session.actions.sendCompleted(sent);
    expect(session.getSnapshot().oneShot).toBe(ownFile);

    await session.openConversation("c-new");
    session.actions.setQuestion("甲的问题，再补一句");
    session.actions.sendCompleted(sent);
    expect(session.getSnapshot().question).toBe("甲的问题，再补一句");
    session.actions.setQuestion("甲的问题");
    session.actions.sendCompleted(sent);
    expect(session.getSnapshot().question).toBe("");
  });

  it("shows each conversation's failure with it and ends it only by its own success", async () => {
    const session = new PanelSession(ports(), options);
    session.start();
    await new Promise<void>((out) => afterFrames(2, out));
    await settle();
    const box = () => session.getSnapshot().error?.message ?? null;
    await session.openConversation("c-old");
    session.actions.showError("AI 调用失败", "甲超时", "c-new");
    expect(box()).toBeNull();
    session.actions.showError("AI 调用失败", "乙超时", "c-old");
    session.actions.clearError("c-new");
    expect(box()).toBe("乙超时");

    session.actions.showError("AI 调用失败", "甲又超时", "c-new");
    await session.openConversation("c-new");
    expect(box()).toBe("甲又超时");
    // A new conversation starts without it; going back shows it again.
    await session.createConversation();
    expect(box()).toBeNull();
    await session.openConversation("c-old");
    expect(box()).toBe("乙超时");
    session.actions.clearError("c-old");
    expect(box()).toBeNull();
    await session.openConversation("c-new");
    expect(box()).toBe("甲又超时");
  });
});

describe("a build or a new conversation answering after the person moved on", () => {
  async function opened(overrides: Parameters<typeof ports>[0]) {
    const session = new PanelSession(ports(overrides), options);
    session.start();
    await new Promise<void>((out) => afterFrames(2, out));
    await settle();
    return session;
  }

  it.each([
    ["nothing", (): void => undefined, ["p2", "c-new", ["t1"]], true],
    ["another project", (session: PanelSession): void => session.changeScope("p1"), ["p1", "c-new", []], false],
    ["another conversation", (session: PanelSession): void => void session.openConversation("c-old"), ["p2", "c-old", []], false],
    ["another object", (session: PanelSession): void => session.toggleSelected(task("t2")), ["p2", "c-new", ["t1", "t2"]], false],
    ["another context detail", (session: PanelSession): void => session.setContextDetail("BRIEF"), ["p2", "c-new", ["t1"]], false],
  ] as const)("a build answering after %s was chosen lands only on what it was asked with, its failure too", async (_, meanwhile, kept, lands) => {
    for (const outcome of ["builds", "fails"] as const) {
      const held = deferred<{ context: AiBuiltContext; associated: { included: number; missing: number } }>();
      const session = await opened({ buildContext: () => held.promise });
      session.setWorkspace("context-builder");
      session.toggleSelected(task("t1"));
      const building = session.buildContext();
      meanwhile(session);
      if (outcome === "builds") {
        held.resolve({ context: { contextDetail: "STANDARD", markdown: "# 课题二", objects: [task("t1")], materialFileRefIds: [] }, associated: { included: 0, missing: 0 } });
      } else held.reject(new Error("database is locked"));
      await building;
      const after = session.getSnapshot();
      const built = outcome === "builds" && lands;
      expect([after.projectId, after.conversationId, after.selection.map((object) => object.id)]).toEqual(kept);
      expect([after.builtContext?.objects.map((object) => object.id) ?? null, after.workspace, after.building, after.error?.source ?? null])
        .toEqual([built ? ["t1"] : null, built ? "context-preview" : "context-builder", false, outcome === "fails" && lands ? "build" : null]);
    }
  });

  it.each([
    ["nothing", (): void => undefined, "c-created", ""],
    ["a click on the conversation already open", (session: PanelSession): void => void session.openConversation("c-new"), "c-created", ""],
    ["another conversation and a question typed there", (session: PanelSession): void => {
      void session.openConversation("c-old");
      session.actions.setQuestion("乙的问题");
    }, "c-old", "乙的问题"],
  ] as const)("a new conversation created after %s is listed, and opened only when no other one was picked", async (_, meanwhile, openId, question) => {
    const created = deferred<{ id: string }>();
    let made = false;
    const base = ports();
    const session = await opened({
      createConversation: () => created.promise,
      listConversations: async () => [...(made ? [{ id: "c-created", updatedAt: "2026-12-15T08:00:00.000Z", firstUserMessage: "" }] : []), ...(await base.listConversations())],
    });
    const creating = session.createConversation();
    meanwhile(session);
    made = true;
    created.resolve({ id: "c-created" });
    await creating;
    await settle();
    const after = session.getSnapshot();
    expect([after.conversationId, after.question, after.creating, after.error]).toEqual([openId, question, false, null]);
    expect(after.conversations?.map((entry) => entry.id)).toContain("c-created");
  });

  it("says nothing over the picked conversation when the history is not re-read after a create it did not open", async () => {
    const created = deferred<{ id: string }>();
    let made = false;
    const base = ports();
    const session = await opened({
      createConversation: () => created.promise,
      listConversations: () => (made ? Promise.reject(new Error("database is locked")) : base.listConversations()),
    });
    const creating = session.createConversation();
    void session.openConversation("c-old");
    made = true;
    created.resolve({ id: "c-created" });
    await creating;
    await settle();
    const after = session.getSnapshot();
    expect([after.conversationId, after.error, after.historyStale]).toEqual(["c-old", null, true]);
  });

  it("keeps the question, objects and built context on a click of the conversation already open, and reads a failed one again", async () => {
    let fails = true;
    const readConversation = vi.fn(async (id: string) => {
      if (id === "c-old" && fails) throw new Error("database is locked");
      return snapshotOf(id);
    });
    const session = await opened({ readConversation });
    session.actions.setQuestion("还没发出的问题");
    session.toggleSelected(task("t1"));
    await session.buildContext();
    const reads = readConversation.mock.calls.length;
    await session.openConversation("c-new");
    const kept = session.getSnapshot();
    expect([kept.conversationId, kept.question, kept.selection.map((object) => object.id), kept.builtContext?.objects.map((object) => object.id)]).toEqual(["c-new", "还没发出的问题", ["t1"], ["t1"]]);
    expect(readConversation.mock.calls.length).toBe(reads);

    await session.openConversation("c-old");
    expect(session.getSnapshot().conversationFailed).toBe(true);
    session.actions.setQuestion("乙的问题");
    fails = false;
    await session.openConversation("c-old");
    const again = session.getSnapshot();
    expect([again.conversationId, again.conversationFailed, again.conversationLoading, again.error, again.question]).toEqual(["c-old", false, false, null, "乙的问题"]);
  });
});
