import { afterEach, describe, expect, it, vi } from "vitest";
import type { ReviewManuscriptPageState } from "../../manuscript/review/reviewManuscriptPageState";
import { feedbackStore } from "../../data/feedbackStore";
import { EditorLifecycleCoordinator } from "../../shell/leaveCoordinator";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import { recoveredNotOpenedText } from "../../manuscript/workspace/saveAsEntry";
import { ReviewWorkflowSession } from "./reviewWorkflowSession";
import type { WindowReviewManuscripts } from "./windowReviewManuscripts";

const pageStates = vi.hoisted(() => ({ next: [] as Promise<unknown>[] }));
vi.mock("../../manuscript/review/reviewManuscriptPageState", () => ({ getReviewManuscriptPageState: () => pageStates.next.shift() }));

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

const ready = (currentFileRefId: string) => ({ canOpenCurrent: true, currentFileRefId }) as unknown as ReviewManuscriptPageState;

// A window with one manuscript session per opened handle; `open` answers when the test says so.
function world(overrides: Partial<Record<string, unknown>> = {}, onChanged: () => void | boolean | Promise<void | boolean> = () => {}) {
  const live = new Map<string, { sessionKey: string; draftRawText: string; dirty: boolean; file?: { fileName: string } }>();
  const opening = deferred<unknown>();
  const closed: [string, string | undefined][] = [];
  const states: (ReviewManuscriptPageState | undefined)[] = [];
  const manuscripts = {
    ports: { listFileRefsIncludingDeleted: async () => [] },
    sessions: {
      openCurrent: () => opening.promise,
      close: async (handle: string, decision?: string) => {
        closed.push([handle, decision]);
        live.delete(handle);
        return { status: "success" };
      },
    },
    runtime: { getSession: (handle: string) => live.get(handle), cancel: () => {} },
    projections: { detach: () => {}, read: () => undefined },
    independentOpen: { cancelOwner: () => {} },
    contextSummary: async () => "",
    ...overrides,
  } as unknown as WindowReviewManuscripts;
  const session = new ReviewWorkflowSession("r1", manuscripts, () => ({ language: "en-US", projectId: "p1", onChanged, onState: (s) => void states.push(s) }), new EditorLifecycleCoordinator());
  const answerOpen = (handle: string) => {
    live.set(handle, { sessionKey: `key-${handle}`, draftRawText: "", dirty: false });
    opening.resolve({ status: "success", handle, fileName: "review.md", session: { sessionKey: `key-${handle}` } });
  };
  return { session, closed, states, answerOpen, live };
}

const lastTitle = () => feedbackStore.all()[0]?.title;

afterEach(() => void (pageStates.next = []));

