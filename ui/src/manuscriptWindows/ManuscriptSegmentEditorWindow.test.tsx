// The editor layer over a fake backend: controlled typing and undo, composition applied once,
// template insertion at the caret, preview without raw HTML, saving, and closing through the
// leave coordinator.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { EditorLifecycleCoordinator } from "../shell/leaveCoordinator";
import { FAKE_PATH, openFakeSession } from "../manuscript/fakeBackend";
import ManuscriptSegmentEditorWindow, { type FooterAction, type ManuscriptSegmentEditorWindowProps } from "./ManuscriptSegmentEditorWindow";
import { findOutlineDescriptor } from "../data/outline/descriptors";
import { archiveBlock } from "../manuscript/workspace/archiveOutline";
import { LANGUAGE_STORAGE_KEY } from "../i18n/dictionary";
import { RawDraftProjectionRuntime } from "../manuscript/rawDraftProjection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const PATH = FAKE_PATH;

let root: Root;
let container: HTMLDivElement;
let closed: number;

async function mount(content: string, footerLeadingActions?: FooterAction[], extra: Partial<ManuscriptSegmentEditorWindowProps> = {}) {
  const { backend, sessions, handle } = await openFakeSession(content);
  const adapter = new RawDraftProjectionRuntime(sessions);
  const coordinator = new EditorLifecycleCoordinator();
  await act(async () => {
    root.render(
      <I18nProvider>
        <ManuscriptSegmentEditorWindow
          isOpen lifecycle={{ handle, presentationEpoch: 1, participantId: "experiment-current:k", readSession: () => sessions.getSession(handle) }}
          descriptorLookupIdentity={{ ownerType: "experiment", channel: "primary" }} entryKind="current" contentIdentity="k:1"
          sessionAdapter={adapter} coordinator={coordinator} saveFailedLabel="实验文稿保存失败。" onClose={() => { closed += 1; }}
          {...(footerLeadingActions ? { footerLeadingActions } : {})}
          {...extra}
        />
      </I18nProvider>,
    );
  });
  const region = container.querySelector<HTMLElement>(".manuscript-editor-region")!;
  return { backend, sessions, handle, region, adapter, coordinator };
}

function caret(region: HTMLElement, offset: number) {
  region.focus();
  const range = document.createRange();
  range.setStart(region.firstChild ?? region, offset);
  range.collapse(true);
  document.getSelection()!.removeAllRanges();
  document.getSelection()!.addRange(range);
}

async function input(region: HTMLElement, inputType: string, data?: string) {
  await act(async () => {
    region.dispatchEvent(new InputEvent("beforeinput", { inputType, data: data ?? null, cancelable: true, bubbles: true }));
  });
}

const button = (label: string) => [...container.querySelectorAll("button")].find((b) => b.textContent === label)!;
const click = (label: string) => act(async () => { button(label).click(); });

beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  closed = 0;
  localStorage.clear();
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

