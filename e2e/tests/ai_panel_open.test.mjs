// Opening the AI panel in the real window: what it says before its reads are answered, and what a
// failed read of the open conversation leaves on screen when another read fails after it.
import { panelDriver, startWithProvider } from "../lib/aiPanel.mjs";
import { q, sel } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

const PANEL = sel("global-ai-chat-panel");
const PARTS = { history: ".ai-panel-history", card: sel("ai-panel-model-card"), workspace: ".global-ai-chat-panel__workspace" };

test("AI panel opening: reading states instead of an empty history or an unavailable model; a failed conversation read stays said", async () => {
  const { mock, app } = await startWithProvider();
  const panel = panelDriver(() => app);
  const close = async () => {
    await panel.clickButton(".global-ai-chat-panel__header", "关闭");
    await app.waitFor(`return !document.querySelector(${q(PANEL)});`);
  };
  try {
    await panel.open();
    await panel.waitText(PARTS.card, "deepseek-v4-flash");
    await panel.newConversation();
    await panel.newConversation();
    await close();

    // Every text the history, the model card and the workspace take while the panel opens, at
    // each change of the page (a state held for less than a frame counts too).
    await app.executeScript(`
      const parts = ${JSON.stringify(PARTS)};
      window.__aiSeen = Object.fromEntries(Object.keys(parts).map((part) => [part, []]));
      const record = () => {
        for (const [part, selector] of Object.entries(parts)) {
          const text = document.querySelector(selector)?.textContent;
          const seen = window.__aiSeen[part];
          if (text !== undefined && seen.at(-1) !== text) seen.push(text);
        }
      };
      window.__aiObserver = new MutationObserver(record);
      window.__aiObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
      return true;`);
    await panel.open();
    await app.waitFor(`return document.querySelectorAll(".ai-panel-history__entry").length === 2 && !!document.querySelector(".ai-thread-composer textarea")
      && document.querySelector(${q(PARTS.card)}).textContent.includes("deepseek-v4-flash");`);
    const seen = await app.executeScript(`window.__aiObserver.disconnect(); return window.__aiSeen;`);
    assertEqual(seen.history.filter((text) => text.includes("新建第一个对话以开始。") || /对话历史\s*0/.test(text)), [], "history said to be empty while it was read");
    assertEqual(seen.card.filter((text) => text.includes("不可用")), [], "model card said to be unavailable while its status was read");
    assertEqual(seen.workspace.filter((text) => text.includes("开始一次对话")), [], "workspace said to have no conversation while the history was read");
    assert(seen.history[0].includes("正在读取对话…") && seen.card[0].includes("读取中…"), `first states: ${JSON.stringify([seen.history[0], seen.card[0]])}`);
    await close();

    // The newest conversation's read fails, and the materials read fails after it.
    await app.executeScript(`
      window.__marluneBridgeGate = (cmd) =>
        cmd === "db_read_ai_conversation" ? Promise.reject("database is locked")
          : cmd === "db_list_ai_attachment_file_refs" ? new Promise((_, fail) => setTimeout(() => fail("database is locked"), 400))
          : undefined;
      return true;`);
    await panel.open();
    await panel.waitText(sel("ai-panel-error"), "关联材料暂不可用");
    await panel.waitText(PARTS.workspace, "暂时无法打开所选对话。");
    await new Promise((resolve) => setTimeout(resolve, 500));
    const workspace = await app.executeScript(`return document.querySelector(${q(PARTS.workspace)}).textContent;`);
    assert(!workspace.includes("正在读取对话…") && workspace.includes("对话暂不可用"), `workspace after both reads failed: ${workspace}`);
    await panel.screenshot("ai-panel-open-two-reads-failed");

    // Once reads work again, opening the other conversation ends that failure.
    await app.executeScript(`delete window.__marluneBridgeGate; return true;`);
    await app.executeScript(`document.querySelectorAll(".ai-panel-history__entry")[1].click(); return true;`);
    await panel.waitComposer();
    await panel.waitGone(PARTS.workspace, "暂时无法打开所选对话。");

    // The reading state itself, held long enough to be seen.
    await close();
    await app.executeScript(`window.__marluneBridgeGate = (cmd) => (cmd === "db_list_ai_conversations" ? new Promise(() => {}) : undefined); return true;`);
    await panel.open();
    await panel.waitText(PARTS.history, "正在读取对话…");
    await panel.screenshot("ai-panel-open-reading");
    assertEqual(mock.requests.length, 0, "no provider call");
  } finally {
    await app.stop();
    await mock.close();
  }
});
