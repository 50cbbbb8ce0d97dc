// The shell in a page: sidebar navigation through the leave coordinator, the application's
// unsaved-changes dialog, the route table's fallbacks and the AI chat panel's close handling.
import { act } from "react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoutes } from "../App";
import { I18nProvider } from "../i18n/I18nProvider";
import { AppShell } from "./AppShell";
import { connectLiveSessions, editorLifecycleCoordinator as coordinator, type Participant } from "./leaveCoordinator";
import { LeaveRefusalDialog } from "./LeaveRefusalDialog";
import { closeModalLayer, openModalLayer } from "./modalLayer";
import { currentLeaveRefusal, dismissLeaveRefusal, reportLeaveRefusal } from "./leaveRefusal";
import { ApplicationUnsavedChangesDialog } from "./UnsavedChangesDialog";
import { reactTestRoot } from "./reactRoot.testkit";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let unregister: (() => void)[] = [];
beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  unregister.forEach((stop) => stop());
  unregister = [];
  connectLiveSessions(() => []);
  const refusal = currentLeaveRefusal();
  if (refusal) dismissLeaveRefusal(refusal.id);
});
const dom = reactTestRoot();

function Probe() {
  return <p data-testid="location">{useLocation().pathname + useLocation().hash}</p>;
}

const renderShell = (path = "/projects") =>
  act(() =>
    dom.root.render(
      <MemoryRouter initialEntries={[path]}>
        <I18nProvider>
          <Routes>
            <Route path="/" element={<AppShell />}>
              <Route path="*" element={<Probe />} />
            </Route>
          </Routes>
          <ApplicationUnsavedChangesDialog />
          <LeaveRefusalDialog />
        </I18nProvider>
      </MemoryRouter>,
    ),
  );

// Dialogs are drawn outside the page's container, so look through the whole document.
const $ = (selector: string) => document.querySelector(selector) as HTMLElement | null;
const where = () => $('[data-testid="location"]')?.textContent;
const click = (element: HTMLElement | null, init: MouseEventInit = {}) =>
  act(async () => void element!.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init })));

function dirtyEditor(id: string): Participant {
  const state = { dirty: true };
  const identity = { ownerType: "experiment", ownerId: id, channel: "primary", windowRole: "current", fileRefId: `f-${id}`, sessionKey: id, sessionGeneration: 1 };
  const participant: Participant = {
    participantId: id,
    presentationEpoch: 1,
    readSession: () => ({ identity, dirty: state.dirty }),
    save: async () => { state.dirty = false; },
    discard: async () => { state.dirty = false; },
  };
  unregister.push(coordinator.register(participant));
  return participant;
}

