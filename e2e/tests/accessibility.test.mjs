// axe-core, the outside accessibility checker, run in the real window on every page with the demo
// project, then again with an answer shown in the page's feedback area, with the AI panel open and
// with a manuscript editor open, in both languages. Every rule
// it breaks fails the test, except the contrast of the application's own palette: the primary blue
// with white (buttons, links) and the active sidebar entry's blue on its pale blue.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assert, test } from "../lib/runner.mjs";

const AXE = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "ui", "node_modules", "axe-core", "axe.min.js");

let app;
const page = pageDriver(() => app);

// Page, the card that shows its demo records, whether that card is clicked to open its detail, and
// a part checked only once it is there (the route Gantt, the runs, a review's objects, a detail).
const PAGES = [
  ["projects", "project-tab", false, ".project-route-gantt__scroller"], ["routes", "route-card"], ["tasks", "task-card"],
  ["experiments", "experiment-card", true, sel("run-card")], ["literature", "literature-card", true, sel("literature-detail-title")],
  ["reviews", "reviews-list-item", false, sel("reviews-objects-routeNode")], ["outputs", "outputs-list-card", true, sel("outputs-detail-title")], ["settings"],
];

// The palette's pairs as [foreground, background]; the primary blue and white count either way.
const PALETTE = [["#3078ce", "#ffffff"], ["#ffffff", "#3078ce"], ["#3d80db", "#deeafc"]];

// Runs axe on the whole document and answers its violations, each node reduced to what a failure
// prints and what the palette exception needs.
const RUN_AXE = `
  return window.axe.run(document, { resultTypes: ["violations"] }).then((results) => results.violations.map((v) => ({
    id: v.id,
    help: v.help,
    nodes: v.nodes.map((n) => ({
      target: n.target.join(" "),
      message: [...n.any, ...n.all, ...n.none].map((c) => c.message).join(" / "),
      colors: [...n.any, ...n.all].map((c) => c.data && c.data.fgColor ? [c.data.fgColor, c.data.bgColor] : null).find(Boolean) ?? null,
    })),
  })));`;

const isPalette = (colors) => !!colors && PALETTE.some(([fg, bg]) => colors[0].toLowerCase() === fg && colors[1].toLowerCase() === bg);

// Every violation of `what` that is not the palette's contrast, as printable lines.
async function checkWithAxe(what, source, found) {
  // The page allows no eval, so the checker's source is the body of a script of its own.
  if (!(await app.executeScript(`return !!window.axe;`))) await app.executeScript(`${source}\n;return true;`);
  const violations = await app.executeScript(RUN_AXE);
  for (const violation of violations) {
    for (const node of violation.nodes) {
      if (violation.id === "color-contrast" && isPalette(node.colors)) continue;
      found.push(`${what}: ${violation.id} at ${node.target}: ${node.message || violation.help}`);
    }
  }
}

async function chooseLanguage(language) {
  await page.click(`${sel("sidebar-language-select")} option[value="${language}"]`);
  await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
}

// Cancels the delete question open now.
async function cancelQuestion() {
  await page.click(".operation-confirm-dialog .secondary-button");
  await app.waitFor(`return !document.querySelector(".operation-confirm-dialog");`);
}

// A refused save raises a failure toast that stays and would hold back later toasts.
async function dismissToast() {
  await page.click(`${sel("business-operation-toast")} button`);
  await app.waitFor(`return !document.querySelector(${q(sel("business-operation-toast"))});`);
}

// The run deleted on Experiments, brought back from the bin on Settings.
const DELETED_RUN = {};

