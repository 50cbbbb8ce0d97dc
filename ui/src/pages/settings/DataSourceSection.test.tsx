// The data-source selector: the dialog's comparison, Escape, the read-back check and what is reported.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DATA_SOURCE_MODE_CHANGE_EVENT, DATA_SOURCE_MODE_KEY } from "../../data/dataSourceMode";
import type { WriteFeedback } from "../../data/writeFeedback";
import { LANGUAGE_STORAGE_KEY } from "../../i18n/dictionary";
import { I18nProvider } from "../../i18n/I18nProvider";
import { DataSourceSection } from "./DataSourceSection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;
let reported: WriteFeedback[];

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(LANGUAGE_STORAGE_KEY, "en-US");
  reported = [];
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<I18nProvider><DataSourceSection onFeedback={(feedback) => reported.push(feedback)} /></I18nProvider>));
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

// The dialog is rendered into document.body, outside the host.
const q = <T extends Element>(id: string) => document.querySelector<T>(`[data-testid="${id}"]`);
const text = (id: string) => q(id)?.textContent ?? null;
async function choose(mode: string) {
  const select = q<HTMLSelectElement>("data-source-select")!;
  await act(async () => {
    select.value = mode;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
}
const click = async (id: string) => act(async () => q<HTMLButtonElement>(id)!.click());

describe("DataSourceSection", () => {
  it("choosing the selected mode opens nothing", async () => {
    await choose("auto");
    expect(q("data-source-dialog")).toBeNull();
  });

  it("switches to sqlite outside the desktop shell and reports the effective fallback", async () => {
    await choose("sqlite");
    expect(text("data-source-current")).toBe("Current: Auto → localStorage");
    expect(text("data-source-after")).toBe("After switch: SQLite → localStorage");
    await click("data-source-confirm");
    expect(q("data-source-dialog")).toBeNull();
    expect(localStorage.getItem(DATA_SOURCE_MODE_KEY)).toBe("sqlite");
    expect(q<HTMLSelectElement>("data-source-select")!.value).toBe("sqlite");
    expect(reported.map((feedback) => [feedback.operation, feedback.status])).toEqual([["settings.dataSource.update", "success"]]);
  });

  it("Escape closes the dialog, keeps the mode and reports nothing", async () => {
    await choose("localStorage");
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(q("data-source-dialog")).toBeNull();
    expect(localStorage.getItem(DATA_SOURCE_MODE_KEY)).toBeNull();
    expect(q<HTMLSelectElement>("data-source-select")!.value).toBe("auto");
    expect(reported).toEqual([]);
  });

  it("a read-back that differs keeps the dialog open, restores the previous mode and reports an error", async () => {
    localStorage.setItem(DATA_SOURCE_MODE_KEY, "sqlite");
    await act(async () => window.dispatchEvent(new CustomEvent(DATA_SOURCE_MODE_CHANGE_EVENT, { detail: { mode: "sqlite" } })));
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, key: string, value: string) {
      setItem.call(this, key, key === DATA_SOURCE_MODE_KEY && value === "localStorage" ? "garbage" : value);
    });
    await choose("localStorage");
    await click("data-source-confirm");
    expect(text("data-source-error")).toBe("The switch did not complete: the persisted selection failed canonical readback. No success is reported.");
    expect(localStorage.getItem(DATA_SOURCE_MODE_KEY)).toBe("sqlite");
    expect(q<HTMLSelectElement>("data-source-select")!.value).toBe("sqlite");
    expect(reported.map((feedback) => [feedback.status, feedback.errors])).toEqual([["error", ["DATA_SOURCE_MODE_READBACK_MISMATCH"]]]);
  });

  it("follows a mode announced elsewhere, or rereads on an invalid announcement", async () => {
    await act(async () => window.dispatchEvent(new CustomEvent(DATA_SOURCE_MODE_CHANGE_EVENT, { detail: { mode: "localStorage" } })));
    expect(q<HTMLSelectElement>("data-source-select")!.value).toBe("localStorage");
    localStorage.setItem(DATA_SOURCE_MODE_KEY, "sqlite");
    await act(async () => window.dispatchEvent(new CustomEvent(DATA_SOURCE_MODE_CHANGE_EVENT, { detail: { mode: "bogus" } })));
    expect(q<HTMLSelectElement>("data-source-select")!.value).toBe("sqlite");
  });
});