describe("review workflow session", () => {
  it("lands only the latest of two overlapping refreshes", async () => {
    const { session, states } = world();
    const first = deferred<unknown>();
    pageStates.next = [first.promise, Promise.resolve(ready("f2"))];
    const older = session.refresh();
    await session.refresh();
    first.resolve(ready("f1"));
    await older;
    expect(session.getSnapshot().state?.currentFileRefId).toBe("f2");
    expect(states.map((s) => s?.currentFileRefId)).toEqual(["f2"]);
  });

  it("opens the current manuscript once, in the page's language, and clears busy", async () => {
    const { session, answerOpen } = world();
    pageStates.next = [Promise.resolve(ready("f1"))];
    await session.refresh();
    const opening = session.openCurrent();
    expect(session.getSnapshot().busy).toBe(true);
    answerOpen("h1");
    await opening;
    expect(session.getSnapshot()).toMatchObject({ busy: false, front: "current", open: { handle: "h1", sessionKey: "key-h1", epoch: 1 } });
    expect(lastTitle()).toBe("The review manuscript is open.");
    await session.openCurrent();
    expect(session.getSnapshot().open?.epoch).toBe(1);
  });

  it("holds its busy flag while a switch runs, so no other action starts, and reports switch failures by code", async () => {
    const { session } = world();
    pageStates.next = [Promise.resolve(ready("f1"))];
    await session.refresh();
    session.holdForSwitch(true);
    expect(session.getSnapshot().busy).toBe(true);
    await session.openCurrent();
    expect(session.getSnapshot().open).toBeUndefined();
    session.holdForSwitch(false);
    expect(session.getSnapshot().busy).toBe(false);
    session.reportSwitchFailure("The manuscript switch did not complete.", "MANUSCRIPT_PICKER_INVALID_SELECTION");
    expect(feedbackStore.all()[0]).toMatchObject({ title: "The manuscript switch did not complete.", operation: "review.manuscript.switch.MANUSCRIPT_PICKER_INVALID_SELECTION" });
  });

  it("closes a session that opens after the review was left, and says nothing", async () => {
    const { session, closed, answerOpen } = world();
    pageStates.next = [Promise.resolve(ready("f1"))];
    await session.refresh();
    const before = feedbackStore.all().length;
    const opening = session.openCurrent();
    session.close();
    answerOpen("h1");
    await opening;
    expect(session.getSnapshot().open).toBeUndefined();
    expect(closed).toEqual([["h1", "discard"]]);
    expect(feedbackStore.all().length).toBe(before);
  });

  it("declines an open question when another is asked or the review is left", async () => {
    const { session } = world();
    const first = session.ask("A", "a?", "OK");
    const second = session.ask("B", "b?", "OK");
    expect(await first).toBe(false);
    expect(session.getSnapshot().choice?.title).toBe("B");
    session.close();
    expect(await second).toBe(false);
    expect(session.getSnapshot().choice).toBeUndefined();
  });

  // After a committed switch the page must read the target as current; anything less asks for a reload.
  it.each([
    { case: "session and refreshes in place", handle: "h2", read: () => Promise.resolve(ready("f2")), detail: () => true, shown: true },
    { case: "no session answered", handle: undefined, read: () => Promise.resolve(ready("f2")), detail: () => true, shown: false },
    { case: "session already gone", handle: "h9", read: () => Promise.resolve(ready("f2")), detail: () => true, shown: false },
    { case: "readiness still naming the old file", handle: "h2", read: () => Promise.resolve(ready("f1")), detail: () => true, shown: false },
    { case: "readiness read throwing", handle: "h2", read: () => Promise.reject(new Error("read failed")), detail: () => true, shown: false },
    { case: "detail reload answering false", handle: "h2", read: () => Promise.resolve(ready("f2")), detail: () => false, shown: false },
    { case: "detail reload rejecting", handle: "h2", read: () => Promise.resolve(ready("f2")), detail: () => Promise.reject(new Error("x")), shown: false },
  ])("adopts a switch with $case: shown afresh = $shown", async ({ handle, read, detail, shown }) => {
    const { session, answerOpen, live } = world({}, detail as () => boolean);
    pageStates.next = [Promise.resolve(ready("f1"))];
    await session.refresh();
    const opening = session.openCurrent();
    answerOpen("h1");
    await opening;
    live.set("h2", { sessionKey: "key-h2", draftRawText: "", dirty: false, file: { fileName: "next.md" } });
    pageStates.next = [read()];
    expect(await session.adoptSwitched(handle, handle ? `key-${handle}` : undefined, "f2")).toBe(shown);
    if (handle === "h2") expect(session.getSnapshot().open).toMatchObject({ handle: "h2", sessionKey: "key-h2", fileName: "next.md" });
  });

  it("reports the first recovery left unfinished with its code, in the page's language", async () => {
    const saveAs = {
      listUnresolved: async () => [{ operationId: "o1" }, { operationId: "o2" }],
      recover: async (_owner: unknown, operationId: string) =>
        operationId === "o1" ? { status: "error", operationId, errorCode: "SAVE_AS_TARGET_CHANGED" } : { status: "success", operationId },
    };
    const { session } = world({ saveAs });
    await session.recover();
    expect(lastTitle()).toBe("Save As recovery not finished: SAVE_AS_TARGET_CHANGED");
  });

  describe("a recovered copy and the independent editor", () => {
    // The driver's side of a recovery: the finalized copy handed to the page's install, answered from what it said.
    const presenting = (listed: Promise<void> = Promise.resolve()) => ({
      listUnresolved: async () => (await listed, [{ operationId: "o1" }]),
      recover: async (_owner: unknown, operationId: string, present: (h: string, f: string, d: "release") => { installed: boolean; reason?: string }) => {
        const outcome = present("copy", "copy.md", "release");
        return { status: "success", operationId, targetFileName: "copy.md", installed: outcome.installed, ...(outcome.reason ? { notInstalled: outcome.reason } : {}) };
      },
      saveSession: vi.fn(),
    });
    async function withIndependent(saveAs: object, dirty: boolean, close?: (handle: string) => Promise<unknown>) {
      const w = world({ saveAs, ...(close ? { sessions: { openCurrent: () => Promise.resolve(undefined), close } } : {}) });
      w.live.set("copy", { sessionKey: "key-copy", draftRawText: "copy", dirty: false });
      w.live.set("t1", { sessionKey: "key-t1", draftRawText: "typed", dirty });
      (w.session as unknown as { update: (c: object) => void }).update({ independent: { handle: "t1", sessionKey: "key-t1", fileName: "notes.md", epoch: 1 } });
      return w;
    }

    it("says a copy an editor with unsaved text did not take was recovered and registered, and leaves the editor as it was", async () => {
      const { session, live } = await withIndependent(presenting(), true);
      await session.recover();
      expect(lastTitle()).toBe(translateEditorText("en-US", recoveredNotOpenedText("occupied")));
      expect(session.getSnapshot().independent?.handle).toBe("t1");
      expect(live.get("t1")?.draftRawText).toBe("typed");
    });

    it("holds \"另存为\" while the sweep runs", async () => {
      let answer!: () => void;
      const saveAs = presenting(new Promise<void>((resolve) => (answer = resolve)));
      const { session } = await withIndependent(saveAs, false);
      const sweep = session.recover();
      expect(session.getSnapshot().saveAsRecovering).toBe(true);
      await session.saveAsCopy("independent", { mergedRawText: "typed" });
      expect(saveAs.saveSession).not.toHaveBeenCalled();
      answer();
      await sweep;
      expect(session.getSnapshot()).toMatchObject({ saveAsRecovering: false, independent: { handle: "copy" } });
    });

    it("sweeps a review selected again only once the earlier selection's sweep ended", async () => {
      const gates: (() => void)[] = [];
      const saveAs = { listUnresolved: async () => (await new Promise<void>((resolve) => gates.push(resolve)), []), recover: vi.fn(), saveSession: vi.fn() };
      const first = world({ saveAs }).session;
      const running = first.recover();
      first.close();
      const again = world({ saveAs }).session;
      const waiting = again.recover();
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(gates).toHaveLength(1);
      expect(again.getSnapshot().saveAsRecovering).toBe(true);
      gates[0]!();
      await running;
      await vi.waitFor(() => expect(gates).toHaveLength(2));
      expect(again.getSnapshot().saveAsRecovering).toBe(true);
      gates[1]!();
      await waiting;
      expect(again.getSnapshot().saveAsRecovering).toBe(false);
    });

    it("reports a displaced editor whose session stays open, with the runtime's reason", async () => {
      const refused = async () => ({ status: "conflict", error: { code: "MANUSCRIPT_SESSION_OPERATION_IN_PROGRESS" } });
      const { session } = await withIndependent(presenting(), false, refused);
      await session.recover();
      await vi.waitFor(() => expect(feedbackStore.all().map((f) => f.title)).toContain("The review manuscript handle could not be released: MANUSCRIPT_SESSION_OPERATION_IN_PROGRESS"));
      expect(feedbackStore.all().find((f) => f.title.startsWith("The review manuscript handle"))?.operation).toBe("review.manuscript.lifecycle.cleanupBlocked");
    });
  });
});
