// Every page and the AI panel with the demo project, in a small and a large window and in both
// languages: neither the page nor any part of it or of the AI panel scrolls sideways, its root
// carries its page class, every form control has a label or an accessible name, the Tasks,
// Experiments and Literature filter placeholders are not cut off, and no entry list is a bare
// bulleted list of buttons. The screenshots land under the build's
// e2e-artifacts/screenshots/look-*.png for a person to review.
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assert, test } from "../lib/runner.mjs";

let app;
const page = pageDriver(() => app);

const SIZES = [[1024, 700], [1600, 1000]];
const LANGUAGES = ["zh-CN", "en-US"];
// Page, the card that shows its demo records (clicked first where the page opens no detail by itself).
const PAGES = [
  ["projects", "project-tab"], ["routes", "route-card"], ["tasks", "task-card"], ["experiments", "experiment-card", true],
  ["literature", "literature-card", true], ["reviews", "reviews-list-item"], ["outputs", "outputs-list-card", true], ["settings"],
];

// Faults of the page as it is shown; an empty list when it looks right.
const LOOK_FAULTS = `
  const faults = [];
  const [name] = arguments;
  const main = document.querySelector(".main-content");
  if (document.documentElement.scrollWidth > window.innerWidth + 1) faults.push("the window scrolls sideways: " + document.documentElement.scrollWidth + " > " + window.innerWidth);
  if (main && main.scrollWidth > main.clientWidth + 1) {
    const wide = [...main.querySelectorAll("*")].filter((e) => e.getBoundingClientRect().right > main.getBoundingClientRect().right + 1)
      .slice(0, 3).map((e) => e.tagName.toLowerCase() + "." + [...e.classList].join("."));
    faults.push("the page scrolls sideways: " + main.scrollWidth + " > " + main.clientWidth + " " + wide.join(", "));
  }
  // A part of the page, an editor window or the AI panel that shows its own horizontal scrollbar (a
  // thin bar under a column); the route timeline's scroller is meant to scroll sideways.
  for (const box of document.querySelectorAll(".main-content *, .manuscript-editor-layer *, #global-ai-chat-panel, #global-ai-chat-panel *")) {
    if (box.matches(".project-route-gantt__scroller")) continue;
    if (box.scrollWidth > box.clientWidth + 1 && ["auto", "scroll"].includes(getComputedStyle(box).overflowX))
      faults.push("a part scrolls sideways: " + box.tagName.toLowerCase() + "." + [...box.classList].join(".") + " " + box.scrollWidth + " > " + box.clientWidth);
  }
  if (name) {
    const root = document.querySelector('[data-testid="page-' + name + '"]');
    if (!root || !root.classList.contains(name + "-page")) faults.push("page root without the class " + name + "-page");
  }
  const shown = (e) => !e.hidden && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
  const named = (e) => [...(e.labels ?? [])].some((l) => l.textContent.trim() !== "") || (e.getAttribute("aria-label") ?? "").trim() !== ""
    || (e.getAttribute("aria-labelledby") ?? "").split(/\\s+/).some((id) => (document.getElementById(id)?.textContent ?? "").trim() !== "") || (e.getAttribute("title") ?? "").trim() !== "";
  for (const control of document.querySelectorAll("input:not([type=hidden]), select, textarea")) {
    if (shown(control) && !named(control)) faults.push("control without a label: " + control.outerHTML.slice(0, 120));
  }
  // A filter field's placeholder longer than the empty field is cut off mid-word.
  const pen = document.createElement("canvas").getContext("2d");
  for (const field of document.querySelectorAll('[data-testid="page-tasks"] .planning-filters input[placeholder], [data-testid="experiment-filters"] input[placeholder], .literature-filters input[placeholder]')) {
    if (!shown(field) || field.value !== "" || field.placeholder === "") continue;
    const style = getComputedStyle(field);
    pen.font = style.fontStyle + " " + style.fontWeight + " " + style.fontSize + " " + style.fontFamily;
    const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const width = pen.measureText(field.placeholder).width;
    if (width > room + 1) faults.push("a placeholder is cut: " + field.placeholder + " (" + Math.round(width) + " > " + Math.round(room) + ")");
  }
  for (const list of document.querySelectorAll("ul, ol")) {
    const buttons = [...list.children].filter((li) => li.tagName === "LI" && li.firstElementChild?.tagName === "BUTTON");
    if (buttons.length > 0 && shown(list) && (list.classList.length === 0 || getComputedStyle(list).listStyleType !== "none"))
      faults.push("bare list of buttons: " + list.outerHTML.slice(0, 120));
  }
  return faults;`;

