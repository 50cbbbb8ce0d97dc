// The floating AI panel's frame end to end: the real window, the mock provider behind the test
// seam and the key in a private Secret Service.
import { spawn, spawnSync } from "node:child_process";
import { join } from "node:path";

import { panelDriver, startWithProvider } from "../lib/aiPanel.mjs";
import { appEnvironment, buildDir, freshDataHome } from "../lib/app.mjs";
import { q, sel } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { newWindowOf, requestClose } from "../lib/x11.mjs";

const MARGIN = 12;

test("AI panel: dragged and resized within the margins, conversations and the stored key kept across a restart, English labels", async () => {
  const { mock, app: first } = await startWithProvider();
  let app = first;
  const panel = panelDriver(() => app);
  try {
    await panel.open();
    const opened = await panel.rect();
    assertEqual([opened.x, opened.y, opened.width, opened.height], [MARGIN, MARGIN, opened.vw - 2 * MARGIN, opened.vh - 2 * MARGIN], "opening rectangle");

    // Smaller through the corner handle, then dragged far past the bottom right: it stops at the margin.
    await panel.dragBy(sel("global-ai-chat-panel-resize"), -300, -200);
    const resized = await panel.rect();
    assertEqual([resized.x, resized.y, resized.width, resized.height], [MARGIN, MARGIN, opened.width - 300, opened.height - 200], "resized");
    await panel.dragBy(".global-ai-chat-panel__header h2", 2000, 2000);
    const dragged = await panel.rect();
    assertEqual([dragged.x + dragged.width, dragged.y + dragged.height, dragged.width], [dragged.vw - MARGIN, dragged.vh - MARGIN, resized.width], "dragged to the far corner");
    // Shrinking below the minimum keeps 680 × 520; dragging past the top left stops at the margin.
    await panel.dragBy(sel("global-ai-chat-panel-resize"), -2000, -2000);
    await panel.dragBy(".global-ai-chat-panel__header h2", -2000, -2000);
    const smallest = await panel.rect();
    assertEqual([smallest.x, smallest.y, smallest.width, smallest.height], [MARGIN, MARGIN, 680, 520], "minimum size at the top left");

    // The model card reads the configuration whose key lives in the Secret Service.
    await panel.waitText(sel("ai-panel-model-card"), "deepseek-v4-flash");
    await panel.newConversation();
    await panel.newConversation();
    const titles = await panel.texts(".ai-panel-history__title");
    assertEqual(titles.length, 2, "history entries");

    app = await app.restart();
    // A new process finds the key in the Secret Service (the environment holds none).
    const { ok: status } = await app.invoke("get_ai_provider_configuration_status");
    assertEqual(
      [status?.activeProvider, status?.eligibility, status?.configuredSource, status?.localConfigurationState],
      ["deepseek", "eligible", "app_config", "valid"],
      "configuration after the restart",
    );
    await panel.open();
    await app.waitFor(`return document.querySelectorAll(".ai-panel-history__entry").length === 2;`);
    assertEqual(await panel.texts(".ai-panel-history__title"), titles, "history after the restart");
    await panel.waitText(sel("ai-panel-model-card"), "deepseek-v4-flash");

    await panel.fill(sel("sidebar-language-select"), "en-US");
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-ai-button"))}).textContent === "AI Chat";`);
    const close = await app.executeScript(`return document.querySelector(".global-ai-chat-panel__header button").textContent;`);
    assertEqual(close, "Close", "the panel's close button in English");
    // The panel's own heading is the same in both languages.
    assertEqual(await app.executeScript(`return document.querySelector("#global-ai-chat-panel-title").textContent;`), "AI辅助", "heading");
    assertEqual(mock.requests.length, 0, "no provider call without a question");
  } finally {
    await app.stop();
    await mock.close();
  }
});

async function waitUntil(condition, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test("AI test seam: a normal start ignores the provider origin variable; an automation start refuses one that is not loopback", async () => {
  const notLoopback = "http://192.0.2.1:8080";
  const refused = spawnSync(join(buildDir(), "marlune"), ["--automation"], {
    env: appEnvironment(freshDataHome(), { MARLUNE_TEST_AI_BASE_URL: notLoopback }),
    encoding: "utf8",
    timeout: 30000,
  });
  assertEqual(refused.status, 101, `automation start status (stderr: ${refused.stderr})`);
  assert(refused.stderr.includes("MARLUNE_TEST_AI_BASE_URL must be an http://127.0.0.1:<port> origin"), `stderr: ${refused.stderr}`);

  const ownWindow = newWindowOf("Marlune");
  const normal = spawn(join(buildDir(), "marlune"), [], {
    env: appEnvironment(freshDataHome(), { MARLUNE_TEST_AI_BASE_URL: notLoopback }),
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  normal.stderr.on("data", (chunk) => (stderr += chunk));
  try {
    await waitUntil(() => ownWindow() !== undefined || normal.exitCode !== null, "the window of a normal start");
    assert(normal.exitCode === null, `a normal start exited (${normal.exitCode}): ${stderr}`);
    await requestClose(ownWindow());
    await waitUntil(() => normal.exitCode !== null, "the normal start to exit");
  } finally {
    if (normal.exitCode === null) normal.kill("SIGTERM");
  }
});