// Per page, an action whose answer the page's feedback area shows.
const ANSWERS = {
  projects: async () => {
    await page.click(sel("project-edit"));
    await page.click(sel("project-data-clear"));
    await page.click(sel("project-delete"));
    await cancelQuestion();
  },
  routes: async () => {
    await app.executeScript(`document.querySelector(${q(sel("route-card"))}).click(); return true;`);
    await page.click(sel("route-data-clear"));
    await page.click(sel("route-delete"));
    await cancelQuestion();
  },
  tasks: async () => {
    await app.executeScript(`document.querySelector(${q(sel("task-card"))}).click(); return true;`);
    await page.click(sel("task-delete"));
    await cancelQuestion();
  },
  experiments: async (language) => {
    // A run goes to the bin, to come back on Settings; a refused create is answered on this page.
    DELETED_RUN[language] = (await page.texts(sel("run-detail-title")))[0];
    await page.click(sel("run-edit"));
    await page.click(sel("run-form-data-clear"));
    await page.click(sel("run-form-delete"));
    await page.click(".operation-confirm-dialog .danger-button");
    await app.waitFor(`return !document.querySelector(".operation-confirm-dialog") && !!document.querySelector(${q(sel("business-operation-toast"))});`);
    await dismissToast();
    await page.click(sel("experiment-create"));
    await page.click(sel("experiment-form-save"));
    await dismissToast();
  },
  literature: async () => {
    await page.click(sel("literature-new"));
    await page.click(sel("literature-save"));
    await dismissToast();
  },
  reviews: async (language) => {
    await page.click(`${sel("review-path-records")} .route-group__toggle`);
    await page.click(sel("review-path-add"));
    await page.fill(sel("review-path-input"), `/srv/axe/${language}/table.csv`);
    await page.click(sel("review-path-save"));
  },
  outputs: async () => {
    await page.click(sel("outputs-edit"));
    await page.click(sel("outputs-form-data-clear"));
    await page.click(sel("outputs-form-delete"));
    await cancelQuestion();
  },
  settings: async (language) => {
    const line = `[...document.querySelectorAll(${q(sel("recycle-entry"))})].find((li) => li.querySelector("strong")?.textContent === ${q(DELETED_RUN[language])} && li.querySelector(${q(sel("recycle-restore"))}))`;
    await app.waitFor(`return !!${line};`, { timeoutMs: 30000 });
    await app.executeScript(`${line}.querySelector(${q(sel("recycle-restore"))}).click(); return true;`);
    await page.click(".operation-confirm-dialog .danger-button");
  },
};

async function showPage(name, card, openFirst, shown) {
  await page.go(name);
  if (!card) return;
  await app.waitFor(`return document.querySelectorAll(${q(sel(card))}).length > 0;`, { timeoutMs: 30000 });
  if (openFirst) await app.executeScript(`document.querySelector(${q(sel(card))}).click(); return true;`);
  if (shown) await app.waitFor(`return !!document.querySelector(${q(shown)});`, { timeoutMs: 30000 });
}

test("accessibility: axe finds nothing but the palette's contrast on every page, the AI panel and an editor, in both languages", async () => {
  const source = readFileSync(AXE, "utf8");
  app = await startWithRoot({ demo: true });
  await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
  await app.waitFor(`return Math.abs(window.innerWidth - 1024) < 40;`);
  const found = [];
  for (const language of ["zh-CN", "en-US"]) {
    await chooseLanguage(language);
    for (const [name, card, openFirst, shown] of PAGES) {
      await showPage(name, card, openFirst, shown);
      // Let the page's loads answer, so axe sees the records rather than a loading line.
      await page.screenshot(`axe-${name}-${language}`);
      await checkWithAxe(`${name} (${language})`, source, found);
      // The same page with an answer in its feedback area, read where it sits.
      await ANSWERS[name](language);
      // The editor the action was taken in is closed, as a person would once answered.
      await app.waitFor(`return !!document.querySelector(".write-feedback-panel");`, { timeoutMs: 30000 });
      await app.executeScript(`document.querySelectorAll(".planning-dialog__close").forEach((close) => close.click()); return true;`);
      await app.waitFor(`return !!document.querySelector(".write-feedback-panel") && !document.querySelector(".modal-layer");`, { timeoutMs: 30000 });
      await app.executeScript(`document.querySelector(".write-feedback-panel").scrollIntoView({ block: "nearest" }); return true;`);
      await page.screenshot(`axe-${name}-answer-${language}`);
      await checkWithAxe(`${name} with an answer (${language})`, source, found);
    }

    await page.click(sel("sidebar-ai-button"));
    await app.waitFor(`return !!document.getElementById("global-ai-chat-panel");`);
    await page.screenshot(`axe-ai-panel-${language}`);
    await checkWithAxe(`AI panel (${language})`, source, found);
    // The open panel covers the sidebar, so its button is pressed from the page.
    await app.executeScript(`document.querySelector(${q(sel("sidebar-ai-button"))}).click(); return true;`);
    await app.waitFor(`return !document.getElementById("global-ai-chat-panel");`);

    await showPage("experiments", "experiment-card", true);
    await app.waitFor(`return document.querySelector(${q(sel("experiment-manuscript-open"))})?.disabled === false;`, { timeoutMs: 30000 });
    await page.click(sel("experiment-manuscript-open"));
    await app.waitFor(`return !!document.querySelector(".manuscript-editor-sidebar section") && !!document.querySelector(".manuscript-editor-region")?.isContentEditable;`, { timeoutMs: 30000 });
    await page.screenshot(`axe-editor-${language}`);
    await checkWithAxe(`experiment manuscript editor (${language})`, source, found);
    await page.click(".manuscript-editor-close");
    await app.waitFor(`return !document.querySelector(".manuscript-editor-window");`);
  }
  assert(found.length === 0, `${found.length} accessibility violations:\n${found.join("\n")}`);
});

test("accessibility: closing the application", async () => {
  await app.stop();
});
