// The AI panel's session without React: frozen snapshots and their notices, late replies after a
// close or a newer question, and actions that must not repeat.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ProjectObjects } from "./panelObjects";
import { afterFrames } from "../frames";
import { PanelSession } from "./panelSession";
import { deferred, fakePorts as ports } from "./panelTestKit";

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