describe("application shell", () => {
  it("navigates at once without unsaved manuscripts and marks the active entry", async () => {
    await renderShell();
    expect($('[data-testid="nav-projects"]')!.className).toBe("nav-link nav-link-active");
    await click($('[data-testid="nav-routes"]'));
    expect(where()).toBe("/routes");
    expect($('[data-testid="nav-routes"]')!.getAttribute("aria-current")).toBe("page");
    await click($('[data-testid="nav-settings"]'));
    expect(where()).toBe("/settings");
  });

  it("opens a page reached from the sidebar at its top; the same entry again keeps the place", async () => {
    await renderShell();
    const main = $(".main-content")!;
    main.scrollTop = 500;
    await click($('[data-testid="nav-outputs"]'));
    expect([where(), main.scrollTop]).toEqual(["/outputs", 0]);
    main.scrollTop = 350;
    await click($('[data-testid="nav-outputs"]'));
    expect(main.scrollTop).toBe(350);
    await click($('[data-testid="nav-settings"]'));
    expect([where(), main.scrollTop]).toEqual(["/settings", 0]);
  });

  it("asks about each dirty manuscript in turn and navigates after the last answer", async () => {
    ["a", "b", "c"].forEach(dirtyEditor);
    await renderShell();
    await click($('[data-testid="nav-tasks"]'));
    const dialog = () => $(".markdown-editor-confirm-backdrop .markdown-editor-confirm-dialog");
    for (const position of [1, 2, 3]) {
      expect(where()).toBe("/projects");
      expect(dialog()!.getAttribute("role")).toBe("alertdialog");
      expect($(".markdown-editor-confirm-queue")!.textContent).toBe(`${position} / 3`);
      expect($(`#${dialog()!.getAttribute("aria-labelledby")}`)!.textContent).toBe("当前文稿有未保存更改");
      expect([...dialog()!.querySelectorAll("button")].map((b) => b.className.split(" ").pop())).toEqual([
        "markdown-editor-confirm-cancel", "markdown-editor-confirm-discard", "markdown-editor-confirm-save",
      ]);
      await click($(position === 2 ? ".markdown-editor-confirm-discard" : ".markdown-editor-confirm-save"));
    }
    expect([dialog(), where()]).toEqual([null, "/tasks"]);
  });

  it("shows a single dirty manuscript without a queue line; cancelling stays and keeps the edits", async () => {
    dirtyEditor("a");
    await renderShell();
    await click($('[data-testid="nav-outputs"]'));
    expect($(".markdown-editor-confirm-dialog p")!.textContent).toBe("切换前，请选择保存更改、放弃更改或取消操作。");
    expect($(".markdown-editor-confirm-queue")).toBeNull();
    await click($(".markdown-editor-confirm-cancel"));
    expect([$(".markdown-editor-confirm-dialog"), where(), coordinator.hasDirtySessions()]).toEqual([null, "/projects", true]);
  });

  it("draws the dialog above an inert, unscrollable page with the focus in the dialog", async () => {
    dirtyEditor("a");
    dom.container.id = "root";
    await renderShell();
    await click($('[data-testid="nav-tasks"]'));
    const dialog = $(".markdown-editor-confirm-dialog")!;
    expect(dom.container.contains(dialog)).toBe(false);
    expect([dom.container.hasAttribute("inert"), dom.container.getAttribute("aria-hidden"), document.body.style.overflow]).toEqual([true, "true", "hidden"]);
    expect(document.activeElement).toBe($(".markdown-editor-confirm-cancel"));
    await click($(".markdown-editor-confirm-cancel"));
    expect([dom.container.hasAttribute("inert"), document.body.style.overflow]).toEqual([false, ""]);
  });

  it("says why a navigation did not go ahead while an editor runs an operation", async () => {
    dom.container.id = "root";
    const participant = dirtyEditor("a");
    participant.operationBlocked = () => true;
    localStorage.setItem("tessary.language", "en-US");
    await renderShell();
    await click($('[data-testid="nav-tasks"]'));
    expect(where()).toBe("/projects");
    expect($('[data-testid="leave-refusal-reason"]')!.textContent).toContain("cannot be interrupted");
    expect(document.activeElement).toBe($('[data-testid="leave-refusal-dismiss"]'));
    expect(dom.container.hasAttribute("inert")).toBe(true);
    await click($('[data-testid="leave-refusal-dismiss"]'));
    expect([$('[data-testid="leave-refusal"]'), dom.container.hasAttribute("inert")]).toEqual([null, false]);
  });

  it("offers to show or give up a dirty manuscript that no editor shows", async () => {
    const draft = { dirty: true };
    const identity = { ownerType: "literature", ownerId: "l1", channel: "primary", windowRole: "current", fileRefId: "f", sessionKey: "s", sessionGeneration: 1 };
    connectLiveSessions(() => [{ identity, dirty: draft.dirty, discardDraft: () => ((draft.dirty = false), true) }]);
    await renderShell();
    await click($('[data-testid="nav-tasks"]'));
    expect($('[data-testid="leave-refusal-reason"]')!.textContent).toContain("没有编辑器正在显示它");
    await click($('[data-testid="leave-refusal-show"]'));
    expect([where(), draft.dirty]).toEqual(["/literature", true]);
    await click($('[data-testid="nav-tasks"]'));
    await click($('[data-testid="leave-refusal-discard"]'));
    expect([where(), draft.dirty, $('[data-testid="leave-refusal"]')]).toEqual(["/tasks", false, null]);
  });

  it.each([
    ["zh-CN", "更改未放弃"],
    ["en-US", "The changes were not discarded"],
  ])("keeps the dialog and says so when the manuscript refuses the discard (%s)", async (language, said) => {
    localStorage.setItem("tessary.language", language);
    const draft = { dirty: true, refuse: true };
    const identity = { ownerType: "experiment", ownerId: "e1", channel: "primary", windowRole: "current", fileRefId: "f", sessionKey: "s", sessionGeneration: 1 };
    connectLiveSessions(() => (draft.dirty ? [{ identity, dirty: true, discardDraft: () => {
      if (draft.refuse) return false;
      draft.dirty = false;
      return true;
    } }] : []));
    await renderShell();
    await click($('[data-testid="nav-tasks"]'));
    await click($('[data-testid="leave-refusal-discard"]'));
    expect([where(), draft.dirty, $('[data-testid="leave-refusal"]') !== null]).toEqual(["/projects", true, true]);
    expect($('[data-testid="leave-refusal-discard-refused"]')!.textContent).toContain(said);
    // Once the manuscript's save has ended, the same button gives the changes up and goes on.
    draft.refuse = false;
    await click($('[data-testid="leave-refusal-discard"]'));
    expect([where(), draft.dirty, $('[data-testid="leave-refusal"]')]).toEqual(["/tasks", false, null]);
  });

  it.each([
    ["resultItem", "/outputs"], ["finding", "/outputs"], ["outputCandidate", "/outputs"], ["outputGap", "/outputs"], ["researchOutput", "/outputs"],
    ["experimentRun", "/experiments"], ["review", "/reviews"],
  ])("offers the page that holds the manuscript of its owner (%s)", async (ownerType, page) => {
    const identity = { ownerType, ownerId: "o1", channel: "primary", windowRole: "current", fileRefId: "f", sessionKey: "s", sessionGeneration: 1 };
    connectLiveSessions(() => [{ identity, dirty: true, discardDraft: () => false }]);
    await renderShell();
    await click($('[data-testid="nav-tasks"]'));
    await click($('[data-testid="leave-refusal-show"]'));
    expect(where()).toBe(page);
  });

  it.each([
    [{ status: "operation-blocked", error: "MANUSCRIPT_EDITOR_OPERATION_ACTIVE" }, "operation-active"],
    [{ status: "failed", error: "LIFECYCLE_SEQUENCE_BUSY" }, "sequence-busy"],
    [{ status: "unavailable", error: "DIRTY_SESSION_PRESENTATION_UNAVAILABLE" }, "unshown-session"],
    [{ status: "continued" }, undefined],
    [{ status: "decision-required" }, undefined],
  ] as const)("keeps the refusal %j as %s", (result, kind) => {
    reportLeaveRefusal(result as never, "APP_EXIT", () => {});
    expect(currentLeaveRefusal()?.kind).toBe(kind);
  });

  it("leaves modified and non-main-button clicks to the link", async () => {
    dirtyEditor("a");
    await renderShell();
    // Seen after the shell had its turn; then the page's own navigation is stopped (jsdom has none).
    const seen: boolean[] = [];
    const record = (event: Event) => {
      seen.push(event.defaultPrevented);
      event.preventDefault();
    };
    document.addEventListener("click", record);
    try {
      for (const init of [{ ctrlKey: true }, { metaKey: true }, { shiftKey: true }, { altKey: true }, { button: 1 }]) {
        await click($('[data-testid="nav-routes"]'), init);
        expect($(".markdown-editor-confirm-dialog")).toBeNull();
      }
      await click($('[data-testid="nav-routes"]'));
    } finally {
      document.removeEventListener("click", record);
    }
    expect(seen).toEqual([false, false, false, false, false, true]);
    expect($(".markdown-editor-confirm-dialog")).not.toBeNull();
  });

  it("closes the chat panel with its button or Escape and opens it again", async () => {
    await renderShell();
    const button = () => $('[data-testid="sidebar-ai-button"]')!;
    await click(button());
    expect([button().getAttribute("aria-expanded"), button().className, !!$("#global-ai-chat-panel")]).toEqual(["true", "sidebar-ai-button sidebar-ai-button-active", true]);
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect([button().getAttribute("aria-expanded"), $("#global-ai-chat-panel")]).toEqual(["false", null]);
    await click(button());
    await click(button());
    expect($("#global-ai-chat-panel")).toBeNull();
    // Under a dialog or an editor window the panel is out of reach; Escape there is not for it.
    await click(button());
    openModalLayer();
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    closeModalLayer();
    expect(!!$("#global-ai-chat-panel")).toBe(true);
  });
});

