// The panel in a page over fake ports: opening steps, the "other" scope, the selection limit, late
// conversation reads and closing.
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../i18n/I18nProvider";
import { AiAssistantPanel } from "./AiAssistantPanel";
import type { AiPanelPorts } from "./panelPorts";
import { deferred, fakePorts, snapshotOf, tasks } from "./panelTestKit";
import { panelSelectionSourceRef } from "./frozenContext";
import { LAST_PROJECT_KEY, OTHER_SCOPE } from "./projectScope";
import type { AiPanelSlots, AiThreadSlotProps } from "./slotContract";
import { reactTestRoot } from "../reactRoot.testkit";
import { ContextPreviewView } from "../aiThread/ContextPreviewView";
import { afterFrames } from "../frames";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Row = Record<string, unknown>;

// A thread that shows what the panel gives it: the conversation, the gate and the notice.
const cancelStream = vi.fn();
const slots: AiPanelSlots = {
  thread: ({ state, actions, sendStatusNotice }: AiThreadSlotProps) => {
    actions.registerCancel(cancelStream);
    return (
      <div data-testid="thread" data-conversation={state.conversationId ?? ""}>
        <textarea data-testid="question" value={state.question} onChange={(event) => actions.setQuestion(event.target.value)} />
        <button type="button" data-testid="send" disabled={state.sendGate !== "ready"}>send</button>
        {/* What the real thread reports after an answered question. */}
        <button type="button" data-testid="answered" onClick={() => (actions.clearError(), actions.conversationChanged())}>answered</button>
        {sendStatusNotice}
      </div>
    );
  },
};

beforeEach(() => {
  localStorage.clear();
  cancelStream.mockReset();
});
const dom = reactTestRoot();

const onClose = vi.fn();
const mount = (ports: AiPanelPorts) =>
  act(async () => {
    dom.root.render(
      <I18nProvider>
        <AiAssistantPanel ports={ports} slots={slots} onClose={onClose} onContextDirty={() => undefined} />
      </I18nProvider>,
    );
  });
// The panel once it has opened: the newest conversation and the model are read after the frame that
// shows the history and the one after it.
const opened = () => act(() => new Promise<void>((resolve) => afterFrames(2, resolve)));
const render = async (ports: AiPanelPorts) => {
  await mount(ports);
  await opened();
};

const $ = (selector: string) => dom.container.querySelector(selector) as HTMLElement | null;
const byTestId = (id: string) => $(`[data-testid="${id}"]`);
const text = (id: string) => byTestId(id)?.textContent ?? "";
const click = (element: Element | null) => act(async () => void (element as HTMLElement).click());
const buttonNamed = (label: string) => [...dom.container.querySelectorAll("button")].find((button) => button.textContent?.includes(label)) ?? null;

