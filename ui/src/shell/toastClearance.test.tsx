// The control the page put the focus on is kept out from under the toast in the top right corner.
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../i18n/I18nProvider";
import { reactTestRoot } from "./reactRoot.testkit";
import { ToastHost } from "./ToastHost";
import { dismissToast, getCurrentToast, publishToast } from "../data/toastStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const dom = reactTestRoot();
afterEach(() => {
  const toast = getCurrentToast();
  if (toast) act(() => dismissToast(toast.id));
  vi.restoreAllMocks();
});

const rect = (top: number, left: number, height: number, width: number) =>
  ({ top, bottom: top + height, left, right: left + width, width, height, x: left, y: top, toJSON: () => ({}) }) as DOMRect;
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 40)));

/**
 * A 1024 x 700 window whose page scrolls in `main`; the detail's "Edit" at the right edge, `at` px
 * down the page, and a list above whose rows a reload removes. The toast: 18 px from the top and the
 * right, 52 px high.
 */
async function windowWithEdit(at: number) {
  const rows = Array.from({ length: 3 }, (_, index) => <li key={index}>Run {index}</li>);
  await act(async () => dom.root.render(
    <I18nProvider>
      <main data-testid="main" style={{ overflowY: "auto" }}><ul data-testid="rows">{rows}</ul><button type="button" data-testid="edit">Edit</button></main>
      <ToastHost />
    </I18nProvider>,
  ));
  const main = dom.container.querySelector<HTMLElement>('[data-testid="main"]')!;
  const edit = dom.container.querySelector<HTMLElement>('[data-testid="edit"]')!;
  main.scrollTop = 0;
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    if (this.classList.contains("business-operation-toast")) return rect(18, 786, 52, 220);
    if (this === edit) return rect(at - main.scrollTop, 930, 36, 70);
    if (this === main) return rect(0, 0, 700, 1024);
    return rect(0, 0, 0, 0);
  });
  return { main, edit };
}

describe("the toast host and the focused control", () => {
  it.each([
    ["focused under the toast's corner, then the toast shows", 420, false, 82],
    ["focused under the shown toast", 420, true, 82],
    ["focused clear of the toast, which stays where it is", 480, false, 480 - 400],
  ])("keeps a control out from under the toast: %s", async (_label, at, toastFirst, top) => {
    const { main, edit } = await windowWithEdit(at);
    main.scrollTop = 400;
    if (toastFirst) await act(async () => void publishToast({ objectType: "experimentRun", action: "delete", result: "success" }));
    edit.focus();
    if (!toastFirst) await act(async () => void publishToast({ objectType: "experimentRun", action: "delete", result: "success" }));
    await settle();
    expect(edit.getBoundingClientRect().top).toBe(top);
  });

  // `person`: what the person did before the control came under the toast.
  it.each<[string, (edit: HTMLElement) => void, number]>([
    ["the page reloads its list", () => {}, 82],
    ["the person scrolled the page themselves", () => document.dispatchEvent(new Event("wheel")), 20],
    ["the person clicked into the control", (edit) => {
      edit.dispatchEvent(new Event("pointerdown", { bubbles: true }));
      edit.blur();
      edit.focus();
    }, 20],
    ["the person's click closed a dialog that gave the focus back", (edit) => {
      document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }));
      edit.blur();
      edit.focus();
    }, 82],
  ])("keeps the focused control clear when it comes under the toast after %s", async (_label, person, top) => {
    const { main, edit } = await windowWithEdit(420);
    main.scrollTop = 100;
    edit.focus();
    await act(async () => void publishToast({ objectType: "experimentRun", action: "delete", result: "success" }));
    await settle();
    expect(edit.getBoundingClientRect().top).toBe(320);
    person(edit);
    main.scrollTop = 400;
    await act(async () => dom.container.querySelector('[data-testid="rows"] li')!.remove());
    await settle();
    expect(edit.getBoundingClientRect().top).toBe(top);
  });
});
