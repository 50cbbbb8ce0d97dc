// Driving the interface's pages in the real window the way a person would: clicks, typed fields,
// waits on texts, the first launch onto a chosen root, and the project and route forms.
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { freshDataHome, startApp } from "./app.mjs";

export const sel = (testId) => `[data-testid="${testId}"]`;
export const q = JSON.stringify;

// Day texts relative to the machine's date, so planned dates stay current whenever a test runs.
export function day(offset) {
  const today = new Date();
  const d = new Date(today.getFullYear(), today.getMonth(), today.getDate() + offset);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

// Most tests want an empty workspace rather than the bundled demo project, whose import at the
// first launch takes long: they start the application on a resource folder without it, so the
// import stops at once and the first-launch screen's "继续使用" goes on.
let emptyResources;
export function withoutDemoArgs(args = []) {
  emptyResources ??= mkdtempSync(join(tmpdir(), "marlune-e2e-no-demo-"));
  return ["--resource-dir", emptyResources, ...args];
}

// Starts the application on a fresh profile and chooses a new folder as its root through the
// first-launch screen, the scripted file dialog answering with that folder. `laterAnswers` gives
// the dialog's following answers from the profile's folder; `demo` keeps the bundled demo import;
// the other options go to startApp.
export async function startWithRoot({ dataHome = freshDataHome(), laterAnswers = () => [], demo = false, args = [], ...options } = {}) {
  const workspace = join(dataHome, "workspace");
  mkdirSync(workspace);
  const app = await startApp({ dataHome, dialogResponses: [workspace, ...laterAnswers(dataHome)], args: demo ? args : withoutDemoArgs(args), ...options });
  const page = pageDriver(() => app);
  await page.click(sel("first-launch-select"));
  // With the demo, the first launch imports it before the shell appears.
  const next = await app.waitFor(`return (document.querySelector(${q(sel("first-launch-continue"))}) && "continue") || (document.querySelector(".sidebar") && "shell");`, { timeoutMs: 180000 });
  if (next === "continue") await page.click(sel("first-launch-continue"));
  await app.waitFor(`return !!document.querySelector(".sidebar");`);
  return app;
}

// The page actions on whichever application `current()` answers (a restart replaces it).
export function pageDriver(current) {
  const app = () => current();

  // A control the page re-renders between the wait and the click is looked up again. A control
  // still disabled (its record being read) is waited for: a click on it would do nothing.
  async function click(selector) {
    for (let attempt = 1; ; attempt++) {
      await app().waitFor(`const e = document.querySelector(${q(selector)}); return !!e && !e.disabled;`, { timeoutMs: 30000 });
      try {
        const found = await app().session.command("POST", "/element", { using: "css selector", value: selector });
        await app().session.command("POST", `/element/${Object.values(found)[0]}/click`, {});
        return;
      } catch (error) {
        const message = String(error.message);
        if ((message.includes("no such element") || message.includes("stale element")) && attempt < 3) continue;
        // A control scrolled out of a dialog's view is clicked from the page instead.
        if (!message.includes("not interactable")) throw error;
        await app().executeScript(`document.querySelector(${q(selector)}).click(); return true;`);
        return;
      }
    }
  }

  // Sets a controlled field the way typing would, so React sees the change. The driver runs this
  // script outside the page's event loop, so promise continuations the page left pending (a load
  // that has just been answered) run inside the dispatch, after React's capture listener: their
  // state updates take the input event's priority and commit at once, putting the field back to
  // its state's value, and React's change handler then sees no change. Typing cannot meet this,
  // its keydown runs them before the value changes. So the script reports a field put back to its
  // earlier value, and only such a field is filled again: by then those continuations have run. A
  // field the page itself rewrites or refuses is left as the page has it.
  async function fill(selector, value) {
    await app().waitFor(`return !!document.querySelector(${q(selector)});`);
    for (let attempt = 1; attempt <= 3; attempt++) {
      const putBack = await app().executeScript(`
        const el = document.querySelector(${q(selector)});
        const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
        const value = ${q(value)};
        const before = el.value;
        Object.getOwnPropertyDescriptor(proto, "value").set.call(el, value);
        el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
        return el.value !== value && el.value === before;`);
      if (!putBack) return;
    }
  }

  const texts = (selector) => app().executeScript(`return [...document.querySelectorAll(${q(selector)})].map((e) => e.textContent);`);
  const waitText = (selector, text) => app().waitFor(`return [...document.querySelectorAll(${q(selector)})].some((e) => e.textContent.includes(${q(text)}));`);
  const waitGone = (selector, text) => app().waitFor(`return ![...document.querySelectorAll(${q(selector)})].some((e) => e.textContent.includes(${q(text)}));`);

  async function screenshot(name) {
    await app().executeScript(`return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 300))));`);
    return app().screenshot(name);
  }

  async function go(page) {
    await click(sel(`nav-${page}`));
    await app().waitFor(`return !!document.querySelector(${q(sel(`page-${page}`))});`);
  }

  async function openCard(cardSelector, text) {
    await waitText(cardSelector, text);
    await app().executeScript(`[...document.querySelectorAll(${q(cardSelector)})].find((e) => e.textContent.includes(${q(text)})).click(); return true;`);
  }

  // The sidebar's language, chosen as the person does; nothing happens when it is already that one.
  async function chooseLanguage(language) {
    await click(`${sel("sidebar-language-select")} option[value="${language}"]`);
    await app().waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
  }

  async function createProject(name) {
    await go("projects");
    await click(sel("project-create"));
    await fill(sel("project-form-name"), name);
    await fill(sel("project-form-description"), `${name} description`);
    await click(sel("project-form-save"));
    await waitText(sel("project-tab"), name);
    await app().waitFor(`return !document.querySelector(${q(sel("project-editor"))});`);
  }

  /** A new experiment of the current project, left shown on the Experiments page. */
  async function createExperiment(title) {
    await go("experiments");
    await click(sel("experiment-create"));
    await fill(sel("experiment-form-title"), title);
    await click(sel("experiment-form-save"));
    await app().waitFor(`return !document.querySelector(${q(sel("experiment-form"))}) && !!document.querySelector(${q(sel("experiment-edit"))});`);
  }

  async function createRoute(title) {
    await go("routes");
    await click(sel("route-create"));
    await fill(sel("route-form-title"), title);
    await fill(sel("route-form-start"), day(-20));
    await fill(sel("route-form-end"), day(40));
    await fill(sel("route-form-status"), "in_progress");
    await click(sel("route-form-save"));
    await waitText(sel("route-card"), title);
  }

  // Clicks the enabled button inside `scope` whose trimmed text is `text`, once it is there.
  const clickButton = (scope, text) => app().waitFor(`
    const button = [...document.querySelectorAll(${q(`${scope} button`)})].find((b) => b.textContent.trim() === ${q(text)} && !b.disabled);
    if (!button) return false;
    button.click();
    return true;`, { timeoutMs: 30000 });

  // [disabled, tabIndex] of the clear and delete actions of an editor's data-clearing region, by test id prefix.
  const dataClearActions = (prefix) => app().executeScript(
    `return [${q(sel(`${prefix}-clear`))}, ${q(sel(`${prefix}-delete`))}].map((s) => { const b = document.querySelector(s); return [b.disabled, b.tabIndex]; });`,
  );

  return { click, fill, texts, waitText, waitGone, screenshot, go, openCard, chooseLanguage, createProject, createExperiment, createRoute, clickButton, dataClearActions };
}