function change(element: Element | null, value: string) {
  const field = element as HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;
  const prototype = field instanceof HTMLSelectElement ? HTMLSelectElement.prototype : field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  return act(async () => {
    Object.getOwnPropertyDescriptor(prototype, "value")!.set!.call(field, value);
    field.dispatchEvent(new Event(field instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

describe("the AI panel", () => {
  it("opens with the model card, the greeting, the history and the most recent conversation and project", async () => {
    await render(fakePorts());
    expect(text("ai-panel-model-card")).toContain("mock-1");
    expect(dom.container.textContent).toContain("小林，我们从哪里继续呢");
    expect(text("ai-panel-history")).toContain("对话历史 2");
    expect(byTestId("thread")?.dataset.conversation).toBe("c-new");
    expect((byTestId("global-ai-project-scope") as HTMLSelectElement).value).toBe("p2");
    expect($("#global-ai-chat-panel")?.getAttribute("aria-labelledby")).toBe("global-ai-chat-panel-title");
    expect($("#global-ai-chat-panel-title")?.textContent).toBe("AI辅助");
  });

  it.each([
    ["zh-CN", ["AI辅助", "AI模型设置服务提供方mock模型mock-1", "小林，我们从哪里继续呢"]],
    // Texts without an English one stay as they are; the settings button has the dictionary's.
    ["en-US", ["AI辅助", "AI模型Settings服务提供方mock模型mock-1", "小林，我们从哪里继续呢"]],
  ])("names its frame in %s", async (language, said) => {
    localStorage.setItem("tessary.language", language);
    await render(fakePorts());
    expect([$("#global-ai-chat-panel-title")?.textContent, text("ai-panel-model-card"), $(".ai-panel-greeting")?.textContent]).toEqual(said);
  });

  it("draws a long history's first screen at once and the rest a batch a frame from the second frame after it", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    try {
      const conversations = Array.from({ length: 300 }, (_, i) => ({ id: `c-${i}`, updatedAt: `2026-01-01T08:${String(59 - (i % 60)).padStart(2, "0")}:00.000Z`, firstUserMessage: `问题 ${i}` }));
      await mount(fakePorts({ listConversations: async () => conversations }));
      const entries = () => [...dom.container.querySelectorAll(".ai-panel-history__entry")].map((entry) => entry.textContent);
      expect(text("ai-panel-history")).toContain("对话历史 300");
      expect(entries()).toHaveLength(40);
      expect(entries()[0]).toContain("问题 0");
      const nextFrame = () => act(async () => {
        frames.splice(0).forEach((frame) => frame(0));
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
      // The frame after the first screen draws nothing more of the history.
      await nextFrame();
      expect(entries()).toHaveLength(40);
      await nextFrame();
      expect(entries()).toHaveLength(140);
      await nextFrame();
      await nextFrame();
      expect(entries()).toHaveLength(300);
      expect(entries()[299]).toContain("问题 299");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("while it opens says it is reading, never that there is nothing or that the model is unavailable", async () => {
    const history = deferred<Row[]>();
    const status = deferred<Awaited<ReturnType<AiPanelPorts["providerStatus"]>>>();
    await mount(fakePorts({ listConversations: () => history.promise, providerStatus: () => status.promise }));
    const reading = () => [text("ai-panel-history"), text("ai-panel-model-card"), $(".global-ai-chat-panel__workspace")!.textContent];
    expect(reading()).toEqual(["对话历史正在读取对话…", "AI模型设置服务提供方读取中…模型读取中…", expect.stringContaining("正在读取对话…")]);
    // Not even for one change of the page between the history and its newest conversation.
    const saidEmpty: string[] = [];
    const watch = new MutationObserver(() => void (byTestId("ai-panel-no-conversation") && saidEmpty.push(text("ai-panel-no-conversation"))));
    watch.observe(dom.container, { subtree: true, childList: true, characterData: true });
    await act(async () => history.resolve(await fakePorts().listConversations()));
    await opened();
    watch.disconnect();
    expect(saidEmpty).toEqual([]);
    expect(text("ai-panel-history")).toContain("对话历史 2");
    expect(text("ai-panel-model-card")).toContain("读取中…");
    await act(async () => status.resolve(await fakePorts().providerStatus()));
    expect(text("ai-panel-model-card")).toBe("AI模型设置服务提供方mock模型mock-1");
  });

  it("calls a history that could not be read neither empty nor loading", async () => {
    await render(fakePorts({ listConversations: () => Promise.reject(new Error("locked")) }));
    expect(text("ai-panel-history")).toBe("对话历史暂时无法读取对话历史。");
    expect(text("ai-panel-error")).toBe("对话历史暂不可用暂时无法读取对话历史。");
    expect(text("ai-panel-no-conversation")).toContain("开始一次对话");
    expect(dom.container.textContent).not.toContain("正在读取");
  });

  it.each([
    ["the conversation's read fails first", ["thread", "materials"]],
    ["the materials read fails first", ["materials", "thread"]],
  ] as const)("shows a failed conversation read whatever else fails after it: %s", async (_case, order) => {
    const reads = { thread: deferred<Row>(), materials: deferred<never>() };
    await render(fakePorts({
      readConversation: (id) => (id === "c-new" ? reads.thread.promise : Promise.resolve(snapshotOf(id))),
      listAttachments: () => reads.materials.promise,
    }));
    for (const read of order) await act(async () => reads[read].reject(new Error("locked")));
    expect(text("ai-panel-error")).toBe(order[1] === "thread" ? "对话暂不可用暂时无法打开所选对话。" : "关联材料暂不可用暂时无法读取可用材料列表，请稍后重试。");
    expect(dom.container.textContent).toContain("暂时无法打开所选对话。");
    expect(dom.container.textContent).not.toContain("正在读取对话…");
    expect(byTestId("thread")).toBeNull();
    // Another conversation that opens ends that failure.
    await click(buttonNamed("旧问题"));
    expect(byTestId("thread")?.dataset.conversation).toBe("c-old");
    expect(dom.container.textContent).not.toContain("暂时无法打开所选对话。");
  });

  it("after an answered question still says the research objects could not be read, in the box, the counts and the list", async () => {
    await render(fakePorts({ listObjects: () => Promise.reject(new Error("locked")) }));
    await click(byTestId("ai-panel-context-entry"));
    const failed = "研究对象暂不可用暂时无法读取当前课题的研究对象，请稍后重试。";
    const builder = () => [text("ai-panel-error"), buttonNamed("研究任务")!.textContent, text("ai-panel-objects-failed")];
    expect(builder()).toEqual([failed, "研究任务 –", "暂时无法读取当前课题的研究对象，请稍后重试。"]);
    await click(buttonNamed("返回聊天"));
    await click(byTestId("answered"));
    expect(text("ai-panel-error")).toBe(failed);
    await click(byTestId("ai-panel-context-entry"));
    expect(builder()).toEqual([failed, "研究任务 –", "暂时无法读取当前课题的研究对象，请稍后重试。"]);
    expect(dom.container.textContent).not.toContain("当前课题没有此类对象。");
  });

  it("marks the history as not refreshed while a re-read of it fails, until one works", async () => {
    let fail = false;
    const listConversations = () => (fail ? Promise.reject(new Error("busy")) : fakePorts().listConversations());
    await render(fakePorts({ listConversations }));
    fail = true;
    await click(byTestId("answered"));
    expect(text("ai-panel-history")).toContain("历史列表暂未刷新。");
    expect(text("ai-panel-history")).toContain("最新的问题");
    fail = false;
    await click(byTestId("answered"));
    expect(text("ai-panel-history")).not.toContain("暂未刷新");
  });

  it("leaves the model card unavailable and names the boundary when the status cannot be read", async () => {
    await render(fakePorts({ providerStatus: () => Promise.reject(new Error("down")) }));
    expect(text("ai-panel-model-card")).toContain("服务提供方不可用");
    await change(byTestId("question"), "为什么？");
    expect(text("ai-panel-send-notice")).toBe("AI 服务配置暂不可用。");
  });

  it("with the other scope disables building and sending and asks for a valid project", async () => {
    await render(fakePorts());
    await change(byTestId("question"), "为什么？");
    expect((byTestId("send") as HTMLButtonElement).disabled).toBe(false);
    await change(byTestId("global-ai-project-scope"), OTHER_SCOPE);
    expect((byTestId("send") as HTMLButtonElement).disabled).toBe(true);
    expect(text("ai-panel-send-notice")).toBe("需要选择课题范围。");
    expect((byTestId("ai-panel-context-entry") as HTMLButtonElement).disabled).toBe(true);
    expect(localStorage.getItem(LAST_PROJECT_KEY)).toBeNull();
  });

  it("with an unreadable project list shows the note and keeps sending blocked", async () => {
    await render(fakePorts({ listProjects: () => Promise.reject(new Error("locked")) }));
    expect(dom.container.textContent).toContain("课题列表加载失败，请稍后重试。");
    await change(byTestId("question"), "为什么？");
    expect((byTestId("send") as HTMLButtonElement).disabled).toBe(true);
    expect(text("ai-panel-send-notice")).toBe("需要选择课题范围。");
  });

  it("lets a user without any project send without one", async () => {
    await render(fakePorts({ listProjects: async () => [] }));
    await change(byTestId("question"), "为什么？");
    expect((byTestId("send") as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ["a .markdown file is refused", "notes.markdown", "# hi", "无法添加本次附件当前附件类型暂不支持", false],
    ["invalid UTF-8 is refused once read", "bad.md", new Uint8Array([0xc3, 0x28]), "无法添加本次附件当前附件类型暂不支持", false],
    ["a Markdown file is accepted for the next call", "notes.md", "# 方法", "", true],
  ])("attachment: %s", async (_name, name, content, error, chip) => {
    const thread: AiPanelSlots = { thread: ({ composerAttachments }) => <div>{composerAttachments}</div> };
    await act(async () => {
      dom.root.render(<I18nProvider><AiAssistantPanel ports={fakePorts()} slots={thread} onClose={onClose} onContextDirty={() => undefined} /></I18nProvider>);
    });
    await opened();
    const input = byTestId("ai-one-shot-input") as HTMLInputElement;
    Object.defineProperty(input, "files", { configurable: true, value: [new File([content], name)] });
    await act(async () => void input.dispatchEvent(new Event("change", { bubbles: true })));
    await act(async () => await new Promise((done) => setTimeout(done, 0)));
    expect(text("ai-panel-error")).toBe(error);
    expect(!!byTestId("ai-one-shot-chip")).toBe(chip);
  });

  it("reads the research objects only once the builder shows them", async () => {
    const listObjects = vi.fn(fakePorts().listObjects);
    await render(fakePorts({ listObjects }));
    expect(text("ai-panel-history")).toContain("对话历史 2");
    expect(listObjects).not.toHaveBeenCalled();
    await click(byTestId("ai-panel-context-entry"));
    await click(buttonNamed("研究任务"));
    expect(listObjects).toHaveBeenCalledTimes(1);
    expect(dom.container.querySelectorAll('[data-testid="ai-panel-objects"] input')).toHaveLength(6);
  });

  it("refuses a sixth object with the limit message and keeps the five", async () => {
    await render(fakePorts());
    await click(byTestId("ai-panel-context-entry"));
    await click(buttonNamed("研究任务"));
    const boxes = [...dom.container.querySelectorAll<HTMLInputElement>('[data-testid="ai-panel-objects"] input')];
    for (const box of boxes) await click(box);
    expect(text("ai-panel-error")).toBe("已达到选择上限每次最多选择 5 个研究对象。");
    expect(dom.container.querySelectorAll(".ai-panel-chips li")).toHaveLength(5);
    expect(boxes.filter((box) => box.checked)).toHaveLength(5);
    await click(byTestId("ai-panel-build"));
    expect(byTestId("ai-panel-context-placeholder")).not.toBeNull();
  });

  it("restores the project, context detail and objects frozen in a conversation's latest call", async () => {
    const older = { id: "a1", startedAt: "2026-12-14T08:00:00.000Z", contextSourceRefs: [panelSelectionSourceRef({ projectId: "p2", contextDetail: "BRIEF", selectedObjects: [tasks[5]!] })] };
    const latest = { id: "a2", startedAt: "2026-12-14T09:00:00.000Z", contextSourceRefs: [{ field: "constraintDescriptor" }, panelSelectionSourceRef({ projectId: "p1", contextDetail: "DETAILED", selectedObjects: [tasks[0]!, tasks[1]!] })] };
    await render(fakePorts({ readConversation: async (id) => ({ ...snapshotOf(id), callAttempts: id === "c-old" ? [latest, older] : [] }) }));
    await click(buttonNamed("旧问题"));
    expect((byTestId("global-ai-project-scope") as HTMLSelectElement).value).toBe("p1");
    expect(text("ai-panel-context-entry")).toContain("已选择 2 个对象");
    await click(byTestId("ai-panel-context-entry"));
    expect((byTestId("global-ai-builder-context-mode") as HTMLSelectElement).value).toBe("DETAILED");
  });

  it("drops the late reply of a conversation the user has left", async () => {
    const slow = deferred<Row>();
    await render(fakePorts({ readConversation: (id) => (id === "c-old" ? slow.promise : Promise.resolve(snapshotOf(id))) }));
    await click(buttonNamed("旧问题"));
    await click(buttonNamed("最新的问题"));
    await change(byTestId("question"), "为什么？");
    expect((byTestId("send") as HTMLButtonElement).disabled).toBe(false);
    await act(async () => slow.resolve(snapshotOf("c-old")));
    // Applying the old reply would leave a loaded conversation that is not the selected one.
    expect(byTestId("thread")?.dataset.conversation).toBe("c-new");
    expect((byTestId("send") as HTMLButtonElement).disabled).toBe(false);
  });

  it("creates a conversation and says so when the history could not be refreshed", async () => {
    let lists = 0;
    const ports = fakePorts({
      listConversations: async () => {
        lists += 1;
        if (lists > 1) throw new Error("busy");
        return [];
      },
    });
    await render(ports);
    expect(text("ai-panel-no-conversation")).toContain("开始一次对话");
    await click(buttonNamed("＋ 新建对话"));
    expect(byTestId("thread")?.dataset.conversation).toBe("c-created");
    expect(text("ai-panel-error")).toBe("对话历史暂不可用新对话已打开，但历史列表暂未刷新。");
  });

  it("opens at the viewport less the margins, resizes and drags within them and re-clamps on a window resize", async () => {
    const setViewport = (width: number, height: number) => {
      Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
      Object.defineProperty(window, "innerHeight", { configurable: true, value: height });
    };
    setViewport(960, 640);
    await render(fakePorts());
    const panel = $("#global-ai-chat-panel")!;
    const box = () => [panel.style.left, panel.style.top, panel.style.width, panel.style.height].join(" ");
    expect(box()).toBe("12px 12px 936px 616px");
    const pointer = (target: Element, type: string, x: number, y: number) =>
      act(async () => void target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button: 0, clientX: x, clientY: y })));
    const handle = byTestId("global-ai-chat-panel-resize")!;
    await pointer(handle, "pointerdown", 900, 600);
    expect(panel.classList.contains("is-resizing")).toBe(true);
    await pointer(handle, "pointermove", 0, 0);
    await pointer(handle, "pointerup", 0, 0);
    expect(box()).toBe("12px 12px 680px 520px");
    const title = $("#global-ai-chat-panel-title")!;
    await pointer(title, "pointerdown", 100, 100);
    expect(panel.classList.contains("is-dragging")).toBe(true);
    await pointer(title, "pointermove", 2000, 2000);
    await pointer(title, "pointerup", 2000, 2000);
    expect(box()).toBe("268px 108px 680px 520px");
    await pointer(buttonNamed("关闭")!, "pointerdown", 0, 0);
    expect(panel.classList.contains("is-dragging")).toBe(false);
    setViewport(800, 600);
    await act(async () => void window.dispatchEvent(new Event("resize")));
    expect(box()).toBe("108px 68px 680px 520px");
    setViewport(1024, 768);
  });

  it("runs the hosted views' cancels when it closes", async () => {
    await render(fakePorts());
    expect(byTestId("thread")).not.toBeNull();
    act(() => dom.root.render(<I18nProvider><div /></I18nProvider>));
    expect(cancelStream).toHaveBeenCalled();
  });

});

describe("editing the built context", () => {
  // The thread shows the context it would send; the context view is the real one.
  const editingSlots: AiPanelSlots = {
    thread: ({ state }) => <div data-testid="thread" data-context-length={state.builtContext?.markdown.length ?? -1} data-context-start={state.builtContext?.markdown.slice(0, 20) ?? ""} />,
    contextPreview: (props) => <ContextPreviewView {...props} />,
  };
  const dirtyReports: boolean[] = [];
  // The question may be drawn outside the panel's root (in the modal layer): look for it in the whole document.
  const question = () => document.querySelector<HTMLElement>('[data-testid="ai-context-discard-dialog"]');
  const questionButton = (label: string) => [...(question()?.querySelectorAll("button") ?? [])].find((button) => button.textContent === label) ?? null;

  async function buildAndEdit(text: string) {
    dirtyReports.length = 0;
    await act(async () => {
      dom.root.render(<I18nProvider><AiAssistantPanel ports={fakePorts()} slots={editingSlots} onClose={onClose} onContextDirty={(dirty) => void dirtyReports.push(dirty)} /></I18nProvider>);
    });
    await opened();
    await click(byTestId("ai-panel-context-entry"));
    await click(buttonNamed("研究任务"));
    await click(dom.container.querySelector('[data-testid="ai-panel-objects"] input'));
    await click(byTestId("ai-panel-build"));
    await click(byTestId("ai-context-edit"));
    await change($(".ai-context-editor textarea"), text);
  }

  it.each([
    ["a short edit", "# 课题\n\n只看方法部分"],
    ["an empty context", ""],
    ["a 1 MiB context", "x".repeat(1024 * 1024)],
  ])("asks before 返回聊天 drops unsaved edits and sends the saved text: %s", async (_case, text) => {
    await buildAndEdit(text);
    expect(dirtyReports.at(-1)).toBe(true);
    await click(buttonNamed("返回聊天"));
    expect(question()?.textContent).toContain("放弃编辑并返回聊天");
    await click(questionButton("继续编辑"));
    expect(question()).toBeNull();
    expect(($(".ai-context-editor textarea") as HTMLTextAreaElement).value).toBe(text);
    await click(byTestId("ai-context-save"));
    expect(dirtyReports.at(-1)).toBe(false);
    expect($(".ai-context-editor textarea")).toBeNull();
    await click(buttonNamed("返回聊天"));
    expect(question()).toBeNull();
    expect([byTestId("thread")!.dataset.contextLength, byTestId("thread")!.dataset.contextStart]).toEqual([String(text.length), text.slice(0, 20)]);
  });

  it.each([
    ["zh-CN", "有未保存的上下文编辑", ["继续编辑", "放弃编辑并返回聊天"]],
    ["en-US", "There are unsaved context edits", ["Keep editing", "Discard edits and return to chat"]],
  ])("asks before 返回聊天 in one language (%s)", async (language, heading, labels) => {
    localStorage.setItem("tessary.language", language);
    await buildAndEdit("draft");
    await click(buttonNamed("返回聊天"));
    expect([question()!.querySelector("h2")!.textContent, [...question()!.querySelectorAll("button")].map((button) => button.textContent)]).toEqual([heading, labels]);
  });

  it("forgets the edits of a context that a changed answer detail discarded", async () => {
    await buildAndEdit("soon discarded");
    await change(byTestId("global-ai-output-detail"), "DETAILED");
    expect(dirtyReports.at(-1)).toBe(false);
    await click(buttonNamed("返回聊天"));
    expect(question()).toBeNull();
    expect(byTestId("thread")!.dataset.contextLength).toBe("-1");
  });

  it("drops the edits when the person confirms, and leaves the close question to the shell", async () => {
    await buildAndEdit("abandoned");
    await click(buttonNamed("关闭"));
    expect(onClose).toHaveBeenLastCalledWith("panel");
    await click(buttonNamed("返回聊天"));
    await click(questionButton("放弃编辑并返回聊天"));
    expect(dirtyReports.at(-1)).toBe(false);
    expect(byTestId("thread")!.dataset.contextStart).toBe("# 课题");
  });
});