async function assertLooksRight(what, name) {
  const faults = await app.executeScript(LOOK_FAULTS, [name ?? ""]);
  assert(faults.length === 0, `${what}: ${faults.join("; ")}`);
}

async function chooseLanguage(language) {
  await page.click(`${sel("sidebar-language-select")} option[value="${language}"]`);
  await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
}

// The current manuscript's editor opened from a page: the owner's context beside the text.
async function lookAtEditor(openButton, what) {
  await app.waitFor(`return document.querySelector(${q(sel(openButton))})?.disabled === false;`, { timeoutMs: 30000 });
  await page.click(sel(openButton));
  await app.waitFor(`return !!document.querySelector(".manuscript-editor-sidebar section") && !!document.querySelector(".manuscript-editor-region")?.isContentEditable;`, { timeoutMs: 30000 });
  await page.screenshot(`look-${what}`);
  await assertLooksRight(what);
  const layout = await app.executeScript(`
    const side = document.querySelector(".manuscript-editor-sidebar").getBoundingClientRect();
    const main = document.querySelector(".manuscript-editor-columns .manuscript-editor-main").getBoundingClientRect();
    const columns = document.querySelector(".manuscript-editor-columns");
    return { side: Math.round(side.width), gap: Math.round(main.left - side.right), main: Math.round(main.width), sideways: columns.scrollWidth > columns.clientWidth + 1 };`);
  assert(layout.side === 320 && layout.gap >= 0 && layout.main >= 584 && !layout.sideways, `${what}: editor columns ${JSON.stringify(layout)}`);
  await page.click(".manuscript-editor-close");
  await app.waitFor(`return !document.querySelector(".manuscript-editor-window");`);
}

async function showPage(name, card, openFirst) {
  await page.go(name);
  if (!card) return;
  await app.waitFor(`return document.querySelectorAll(${q(sel(card))}).length > 0;`, { timeoutMs: 30000 });
  if (openFirst) await app.executeScript(`document.querySelector(${q(sel(card))}).click(); return true;`);
}

test("look: every page, the current manuscript's editor and the AI panel with the demo project, small and large, in both languages", async () => {
  app = await startWithRoot({ demo: true });
  for (const [width, height] of SIZES) {
    await app.session.command("POST", "/window/rect", { width, height });
    await app.waitFor(`return Math.abs(window.innerWidth - ${width}) < 40;`);
    for (const language of LANGUAGES) {
      await chooseLanguage(language);
      const tag = `${width}x${height}-${language}`;
      for (const [name, card, openFirst] of PAGES) {
        await showPage(name, card, openFirst);
        await page.screenshot(`look-${name}-${tag}`);
        await assertLooksRight(`${name} at ${tag}`, name);
      }
      await showPage("experiments", "experiment-card", true);
      await lookAtEditor("experiment-manuscript-open", `editor-experiment-${tag}`);
      await showPage("literature", "literature-card", true);
      await lookAtEditor("literature-open-editor-literature_outline", `editor-literature-${tag}`);
      await page.go("projects");
      await page.click(sel("sidebar-ai-button"));
      await app.waitFor(`return !!document.getElementById("global-ai-chat-panel");`);
      await page.screenshot(`look-ai-panel-${tag}`);
      await assertLooksRight(`AI panel at ${tag}`);
      // The open panel covers the sidebar, so its button is pressed from the page.
      await app.executeScript(`document.querySelector(${q(sel("sidebar-ai-button"))}).click(); return true;`);
      await app.waitFor(`return !document.getElementById("global-ai-chat-panel");`);
    }
  }
});

test("look: closing the application", async () => {
  await app.stop();
});
