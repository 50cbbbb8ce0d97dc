// The editor layer over a fake backend: controlled typing and undo, composition applied once,
// template insertion at the caret, preview without raw HTML, saving, and closing through the
// leave coordinator.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { EditorLifecycleCoordinator } from "../shell/leaveCoordinator";
import { FAKE_PATH, openFakeSession } from "../manuscript/fakeBackend";
import ManuscriptSegmentEditorWindow, { type FooterAction } from "./ManuscriptSegmentEditorWindow";
import { RawDraftProjectionRuntime } from "../manuscript/rawDraftProjection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const PATH = FAKE_PATH;

let root: Root;
let container: HTMLDivElement;
let closed: number;

async function mount(content: string, footerLeadingActions?: FooterAction[]) {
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
        />
      </I18nProvider>,
    );
  });
  const region = container.querySelector<HTMLElement>(".manuscript-editor-region")!;
  return { backend, sessions, handle, region };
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
});
