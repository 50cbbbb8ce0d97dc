// The question service and its dialog host: answers as promises, one question at a time, texts in
// the page's language, focus and keys; and the toast's clearance that dialogs lay out below.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { LANGUAGE_STORAGE_KEY } from "../i18n/dictionary";
import { I18nProvider } from "../i18n/I18nProvider";
import { ConfirmQuestionHost } from "./ConfirmQuestionHost";
import { answerConfirmQuestion, askConfirmation, currentConfirmQuestion, retainConfirmQuestionHost } from "./confirmQuestion";
import { dismissToast, getCurrentToast, publishToast } from "../data/toastStore";
import { ToastHost } from "./ToastHost";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const answerShown = (confirmed: boolean) => answerConfirmQuestion(currentConfirmQuestion()!.id, confirmed);

describe("the question service", () => {
  it("shows questions one at a time, in order, each answered once", async () => {
    const release = retainConfirmQuestionHost();
    const first = askConfirmation("first?");
    const second = askConfirmation("second?");
    const stale = currentConfirmQuestion()!.id;
    expect(currentConfirmQuestion()?.message).toBe("first?");
    answerShown(true);
    // An answer for a question already answered (a double click) changes nothing.
    answerConfirmQuestion(stale, false);
    expect(currentConfirmQuestion()?.message).toBe("second?");
    answerShown(false);
    await expect(first).resolves.toBe(true);
    await expect(second).resolves.toBe(false);
    expect(currentConfirmQuestion()).toBeUndefined();
    release();
  });

  it("declines the open questions when the last host goes, not before", async () => {
    const one = retainConfirmQuestionHost();
    const two = retainConfirmQuestionHost();
    const asked = askConfirmation("still there?");
    one();
    one();
    expect(currentConfirmQuestion()?.message).toBe("still there?");
    two();
    await expect(asked).resolves.toBe(false);
    expect(currentConfirmQuestion()).toBeUndefined();
  });
});

describe("the question dialog", () => {
  let root: Root;
  let container: HTMLDivElement;

  const mount = async (language: string, translate?: (language: string, text: string) => string) => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    document.body.innerHTML = '<div id="root"><button id="origin">origin</button><div id="app"></div></div>';
    container = document.getElementById("root") as HTMLDivElement;
    root = createRoot(document.getElementById("app")!);
    await act(async () => root.render(<I18nProvider><ConfirmQuestionHost {...(translate ? { translate } : {})} /><ToastHost /></I18nProvider>));
  };
  const dialog = () => document.querySelector<HTMLElement>('[data-testid="confirm-question"]');
  const texts = () => [...dialog()!.querySelectorAll("h2, p, button")].map((element) => element.textContent);

  beforeEach(() => localStorage.clear());
  afterEach(async () => {
    await act(async () => root.unmount());
    const toast = getCurrentToast();
    if (toast) dismissToast(toast.id);
  });

  it.each([
    ["zh-CN", ["请确认", "要继续吗？", "取消", "确定"]],
    ["en-US", ["Please confirm", "Continue? (en-US)", "Cancel", "OK"]],
  ])("asks in the page's language (%s) and answers the caller through the buttons", async (language, shown) => {
    await mount(language, (lang, text) => (lang === "zh-CN" ? text : "Continue? (en-US)"));
    let asked!: Promise<boolean>;
    await act(async () => void (asked = askConfirmation("要继续吗？")));
    expect(texts()).toEqual(shown);
    expect(dialog()!.getAttribute("role")).toBe("alertdialog");
    // The page beneath is inert while the question is open.
    expect(container.hasAttribute("inert")).toBe(true);
    await act(async () => document.querySelector<HTMLButtonElement>('[data-testid="confirm-question-confirm"]')!.click());
    await expect(asked).resolves.toBe(true);
    expect(dialog()).toBeNull();
    expect(container.hasAttribute("inert")).toBe(false);
  });

  it("focuses the confirm button, cancels on Escape before the page sees it, then gives the focus back", async () => {
    await mount("zh-CN");
    document.getElementById("origin")!.focus();
    let pageSawEscape = false;
    window.addEventListener("keydown", () => (pageSawEscape = true));
    let asked!: Promise<boolean>;
    await act(async () => void (asked = askConfirmation("line one\n\nline two")));
    expect(document.activeElement?.getAttribute("data-testid")).toBe("confirm-question-confirm");
    expect(document.querySelector('[data-testid="confirm-question-message"]')!.textContent).toBe("line one\n\nline two");
    await act(async () => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true })));
    await expect(asked).resolves.toBe(false);
    expect(pageSawEscape).toBe(false);
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(document.activeElement?.id).toBe("origin");
  });

  it("publishes the band a shown toast takes, so dialogs keep below it, and drops it with the toast", async () => {
    await mount("zh-CN");
    const clearance = () => document.documentElement.style.getPropertyValue("--toast-clearance");
    expect(clearance()).toBe("");
    await act(async () => void publishToast({ objectType: "project", action: "create", result: "failure" }));
    // jsdom lays nothing out: the toast's bottom edge reads 0, so only the gap remains.
    expect(clearance()).toBe("12px");
    await act(async () => dismissToast(getCurrentToast()!.id));
    expect(clearance()).toBe("");
  });
});
