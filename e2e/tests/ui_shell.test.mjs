// The interface shell in the real window: the first-launch gate, navigation, the not-found view
// and the language choice that survives a restart. Screenshots land in <build>/e2e-artifacts/.
import { mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";

import { freshDataHome, startApp } from "../lib/app.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

const ROUTES = ["projects", "routes", "tasks", "experiments", "literature", "reviews", "outputs", "settings"];
const [TAB, ENTER, SHIFT] = ["\uE004", "\uE007", "\uE008"];
const visible = (testId) => `return !!document.querySelector('[data-testid="${testId}"]');`;

// One profile walks through the tests in order: gate, configured shell, restart.
let app;
let workspace;

async function setWindowSize(width, height) {
  await app.session.command("POST", "/window/rect", { width, height });
  await app.waitFor(`return window.innerWidth > 0 && Math.abs(window.innerWidth - ${width}) < 40;`, { timeoutMs: 5000 }).catch(() => {});
}

// A real click through the driver; the element reference is the one value of the W3C answer.
async function clickSelector(selector) {
  const found = await app.session.command("POST", "/element", { using: "css selector", value: selector });
  await app.session.command("POST", `/element/${Object.values(found)[0]}/click`, {});
}

// Screenshots right after a change can show the page before its first paint.
async function screenshot(name) {
  await app.executeScript(`return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 500))));`);
  return app.screenshot(name);
}

// Reloads the page after `script` ran, and waits until the new page shows the sidebar.
async function reloadAfter(script, args = []) {
  await app.executeScript(`${script}; window.__beforeReload = true; location.reload();`, args);
  await app.waitFor(`return !window.__beforeReload && !!document.querySelector('[data-testid="nav-settings"]');`);
}

async function clickTestId(testId) {
  await app.waitFor(visible(testId));
  await clickSelector(`[data-testid="${testId}"]`);
}

async function chooseLanguage(language) {
  await app.waitFor(visible("sidebar-language-select"));
  await clickSelector(`[data-testid="sidebar-language-select"] option[value="${language}"]`);
  await app.waitFor(`return document.querySelector('[data-testid="sidebar-language-select"]').value === ${JSON.stringify(language)};`);
}

test("ui: a fresh profile shows only the first-launch gate, and cancelling keeps it", async () => {
  const dataHome = freshDataHome();
  workspace = join(dataHome, "workspace");
  mkdirSync(workspace);
  app = await startApp({ dataHome, dialogResponses: [null, workspace] });
  await setWindowSize(1200, 800);
  await app.waitFor(visible("first-launch-select"));
  const shown = await app.executeScript(`return {
    shell: !!document.querySelector(".app-container, .sidebar"),
    dialogs: document.querySelectorAll('[role="dialog"]').length,
    title: document.getElementById("first-launch-workspace-gate-title")?.textContent,
    layer: getComputedStyle(document.querySelector(".operation-confirm-backdrop")).zIndex,
  };`);
  assertEqual(shown, { shell: false, dialogs: 1, title: "准备 Marlune 工作区", layer: "3000" }, "first screen");
  await screenshot("first-launch-gate-1200x800");
  await clickTestId("first-launch-select");
  await app.waitFor(`return document.querySelector(".managed-root-gate__message")?.textContent.includes("已取消选择");`);
  assert(await app.executeScript(visible("first-launch-select")), "the gate offers the choice again after a cancel");
});

test("ui: choosing a folder configures the root and opens the application on #/projects", async () => {
  await clickTestId("first-launch-select");
  // The bundled demo project is imported first; if that fails, the gate offers Continue.
  const next = await app.waitFor(`return (document.querySelector('[data-testid="first-launch-continue"]') && "continue") ||
    (document.querySelector(".sidebar") && "shell");`, { timeoutMs: 180000 });
  if (next === "continue") await clickTestId("first-launch-continue");
  await app.waitFor(`return !!document.querySelector(".sidebar") && !document.querySelector('[data-testid="first-launch-workspace-gate"]');`);
  await app.waitFor(`return location.hash === "#/projects";`);
  const root = await app.invoke("read_managed_root_configuration");
  assertEqual([root.ok?.durableState, root.ok?.readinessState], ["CONFIGURED", "READY"], "stored managed root");
});

test("ui: the sidebar reaches every route and the root route becomes #/projects", async () => {
  for (const route of ROUTES) {
    await clickTestId(`nav-${route}`);
    await app.waitFor(`return location.hash === "#/${route}" && !!document.querySelector('[data-testid="page-${route}"]');`);
    const active = await app.executeScript(`return document.querySelector('[data-testid="nav-${route}"]').className;`);
    assert(active.includes("active"), `the ${route} link is marked active (${active})`);
  }
  await app.executeScript(`location.hash = "#/";`);
  await app.waitFor(`return location.hash === "#/projects" && !!document.querySelector('[data-testid="page-projects"]');`);
});

test("ui: a page reached from the sidebar opens at its top, not at the previous page's scroll offset (1024 × 700, both languages)", async () => {
  await setWindowSize(1024, 700);
  // Scrolls the content region down as far as it goes up to `offset`; answers where it stopped.
  const scrollDown = (offset) => app.executeScript(`const main = document.querySelector(".main-content"); main.scrollTop = ${offset}; return main.scrollTop;`);
  for (const language of ["zh-CN", "en-US"]) {
    await chooseLanguage(language);
    await clickTestId("nav-projects");
    await app.waitFor(visible("page-projects"));
    // The demo project's page is long enough to scroll.
    const left = await app.waitFor(`const main = document.querySelector(".main-content"); main.scrollTop = 500; return main.scrollTop;`);
    assert(left > 100, `the projects page scrolled down (${language}): ${left}`);
    for (const route of ["outputs", "settings"]) {
      await clickTestId(`nav-${route}`);
      await app.waitFor(visible(`page-${route}`));
      const place = await app.executeScript(`
        const main = document.querySelector(".main-content");
        const header = main.querySelector(".page-header h1, h1");
        return [main.scrollTop, Math.round(header.getBoundingClientRect().top)];`);
      assert(place[0] === 0 && place[1] >= 0 && place[1] < 120, `${route} opens at its top with its header in view (${language}): ${JSON.stringify(place)}`);
      await screenshot(`page-top-${route}-${language}-1024x700`);
      await scrollDown(400);
    }
  }
  await chooseLanguage("zh-CN");
  await setWindowSize(1200, 800);
});

// Presses `key` (a WebDriver key code), with `held` down if given, on whatever has the focus.
async function press(key, held) {
  const keys = held ? [held, key] : [key];
  const actions = [...keys.map((value) => ({ type: "keyDown", value })), ...keys.reverse().map((value) => ({ type: "keyUp", value }))];
  await app.session.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await app.session.command("DELETE", "/actions");
}

test("ui: a task or route card's dialog opens on its first field and, closed, gives the focus back to the card without moving the page (1024 × 700, both languages)", async () => {
  await setWindowSize(1024, 700);
  // Where the page is and what has the focus: the content region's offset, whether the last card
  // has the focus, and the kind of control focused in an open dialog.
  const place = (card) => app.executeScript(`
    const cards = document.querySelectorAll('[data-testid="${card}"]');
    const active = document.activeElement;
    return { top: document.querySelector(".main-content").scrollTop, onCard: active === cards[cards.length - 1], inDialog: active?.closest(".planning-dialog") ? active.tagName.toLowerCase() : null };`);
  const dialogGone = `return !document.querySelector(".planning-dialog");`;
  for (const language of ["zh-CN", "en-US"]) {
    await chooseLanguage(language);
    for (const [route, card] of [["tasks", "task-card"], ["routes", "route-card"]]) {
      await clickTestId(`nav-${route}`);
      await app.waitFor(visible(`page-${route}`));
      // Every group open (its toggle clicked, so it has the focus), and the last card low in the window.
      if (await app.executeScript(`return !!document.querySelector('[data-testid="page-${route}"] [aria-expanded="false"]');`)) await clickSelector(`[data-testid="page-${route}"] [aria-expanded="false"]`);
      await app.executeScript(`for (const toggle of document.querySelectorAll('[data-testid="page-${route}"] [aria-expanded="false"]')) toggle.click(); return true;`);
      await app.waitFor(`return document.querySelectorAll('[data-testid="${card}"]').length > 2;`, { timeoutMs: 30000 });
      await app.executeScript(`const cards = document.querySelectorAll('[data-testid="${card}"]'); cards[cards.length - 1].scrollIntoView({ block: "end" }); return true;`);
      const before = await place(card);
      assert(before.top > 100, `the ${route} page scrolled down (${language}): ${before.top}`);

      // The mouse: the last card opens its dialog on the first field; "关闭" gives the focus back to the card where it was.
      const cards = await app.session.command("POST", "/elements", { using: "css selector", value: `[data-testid="${card}"]` });
      await app.session.command("POST", `/element/${Object.values(cards[cards.length - 1])[0]}/click`, {});
      await app.waitFor(`return !!document.querySelector(".planning-dialog");`);
      const opened = await place(card);
      await screenshot(`card-dialog-${route}-${language}-1024x700`);
      await clickSelector(".planning-dialog__close");
      await app.waitFor(dialogGone);
      const closed = await place(card);
      assertEqual([opened.inDialog !== null && opened.inDialog !== "button", closed], [true, { top: before.top, onCard: true, inDialog: null }], `${route} card by mouse (${language}): opened ${JSON.stringify(opened)}`);
      await screenshot(`card-dialog-closed-${route}-${language}-1024x700`);

      // The keyboard: Enter on the focused card opens it; from its first field Shift+Tab and Enter on
      // "关闭" close it, and the focus comes back the same way.
      await press(ENTER);
      await app.waitFor(`return !!document.querySelector(".planning-dialog");`);
      await press(TAB, SHIFT);
      assertEqual(await app.executeScript(`return document.activeElement?.classList.contains("planning-dialog__close");`), true, `${route}: Shift+Tab from the first field reaches the close button`);
      await press(ENTER);
      await app.waitFor(dialogGone);
      assertEqual(await place(card), { top: before.top, onCard: true, inDialog: null }, `${route} card by keyboard (${language})`);
      await screenshot(`card-keyboard-focus-${route}-${language}-1024x700`);
    }
  }
  await chooseLanguage("zh-CN");
  await setWindowSize(1200, 800);
});

test("ui: the settings page shows the stored working directory as ready", async () => {
  await clickTestId("nav-settings");
  await app.waitFor(`return document.querySelector('[data-testid="managed-root-configured-path"]')?.textContent === ${JSON.stringify(workspace)};`);
  assertEqual(await app.executeScript(`return document.querySelector('[data-testid="managed-root-status"]').textContent;`), "可用", "status badge");
  await screenshot("settings-zh-CN");
  assert(!(await app.executeScript(`return !!document.querySelector('[data-testid="managed-root-select"], [data-testid="managed-root-retry"]');`)), "no choice offered once ready");
});

test("ui: an unknown route shows the not-found view inside the shell", async () => {
  await app.executeScript(`location.hash = "#/no-such-page";`);
  await app.waitFor(visible("not-found"));
  assert(await app.executeScript(`return !!document.querySelector(".sidebar");`), "the sidebar stays beside the not-found view");
  await clickTestId("nav-projects");
  await app.waitFor(`return location.hash === "#/projects";`);
});

test("ui: switching the language changes the texts and survives a restart; screenshots in both", async () => {
  try {
    await setWindowSize(1200, 800);
    await app.waitFor(`return document.querySelector('[data-testid="nav-projects"]').textContent.trim() !== "";`);
    const chinese = await app.executeScript(`return document.querySelector('[data-testid="nav-projects"]').textContent;`);
    const layout = await app.executeScript(`
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      const sidebar = style(".sidebar"), main = style(".main-content"), active = style(".nav-link-active");
      return {
        sidebar: [sidebar.position, sidebar.width, sidebar.backgroundColor],
        main: [main.marginLeft, main.overflowY, main.paddingTop],
        page: [style("body").overflow, style(":root").backgroundColor],
        active: active.backgroundColor,
      };`);
    assertEqual(layout, {
      sidebar: ["fixed", "204px", "rgb(248, 250, 252)"],
      main: ["204px", "auto", "32px"],
      page: ["hidden", "rgb(244, 246, 248)"],
      active: "rgb(222, 234, 252)",
    }, "shell layout");
    await screenshot("shell-zh-CN-1200x800");
    await chooseLanguage("en-US");
    await app.waitFor(`return document.querySelector('[data-testid="nav-projects"]').textContent !== ${JSON.stringify(chinese)};`);
    const english = await app.executeScript(`return document.querySelector('[data-testid="nav-projects"]').textContent;`);
    assert(/^[\x20-\x7e]+$/.test(english), `English navigation text: ${english}`);
    await screenshot("shell-en-US-1200x800");

    app = await app.restart({ dialogResponses: [] });
    await app.waitFor(`return !!document.querySelector('[data-testid="nav-projects"]');`);
    assertEqual(await app.executeScript(`return document.querySelector('[data-testid="nav-projects"]').textContent;`), english, "text after restart");
    await chooseLanguage("zh-CN");
    await app.waitFor(`return document.querySelector('[data-testid="nav-projects"]').textContent === ${JSON.stringify(chinese)};`);
  } finally {
    await app.stop();
  }
});

test("ui: a damaged planning store is saved to a file and then reset from Settings", async () => {
  const damaged = '{"envelopeVersion":1,"revision":"007"}';
  const backup = join(workspace, "..", "planning-backup.md");
  app = await startApp({ dataHome: app.dataHome, dialogResponses: [backup] });
  try {
    await app.waitFor(visible("nav-settings"));
    await reloadAfter(`localStorage.setItem("vorlix.planning.v1", arguments[0])`, [damaged]);
    await clickTestId("nav-settings");
    await app.waitFor(visible("planning-repair"));
    await clickSelector('[data-testid="planning-repair"] .primary-button');
    await app.waitFor(`return !document.querySelector('[data-testid="planning-repair"] .danger-button').disabled;`);
    assertEqual(readFileSync(backup, "utf8"), damaged, "saved copy");
    await clickSelector('[data-testid="planning-repair"] .danger-button');
    await app.waitFor(`return !document.querySelector('[data-testid="planning-repair"]');`);
    const stored = await app.executeScript(`return JSON.parse(localStorage.getItem("vorlix.planning.v1"));`);
    assertEqual([stored.envelopeVersion, stored.revision, stored.snapshot.projects.length], [1, "0", 0], "reset store");
  } finally {
    await app.stop();
  }
});

test("ui: a failed write raises a failure toast that stays until dismissed", async () => {
  app = await startApp({ dataHome: app.dataHome, dialogResponses: [] });
  try {
    await app.waitFor(visible("nav-projects"));
    // Planning writes need the database data source; with local storage chosen the write is refused.
    await reloadAfter(`localStorage.setItem("tessary.dataSourceMode", "localStorage")`);
    await clickTestId("nav-projects");
    await clickTestId("project-create");
    await app.waitFor(visible("project-form-name"));
    await app.executeScript(`
      const input = document.querySelector('[data-testid="project-form-name"]');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "失败的课题");
      input.dispatchEvent(new Event("input", { bubbles: true }));`);
    await clickTestId("project-form-save");
    await app.waitFor(`return document.querySelector('[data-testid="business-operation-toast"]')?.getAttribute("role") === "alert";`);
    const text = await app.executeScript(`return document.querySelector('[data-testid="business-operation-toast"]').textContent;`);
    assert(text.includes("课题") && text.includes("失败"), `failure toast text: ${text}`);
    await screenshot("failure-toast-zh-CN");
    await new Promise((resolve) => setTimeout(resolve, 6000));
    assert(await app.executeScript(visible("business-operation-toast")), "the failure toast is still shown after 6 s");
    await clickSelector('[data-testid="business-operation-toast"] button');
    await app.waitFor(`return !document.querySelector('[data-testid="business-operation-toast"]');`);
    await app.executeScript(`localStorage.removeItem("tessary.dataSourceMode");`);
  } finally {
    await app.stop();
  }
});

test("ui: with records kept in local storage and the database removed, the first-launch gate sets a root and the pages open", async () => {
  const second = join(workspace, "..", "workspace-again");
  mkdirSync(second);
  app = await startApp({ dataHome: app.dataHome, dialogResponses: [] });
  try {
    await app.waitFor(visible("nav-projects"));
    await reloadAfter(`localStorage.setItem("tessary.dataSourceMode", "localStorage")`);
  } finally {
    await app.stop();
  }
  // The database goes (and with it the stored root); the web view keeps its storage.
  for (const name of readdirSync(join(app.dataHome, "data"), { recursive: true })) {
    if (String(name).endsWith("vorlix.sqlite3") || /vorlix\.sqlite3-(wal|shm)$/.test(String(name))) rmSync(join(app.dataHome, "data", String(name)), { force: true });
  }
  app = await startApp({ dataHome: app.dataHome, dialogResponses: [second] });
  try {
    assertEqual(await app.executeScript(`return localStorage.getItem("tessary.dataSourceMode");`), "localStorage", "the mode survived");
    await clickTestId("first-launch-select");
    const next = await app.waitFor(`return (document.querySelector('[data-testid="first-launch-continue"]') && "continue") ||
      (document.querySelector(".sidebar") && "shell");`, { timeoutMs: 180000 });
    if (next === "continue") await clickTestId("first-launch-continue");
    await app.waitFor(`return !!document.querySelector(".sidebar") && !document.querySelector('[data-testid="first-launch-workspace-gate"]');`);
    const root = await app.invoke("read_managed_root_configuration");
    assertEqual([root.ok?.durableState, root.ok?.configuredPath], ["CONFIGURED", second], "the new root is stored");
    await screenshot("first-launch-local-storage-zh-CN");
    await chooseLanguage("en-US");
    await clickTestId("nav-settings");
    await app.waitFor(`return document.querySelector('[data-testid="managed-root-status"]')?.textContent === "Ready";`);
    await screenshot("first-launch-local-storage-en-US");
    await chooseLanguage("zh-CN");
    await app.executeScript(`localStorage.removeItem("tessary.dataSourceMode");`);
  } finally {
    await app.stop();
  }
});
