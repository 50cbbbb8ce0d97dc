// The Data import section: refusals before reading, the issue list, preview, confirm and cancel.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LANGUAGE_STORAGE_KEY } from "../../i18n/dictionary";
import { I18nProvider } from "../../i18n/I18nProvider";
import { DataImportSection } from "./DataImportSection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const created = vi.hoisted(() => ({ calls: [] as string[] }));
vi.mock("../../import/defaultImportServices", () => {
  const store = new Map<string, Record<string, unknown>>();
  let next = 0;
  const create = (op: string) => async (input: Record<string, unknown>) => {
    created.calls.push(op);
    const stored = { ...input, id: `id-${(next += 1)}` };
    store.set(stored.id, stored);
    return stored;
  };
  const read = async (id: string) => store.get(id);
  return { defaultImportRegistry: () => ({ createProject: create("createProject"), getProjectById: read }) };
});

const SMALL = JSON.stringify({ schema: "marlune.project-import", version: 1, project: { ref: "p", title: "导入课题" }, objects: {} });

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  created.calls = [];
  localStorage.setItem(LANGUAGE_STORAGE_KEY, "en-US");
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<I18nProvider><DataImportSection /></I18nProvider>));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

async function pickFile(name: string, text: string, size?: number) {
  const file = new File([text], name, { type: "application/json" });
  if (size !== undefined) Object.defineProperty(file, "size", { value: size });
  // jsdom's File has no text(); the page reads through it.
  const read = vi.fn(async () => text);
  Object.defineProperty(file, "text", { value: read });
  const input = host.querySelector<HTMLInputElement>('[data-testid="data-import-file"]')!;
  Object.defineProperty(input, "files", { value: [file], configurable: true });
  await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
  await act(async () => {});
  return read;
}
const click = async (testId: string) => act(async () => host.querySelector<HTMLButtonElement>(`[data-testid="${testId}"]`)!.click());

describe("DataImportSection", () => {
  it.each([
    ["a wrong suffix", "data.txt", undefined, "Select a .json file."],
    ["an oversized file", "big.JSON", 2_097_153, "The file exceeds the 2097152-byte Import v1 limit."],
  ])("refuses %s without reading it", async (_n, name, size, message) => {
    const read = await pickFile(name, SMALL, size);
    expect(read).not.toHaveBeenCalled();
    expect(host.querySelector('[role="alert"]')?.textContent).toBe(message);
  });

  it("lists the issues of a failed preflight", async () => {
    await pickFile("bad.json", "{");
    expect(host.querySelector('[data-testid="data-import-issues"]')?.textContent).toContain("INVALID_JSON $: The selected file is not valid JSON.");
  });

  it("previews, then creates only on confirm and shows the outcome", async () => {
    await pickFile("small.json", SMALL);
    const preview = host.querySelector('[data-testid="data-import-preview"]')!.textContent;
    expect(preview).toContain("New Project to create: 导入课题");
    expect(preview).toContain("1 new business objects and 0 explicit relations.");
    expect(created.calls).toEqual([]);
    await click("data-import-confirm");
    expect(created.calls).toEqual(["createProject"]);
    expect(host.querySelector('[data-testid="data-import-status"]')?.textContent).toBe("SUCCESS — 导入课题 (id-1)");
  });

  it("cancels without writing", async () => {
    await pickFile("small.json", SMALL);
    await click("data-import-cancel");
    expect(created.calls).toEqual([]);
    expect(host.textContent).toContain("Canceled; no business objects were written.");
    expect(host.querySelector('[data-testid="data-import-preview"]')).toBeNull();
  });
});
