// Driving the floating AI panel in the real window: the application on a fresh root, talking to
// the mock provider through the test seam, with a key in the private Secret Service.
import { readFileSync } from "node:fs";

import { startMockProvider } from "./mockProvider.mjs";
import { pageDriver, q, sel, startWithRoot } from "./pages.mjs";

// A made-up key: tests look for it (and its tail) anywhere the user can see or the logs hold.
export const TEST_KEY = "sk-e2e-mock-5f3c9a1d7e2b";

// Neither the page nor the application's log may show the key or its last characters.
export async function assertKeyHidden(app) {
  const page = await app.executeScript(`return document.documentElement.outerHTML;`);
  const log = readFileSync(app.logPath, "utf8");
  for (const [where, text] of [["page", page], ["log", log]]) {
    if (text.includes(TEST_KEY) || text.includes(TEST_KEY.slice(-8))) throw new Error(`the key shows in the ${where}`);
  }
}

// Starts the mock and the application, stores the key and the active provider, and returns both.
export async function startWithProvider() {
  const mock = await startMockProvider();
  let app;
  try {
    app = await startWithRoot({ aiBaseUrl: mock.origin, secrets: true });
    await storeKey(app);
    // A project for the panel's scope: the workspace starts empty.
    await pageDriver(() => app).createProject("AI助手课题");
  } catch (error) {
    await app?.stop();
    await mock.close();
    throw error;
  }
  return { mock, app };
}

// Runs the steps and, when one fails, adds what the panel showed to the failure.
export async function withPanelText(app, fn) {
  try {
    await fn();
  } catch (error) {
    error.message += `\n     panel: ${await app.executeScript(`return document.querySelector("#global-ai-chat-panel")?.innerText ?? "(closed)";`).catch(() => "?")}`;
    throw error;
  }
}

export async function storeKey(app) {
  const stored = await app.invoke("set_ai_provider_api_key", { provider: "deepseek", apiKey: TEST_KEY });
  if (stored.err !== undefined) throw new Error(`set_ai_provider_api_key: ${JSON.stringify(stored.err)}`);
  const tuple = await app.invoke("save_ai_provider_active_tuple", { provider: "deepseek", model: "deepseek-v4-flash" });
  if (tuple.err !== undefined) throw new Error(`save_ai_provider_active_tuple: ${JSON.stringify(tuple.err)}`);
}

// The panel's actions on whichever application `current()` answers.
export function panelDriver(current) {
  const page = pageDriver(current);
  const app = () => current();

  async function open() {
    await page.click(sel("sidebar-ai-button"));
    await app().waitFor(`return !!document.querySelector(${q(sel("global-ai-chat-panel"))});`);
  }

  const rect = () =>
    app().executeScript(`
      const r = document.querySelector(${q(sel("global-ai-chat-panel"))}).getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height, vw: window.innerWidth, vh: window.innerHeight };`);

  // Presses the left button on the element's centre, moves by (dx, dy) in steps and releases:
  // real pointer events, so pointer capture takes part. The pointer stays inside the window (the
  // driver refuses moves out of it), so a long move ends at the window's edge.
  async function dragBy(selector, dx, dy) {
    const [x, y, vw, vh] = await app().executeScript(
      `const r = document.querySelector(${q(selector)}).getBoundingClientRect();
       return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2), window.innerWidth, window.innerHeight];`,
    );
    const inside = (value, size) => Math.min(Math.max(value, 1), size - 2);
    const steps = 4;
    const moves = [];
    for (let i = 1; i <= steps; i++) {
      moves.push({ type: "pointerMove", duration: 20, origin: "viewport", x: inside(Math.round(x + (dx * i) / steps), vw), y: inside(Math.round(y + (dy * i) / steps), vh) });
    }
    await app().session.command("POST", "/actions", {
      actions: [{
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [{ type: "pointerMove", duration: 0, origin: "viewport", x, y }, { type: "pointerDown", button: 0 }, ...moves, { type: "pointerUp", button: 0 }],
      }],
    });
    await app().session.command("DELETE", "/actions");
  }

  // Clicks the first button inside `scope` whose text is `text`.
  async function clickButton(scope, text) {
    await app().waitFor(
      `return [...document.querySelectorAll(${q(`${scope} button`)})].some((b) => b.textContent.trim() === ${q(text)} && !b.disabled);`,
    );
    await app().executeScript(
      `[...document.querySelectorAll(${q(`${scope} button`)})].find((b) => b.textContent.trim() === ${q(text)} && !b.disabled).click(); return true;`,
    );
  }

  // Scopes the panel to the first project the scope list offers (a question needs one once
  // projects exist; the first launch brings a demo project).
  async function chooseFirstProject() {
    const scope = sel("global-ai-project-scope");
    await app().waitFor(`return [...document.querySelectorAll(${q(`${scope} option`)})].some((o) => o.value && !o.value.startsWith("__"));`);
    const id = await app().executeScript(`return [...document.querySelectorAll(${q(`${scope} option`)})].find((o) => o.value && !o.value.startsWith("__")).value;`);
    await page.fill(scope, id);
    await app().waitFor(`return document.querySelector(${q(scope)}).value === ${q(id)};`);
  }

  // A new conversation, once it is the current one in the history.
  async function newConversation() {
    const before = await app().executeScript(`return document.querySelectorAll(".ai-panel-history__entry").length;`);
    await clickButton(".ai-panel-left", "＋ 新建对话");
    await app().waitFor(
      `return document.querySelectorAll(".ai-panel-history__entry").length === ${before + 1} && !!document.querySelector(".ai-panel-history__entry[aria-current]");`,
    );
  }

  // The composer, once the thread view shows it for the current conversation.
  const waitComposer = () => app().waitFor(`const t = document.querySelector(".ai-thread-composer textarea"); return !!t && !t.disabled;`);

  // At a window of about width × height: the panel open, scoped to the first project, on a new conversation.
  async function startConversationAt(width, height) {
    await app().session.command("POST", "/window/rect", { width, height });
    await app().waitFor(`return Math.abs(window.innerWidth - ${width}) < 40 && Math.abs(window.innerHeight - ${height}) < 80;`);
    await open();
    await chooseFirstProject();
    await newConversation();
    await waitComposer();
  }

  async function ask(question) {
    await page.fill(".ai-thread-composer textarea", question);
    await app().waitFor(`const b = document.querySelector(".ai-thread-send"); return !!b && !b.disabled;`);
    await page.click(".ai-thread-send");
  }

  const threadText = () => app().executeScript(`return document.querySelector(".ai-thread")?.textContent ?? "";`);
  const waitThread = (text, options) =>
    app().waitFor(`return (document.querySelector(".ai-thread")?.textContent ?? "").includes(${q(text)});`, options);
  // The live answer's text, or null when none streams.
  const liveText = () => app().executeScript(`return document.querySelector(".ai-thread-live")?.textContent ?? null;`);

  return { ...page, open, rect, dragBy, clickButton, chooseFirstProject, newConversation, waitComposer, startConversationAt, ask, threadText, waitThread, liveText };
}