describe("manuscript editor window", () => {
  it("applies typing, line breaks, deletion, a composition and undo as whole-draft replacements", async () => {
    const { sessions, handle, region } = await mount("ab");
    caret(region, 1);
    await input(region, "insertText", "中");
    await input(region, "insertParagraph");
    expect(sessions.getSession(handle)!.draftRawText).toBe("a中\nb");
    await input(region, "deleteContentBackward");
    await act(async () => {
      region.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true }));
      region.dispatchEvent(new CompositionEvent("compositionend", { data: "文稿", bubbles: true }));
    });
    expect(sessions.getSession(handle)!.draftRawText).toBe("a中文稿b");
    expect(region.textContent).toBe("a中文稿b");
    await act(async () => { region.dispatchEvent(new KeyboardEvent("keydown", { key: "z", ctrlKey: true, bubbles: true })); });
    expect(sessions.getSession(handle)!.draftRawText).toBe("a中b");
    await input(region, "formatBold");
    expect(container.querySelector("[role=alert]")?.textContent).toBe("当前操作无法安全完成，草稿未修改。");
  });

  it("inserts a template at the caret and saves it, keeping the byte-order mark", async () => {
    const { backend, region } = await mount("\uFEFF# T\n\nend");
    caret(region, 4);
    await act(async () => { button("插入模板").dispatchEvent(new MouseEvent("mousedown", { bubbles: true })); });
    await click("插入模板");
    await act(async () => { container.querySelector<HTMLButtonElement>(".manuscript-template .primary-button")!.click(); });
    expect(region.textContent).toMatch(/^# T\n## 目的\n\n## 条件[\s\S]*## 备注\nend$/);
    expect(container.textContent).toContain("已插入，尚未保存。");
    await act(async () => { container.querySelector<HTMLButtonElement>(".manuscript-editor-footer .primary-button")!.click(); });
    expect(backend.files.get(PATH)!.content).toMatch(/^\uFEFF# T\n## 目的/);
  });

  it("previews tables, task lists and footnotes without rendering raw HTML", async () => {
    await mount("| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n\nNote[^1]\n\n[^1]: foot\n\n<script>alert(1)</script>\n\n![pic](x.png)");
    await click("预览");
    for (let i = 0; i < 20 && !container.querySelector(".manuscript-editor-preview"); i += 1) await act(() => new Promise((r) => setTimeout(r, 5)));
    const preview = container.querySelector(".manuscript-editor-preview")!;
    expect(preview.querySelector("table")).not.toBeNull();
    expect(preview.querySelector("input[type=checkbox]")).not.toBeNull();
    expect(preview.querySelector(".footnotes")).not.toBeNull();
    expect(preview.querySelector("script")).toBeNull();
    expect(preview.querySelector("img")).toBeNull();
    expect(preview.textContent).toContain("[图片: pic]");
  });

  it("shows the stale text when the file changed on disk, keeps the draft and refuses further edits", async () => {
    const { backend, sessions, handle, region } = await mount("v1");
    caret(region, 2);
    await input(region, "insertText", "!");
    backend.put(PATH, "theirs", true);
    await act(async () => { container.querySelector<HTMLButtonElement>(".manuscript-editor-footer .primary-button")!.click(); });
    expect(container.textContent).toContain("文稿已在磁盘上发生变化；当前草稿已保留，未覆盖外部修改。");
    expect(backend.files.get(PATH)!.content).toBe("theirs");
    expect(sessions.getSession(handle)!.draftRawText).toBe("v1!");
    expect(region.getAttribute("contenteditable")).toBe("false");
  });

  it.each(["reload", "discard"] as const)("drops the refusal of a stale save once the file is read again by a %s", async (how) => {
    const { backend, sessions, handle, region, adapter } = await mount("v1");
    caret(region, 2);
    await input(region, "insertText", "!");
    backend.put(PATH, "theirs", true);
    await act(async () => { container.querySelector<HTMLButtonElement>(".manuscript-editor-footer .primary-button")!.click(); });
    expect(container.querySelector(".manuscript-editor-message")?.textContent).toBe("文稿已在磁盘上发生变化；当前草稿已保留，未覆盖外部修改。");
    await act(async () => { await (how === "reload" ? adapter.reload({ runtimeHandle: handle, decision: "discard" }) : adapter.discard(handle)); });
    const shown = container.querySelector<HTMLElement>(".manuscript-editor-region")!;
    expect([container.querySelector(".manuscript-editor-message"), shown.textContent, shown.getAttribute("contenteditable"), sessions.getSession(handle)!.dirty]).toEqual([null, "theirs", "true", false]);
  });

  it.each(["the reload question", "the window's own close question"] as const)("keeps the reason of a refused save when %s saves again", async (way) => {
    const { backend, region, coordinator } = await mount("v1");
    caret(region, 2);
    await input(region, "insertText", "!");
    backend.put(PATH, "theirs", true);
    await click("保存文稿");
    const stale = "文稿已在磁盘上发生变化；当前草稿已保留，未覆盖外部修改。";
    let questionError: string | null | undefined;
    if (way === "the reload question") {
      let asked: { status: string } | undefined;
      act(() => { asked = coordinator.requestParticipant({ participantId: "experiment-current:k", trigger: "reload", continuationIntent: "RELOAD", surface: "application", continuation: () => undefined }); });
      expect(asked?.status).toBe("decision-required");
      await act(async () => { await coordinator.resolve(coordinator.getSnapshot().request!.requestToken, "save"); });
      questionError = coordinator.getSnapshot().request?.error;
    } else {
      await click("取消");
      await act(async () => { document.querySelector<HTMLButtonElement>(".markdown-editor-confirm-save")!.click(); });
      questionError = document.querySelector(".markdown-editor-confirm-dialog [role=alert]")?.textContent;
    }
    expect([questionError, container.querySelector(".manuscript-editor-message")?.textContent, backend.files.get(PATH)!.content, closed]).toEqual([stale, stale, "theirs", 0]);
  });

  it("closes a clean window at once and asks before closing a dirty one", async () => {
    await mount("x");
    await act(async () => { container.querySelector<HTMLButtonElement>(".manuscript-editor-close")!.click(); });
    expect(closed).toBe(1);
    const { region } = await mount("x");
    caret(region, 1);
    await input(region, "insertText", "y");
    await click("取消");
    expect(closed).toBe(1);
    expect(document.querySelector(".markdown-editor-confirm-dialog h2")?.textContent).toBe("当前文稿有未保存更改");
    await act(async () => { document.querySelector<HTMLButtonElement>(".markdown-editor-confirm-cancel")!.click(); });
    expect(closed).toBe(1);
    expect(region.textContent).toBe("xy");
    await click("取消");
    await act(async () => { document.querySelector<HTMLButtonElement>(".markdown-editor-confirm-discard")!.click(); });
    expect(closed).toBe(2);
  });

  it.each(["resolves", "rejects"] as const)("holds one lock while a save-as runs and releases it when the request %s", async (ending) => {
    let settle!: (ok: boolean) => void;
    const snapshots: unknown[] = [];
    const actions: FooterAction[] = [
      { key: "open", label: "打开文稿", onClick: () => undefined },
      { key: "reload", label: "重新加载", onClick: () => undefined },
      { key: "save-as-current", label: "另存为", intent: "save-as", onClick: (snapshot) => {
        snapshots.push(snapshot);
        return new Promise((resolve, reject) => { settle = (ok) => (ok ? resolve(undefined) : reject(new Error("x"))); });
      } },
    ];
    const { sessions, handle, region } = await mount("ab", actions);
    caret(region, 2);
    await input(region, "insertText", "c");
    await click("另存为");
    // The snapshot's digest is taken off the thread: on a loaded machine it may come after the click's turn.
    for (let i = 0; i < 200 && snapshots.length === 0; i += 1) await act(() => new Promise((r) => setTimeout(r, 5)));
    expect(snapshots).toHaveLength(1);
    expect((snapshots[0] as { mergedRawText: string }).mergedRawText).toBe("abc");
    // Typing, paste, save, preview, the footer actions and closing are all refused while it runs.
    // The region keeps its editable form (a large text is not laid out again) but is read-only and refuses every input.
    const locked = container.querySelector<HTMLElement>(".manuscript-editor-region")!;
    expect(locked.getAttribute("aria-readonly")).toBe("true");
    await input(locked, "insertText", "LOST");
    await act(async () => {
      const paste = new Event("paste", { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
      paste.clipboardData = { getData: () => "PASTED" };
      locked.dispatchEvent(paste);
    });
    expect(sessions.getSession(handle)!.draftRawText).toBe("abc");
    expect(locked.textContent).toBe("abc");
    expect(container.textContent).not.toContain("当前操作无法安全完成");
    for (const label of ["另存为", "打开文稿", "重新加载", "保存文稿", "预览", "取消"]) {
      for (const b of [...container.querySelectorAll("button")].filter((x) => x.textContent === label)) expect(b.disabled, label).toBe(true);
    }
    await click("×");
    expect(closed).toBe(0);
    expect(container.textContent).toContain("正在另存为，编辑与其他操作暂不可用…");
    await act(async () => settle(ending === "resolves"));
    expect(container.querySelector(".manuscript-editor-region")!.getAttribute("aria-readonly")).toBe("false");
    expect(button("保存文稿").disabled).toBe(false);
    expect(container.textContent).not.toContain("正在另存为");
  });

  it.each([
    ["zh-CN", "未填写"],
    ["en-US", "Not filled in"],
  ])("shows the page's context items beside the current manuscript only (%s)", async (language, empty) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    const items = [{ label: "实验目的与问题", value: "Why\nHow" }, { label: "条件摘要", value: "  " }];
    await mount("text", undefined, { readonlyContextItems: items });
    const sidebar = container.querySelector(".manuscript-editor-sidebar")!;
    expect([...sidebar.querySelectorAll("h3")].map((h) => h.textContent)).toEqual(["实验目的与问题", "条件摘要"]);
    expect([...sidebar.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Why", "How", empty]);
    expect(container.querySelector(".manuscript-editor-columns .manuscript-editor-region")).not.toBeNull();
    act(() => root.unmount());
    root = createRoot(container);
    await mount("text", undefined, { readonlyContextItems: items, entryKind: "independent" });
    expect(container.querySelector(".manuscript-editor-sidebar")).toBeNull();
  });

  it("cuts the outline archive out of the preview and lists its fields under the hint", async () => {
    const descriptor = findOutlineDescriptor({ ownerType: "experiment", channel: "primary" });
    const block = archiveBlock(descriptor, { purposeAndQuestion: "Archived purpose", methodSummary: "Archived method" }, "\n");
    await mount(`# Body\n\nVisible text\n\n${block}\nAfter`);
    await click("预览");
    for (let i = 0; i < 20 && !container.querySelector(".manuscript-editor-preview"); i += 1) await act(() => new Promise((r) => setTimeout(r, 5)));
    const preview = container.querySelector(".manuscript-editor-preview")!;
    expect(preview.textContent).toContain("Visible text");
    expect(preview.textContent).toContain("After");
    expect(preview.textContent).not.toContain("Archived");
    const archive = container.querySelector(".manuscript-editor-archive")!;
    expect(archive.querySelector("[role=note]")!.textContent).toBe("此区域作为文稿切换的可读区域，请勿修改格式。");
    const fields = [...archive.querySelectorAll(".structured-summary-section")].map((section) => [section.querySelector("h3")!.textContent, section.querySelector("li")!.textContent]);
    expect(fields).toEqual(descriptor.fields.map((field) => [field.displayLabel, ({ purposeAndQuestion: "Archived purpose", methodSummary: "Archived method" } as Record<string, string>)[field.stableKey] ?? "未填写"]));
  });

  it("shows an archive-only text as its field list and a block with an unknown field inline", async () => {
    await mount(archiveBlock(findOutlineDescriptor({ ownerType: "experiment", channel: "primary" }), {}, "\n"));
    await click("预览");
    for (let i = 0; i < 20 && !container.querySelector(".manuscript-editor-archive"); i += 1) await act(() => new Promise((r) => setTimeout(r, 5)));
    expect(container.textContent).not.toContain("当前文稿没有可预览的正文。");
    expect(container.querySelectorAll(".manuscript-editor-archive .structured-summary-empty")).toHaveLength(6);
    act(() => root.unmount());
    root = createRoot(container);
    const foreign = archiveBlock({ outlineHeading: "结构化纲要", fields: [{ stableKey: "x", displayLabel: "陌生字段" } as never] }, { x: "kept inline" }, "\n");
    await mount(`Body\n\n${foreign}`);
    await click("预览");
    for (let i = 0; i < 20 && !container.querySelector(".manuscript-editor-preview"); i += 1) await act(() => new Promise((r) => setTimeout(r, 5)));
    expect(container.querySelector(".manuscript-editor-archive")).toBeNull();
    expect(container.querySelector(".manuscript-editor-preview")!.textContent).toContain("kept inline");
  });

  it.each([
    ["zh-CN", "当前操作无法安全完成，草稿未修改。"],
    ["en-US", "The operation could not be completed safely; the draft was not changed."],
  ])("reports a change the browser made to the region on its own and draws the draft again (%s)", async (language, text) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    const { sessions, handle, region } = await mount("ab");
    caret(region, 1);
    await act(async () => {
      region.firstChild!.textContent = "aXb";
      region.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(region.textContent).toBe("ab");
    expect(sessions.getSession(handle)!.draftRawText).toBe("ab");
    const alert = container.querySelector("[role=alert]")!;
    expect(alert.textContent).toBe(text);
    expect(alert.getAttribute("data-code")).toBe("UNCONTROLLED_DOM_MUTATION");
  });

  describe("context insertion", () => {
    const context = (resolveMarkdown: () => Promise<string>) => ({ contextInsertion: { isAvailable: true, resolveMarkdown } });

    it("goes to the caret, and after a save with the caret outside the text to the end of the draft", async () => {
      const { sessions, handle, region } = await mount("ab", undefined, context(async () => "## Ctx"));
      caret(region, 1);
      await click("插入上下文结构");
      expect(sessions.getSession(handle)!.draftRawText).toBe("a\n\n## Ctx\n\nb");
      await click("保存文稿");
      document.getSelection()!.removeAllRanges();
      await click("插入上下文结构");
      expect(sessions.getSession(handle)!.draftRawText).toBe("a\n\n## Ctx\n\nb\n\n## Ctx");
      expect(container.querySelector(".manuscript-editor-message")?.textContent).toBe("已插入，尚未保存。");
    });

    it.each([
      ["the text was typed on while the context was read", "Z", "aZb"],
      ["the context is empty", "", "ab"],
    ])("leaves the draft alone with the insertion refusal when %s", async (_case, typed, expected) => {
      let resolve!: (markdown: string) => void;
      const { sessions, handle, region } = await mount("ab", undefined, context(() => new Promise((r) => { resolve = r; })));
      caret(region, 1);
      await click("插入上下文结构");
      if (typed) await input(region, "insertText", typed);
      await act(async () => resolve(typed ? "## Ctx" : ""));
      expect(sessions.getSession(handle)!.draftRawText).toBe(expected);
      expect(container.querySelector("[role=alert]")?.textContent).toBe("当前文稿无法完成插入，草稿未修改。");
    });
  });

  it.each([
    ["typing went on", async (region: HTMLElement) => { await input(region, "insertText", "Z"); }, "abZcd"],
    ["the caret moved", async (region: HTMLElement) => { caret(region, 4); }, "abcd"],
  ])("refuses a template in the panel when %s after it opened", async (_case, change, expected) => {
    const { sessions, handle, region } = await mount("abcd");
    caret(region, 2);
    await click("插入模板");
    await act(async () => { await change(region); });
    await act(async () => { container.querySelector<HTMLButtonElement>(".manuscript-template .primary-button")!.click(); });
    expect(sessions.getSession(handle)!.draftRawText).toBe(expected);
    expect(container.querySelector(".manuscript-template-panel [role=status]")?.textContent).toBe("文稿或插入位置已变化，请关闭模板面板并重新定位。");
  });

  it.each([
    ["its preparation", "beforeSave"],
    ["its adapter", "adapter"],
  ])("shows the page's failure label when %s throws", async (_case, thrower) => {
    const { region, adapter } = await mount("ab", undefined, thrower === "beforeSave" ? { beforeSave: () => Promise.reject(new Error("port down")) } : {});
    if (thrower === "adapter") adapter.save = () => Promise.reject(new Error("adapter down"));
    caret(region, 2);
    await input(region, "insertText", "c");
    await click("保存文稿");
    expect(container.querySelector(".manuscript-editor-message--error")?.textContent).toBe("实验文稿保存失败。");
    expect(button("保存文稿").disabled).toBe(false);
  });
});
