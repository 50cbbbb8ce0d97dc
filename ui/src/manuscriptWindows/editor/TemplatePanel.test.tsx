// The template panel's form on a disk with no room for the templates: refused in the panel with what
// was typed kept and nothing stored, then stored by the same form once there is room.
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../i18n/I18nProvider";
import { translateEditorText } from "../../manuscript/editor/editorTexts";
import { MarkdownTemplateStore, readUserTemplates, TEMPLATE_STORAGE_KEY } from "../../manuscript/editor/templateStore";
import { pageMountPoint, type } from "../../pages/pageTestKit";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The backend's answer to the room check; every other command has no backend here.
const disk = vi.hoisted(() => ({ room: true }));
vi.mock("../../bridge/bridge", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../bridge/bridge")>()),
  invoke: async (cmd: string) => (cmd === "web_storage_has_room" ? { kind: "ok", value: disk.room } : { kind: "no-bridge" }),
}));

const { TemplatePanel } = await import("./TemplatePanel");

const page = pageMountPoint();
const $ = <T extends HTMLElement>(selector: string) => page.container.querySelector<T>(selector);
const button = (text: string) => [...page.container.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === text)!;
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 20)));

beforeEach(() => {
  disk.room = true;
});

describe("template panel", () => {
  it.each([
    ["zh-CN", "磁盘已满，数据库无法写入，未保存任何内容。"],
    ["en-US", "The disk is full and the database cannot be written; nothing was saved."],
  ] as const)("(%s) refuses a new template the disk has no room for in the panel, keeping the form, and saves it with room", async (language, said) => {
    localStorage.setItem("tessary.language", language);
    const store = new MarkdownTemplateStore(() => language);
    const tr = (zh: string) => translateEditorText(language, zh);
    await page.mount(<I18nProvider><TemplatePanel store={store} scope="common" tr={tr} onInsert={() => undefined} onClose={() => undefined} /></I18nProvider>);
    await act(async () => button(tr("新建模板")).click());
    await type($<HTMLInputElement>(".manuscript-template-form input"), "Field notes");
    await type($<HTMLTextAreaElement>(".manuscript-template-form textarea"), "## Site");

    disk.room = false;
    await act(async () => button(tr("保存模板")).click());
    await settle();
    expect($("[role=status]")?.textContent).toBe(said);
    expect($<HTMLInputElement>(".manuscript-template-form input")?.value).toBe("Field notes");
    expect($<HTMLTextAreaElement>(".manuscript-template-form textarea")?.value).toBe("## Site");
    expect(localStorage.getItem(TEMPLATE_STORAGE_KEY)).toBeNull();

    disk.room = true;
    await act(async () => button(tr("保存模板")).click());
    await settle();
    expect($("[role=status]")?.textContent).toBe(tr("模板已保存。"));
    expect($(".manuscript-template-form")).toBeNull();
    expect(readUserTemplates().map((t) => [t.name, t.body])).toEqual([["Field notes", "## Site"]]);
  });
});