describe("closing the program window", () => {
  let closeHandlers: ((payload: unknown) => void)[] = [];
  let destroyed = 0;
  beforeEach(() => {
    closeHandlers = [];
    destroyed = 0;
    (window as { __MARLUNE__?: unknown }).__MARLUNE__ = {
      invoke: async (cmd: string) => {
        if (cmd === "shell|window_destroy") destroyed += 1;
        return null;
      },
      Channel: class {},
      listen: async (event: string, handler: (payload: unknown) => void) => {
        if (event === "shell://close-requested") closeHandlers.push(handler);
        return closeHandlers.length;
      },
      unlisten: async () => {},
      emit: async () => {},
    };
  });
  afterEach(() => {
    delete (window as { __MARLUNE__?: unknown }).__MARLUNE__;
  });

  const settle = () => act(async () => void (await new Promise((resolve) => setTimeout(resolve, 5))));
  const requestClose = async () => {
    await act(async () => closeHandlers.at(-1)!(null));
    await settle();
  };

  it("closes at once without unsaved manuscripts", async () => {
    await renderShell();
    await act(async () => void (await vi.waitFor(() => expect(closeHandlers.length).toBe(1))));
    await requestClose();
    expect(destroyed).toBe(1);
  });

  it("asks with the closing message first, closes after a save, and lets a second close through while the permit is armed", async () => {
    dirtyEditor("a");
    await renderShell();
    await act(async () => void (await vi.waitFor(() => expect(closeHandlers.length).toBe(1))));
    await requestClose();
    expect([destroyed, $(".markdown-editor-confirm-dialog p")!.textContent]).toEqual([0, "关闭前，请选择保存更改、放弃更改或取消关闭。"]);
    await click($(".markdown-editor-confirm-save"));
    await settle();
    expect([destroyed, $(".markdown-editor-confirm-dialog")]).toEqual([1, null]);

    act(() => coordinator.armFinalClosePermit());
    await requestClose();
    expect([destroyed, coordinator.getSnapshot().finalClosePermitArmed]).toEqual([2, false]);
  });
});

describe("route table", () => {
  const renderRoutes = (path: string) =>
    act(() =>
      dom.root.render(
        <MemoryRouter initialEntries={[path]}>
          <I18nProvider>
            <AppRoutes />
            <Probe />
          </I18nProvider>
        </MemoryRouter>,
      ),
    );

  it("shows the not-found view inside the shell for an unknown path", async () => {
    await renderRoutes("/no-such-page");
    expect($(".sidebar")).not.toBeNull();
    const notFound = $('[data-testid="not-found"]')!;
    expect([notFound.className, notFound.getAttribute("role"), notFound.textContent]).toEqual(["empty-state", "alert", "页面不存在请从左侧导航选择一个 Marlune 模块。"]);
  });

  it("redirects the empty path to the projects page", async () => {
    await renderRoutes("/");
    expect(where()).toBe("/projects");
  });
});
