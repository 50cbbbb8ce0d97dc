// AI answers that a closed window or a reload would lose, in the real window, in both languages:
// - an answer still streaming when the window is closed leaves its attempt "started"; the next
//   start ends it as failed, and its turn shows the failure line and "重试", which answers again;
// - an answer the store refused under another process's write lock stays after a reload of the
//   page, with its note and "重新保存", which stores it; after a restart in its place, it ends as
//   the cut-off one does.
// The cut-off turn after the restart and the unsaved answer after the reload are screenshot at
// 1024 × 700 (ai-answer-cut-off-*, ai-answer-unsaved-after-reload-*).
import { holdWriteLock, sqlite } from "../lib/app.mjs";
import { panelDriver, startWithProvider, withPanelText } from "../lib/aiPanel.mjs";
import { reply } from "../lib/mockProvider.mjs";
import { q, sel } from "../lib/pages.mjs";
import { assertEqual, test } from "../lib/runner.mjs";

const ORPHANED =
  "The prior application runtime ended before this AI execution reached durable terminal settlement. The Provider outcome is unknown; the system did not retry or create a business effect.";
const TEXTS = {
  "zh-CN": { failed: `本次回答未完成：${ORPHANED}`, retry: "重试", note: "数据库正忙，此回答未保存；请稍后重试。", save: "重新保存" },
  "en-US": { failed: `This answer did not complete: ${ORPHANED}`, retry: "Retry", note: "The database is busy; this answer was not saved. Please try again in a moment.", save: "Save again" },
};

// The attempts of the conversation that holds the question, in order: "status/error code".
const attemptsOf = (app, question) =>
  sqlite(app.dataHome, `SELECT status || '/' || IFNULL(error_code, '') FROM ai_call_attempts
    WHERE conversation_id = (SELECT conversation_id FROM ai_messages WHERE content = '${question}') ORDER BY started_at, id;`).split("\n");

test("AI thread: an answer cut off by closing the window ends as failed at the next start with its retry, and one left unsaved outlives a reload", async () => {
  const started = await startWithProvider();
  const { mock } = started;
  let app = started.app;
  const panel = panelDriver(() => app);
  const pickConversation = async (question) => {
    await panel.open();
    const entry = `[...document.querySelectorAll(".ai-panel-history__entry")].find((e) => e.textContent.includes(${q(question)}))`;
    await app.waitFor(`return !!${entry};`);
    await app.executeScript(`${entry}.click(); return true;`);
  };
  const setLanguage = async (language) => {
    await panel.fill(sel("sidebar-language-select"), language);
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
  };
  // The window closed, which settles nothing, then the program started again: the conversation's
  // last turn with its end.
  const closeAndStart = async (conversation, { failed }) => {
    await app.stop();
    assertEqual(attemptsOf(app, conversation).at(-1), "started/", "the last attempt once the window closed");
    app = await app.restart();
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await pickConversation(conversation);
    await app.waitFor(`return document.querySelector(".ai-thread-turn-end .ai-thread-failed")?.textContent === ${q(failed)};`, { timeoutMs: 20000 });
    return app.executeScript(`return [...document.querySelectorAll(".ai-thread-messages > li")].slice(-2).map((li) => li.querySelector(".ai-thread-question")?.textContent ?? li.textContent);`);
  };
  // A question whose answer ends while another process holds the write lock: the answer is kept with its note.
  const answerUnderLock = async (question, answer) => {
    mock.enqueue(reply.stream(["锁下的", answer.replace("锁下的", "")], { holdBeforeLast: true }));
    const asked = mock.requests.length;
    await panel.ask(question);
    await mock.request(asked);
    await app.waitFor(`return (document.querySelector(".ai-thread-live")?.textContent ?? "").includes("锁下的");`);
    const release = await holdWriteLock(app.dataHome);
    try {
      mock.release();
      await app.waitFor(`return !!document.querySelector(".ai-thread-unsaved [role='alert']");`, { timeoutMs: 60000 });
    } finally {
      await release();
    }
  };
  try {
    for (const language of ["zh-CN", "en-US"]) {
      const texts = TEXTS[language];
      const { failed, retry, note, save } = texts;
      const question = `被打断的问题 ${language}`;
      const orphaned = "failed/call_attempt_execution_orphaned";
      await withPanelText(app, async () => {
        await setLanguage(language);
        await panel.startConversationAt(1024, 700);
        mock.enqueue(reply.holdOpen([`说到一半 ${language}`]));
        const asked = mock.requests.length;
        await panel.ask(question);
        await mock.request(asked);
        await app.waitFor(`return (document.querySelector(".ai-thread-live")?.textContent ?? "").includes(${q(`说到一半 ${language}`)});`);
      });
      // The window closes while the answer streams.
      await withPanelText(app, async () => {
        const end = await closeAndStart(question, texts);
        assertEqual(end, [question, `${failed}${retry}`], `the cut-off turn after the restart (${language})`);
        await panel.screenshot(`ai-answer-cut-off-1024x700-${language}`);
        assertEqual(attemptsOf(app, question), [orphaned], `the attempt settled at the start (${language})`);

        mock.enqueue(reply.stream([`重试的回答 ${language}`]));
        await panel.clickButton(".ai-thread-turn-end", retry);
        await panel.waitThread(`重试的回答 ${language}`, { timeoutMs: 20000 });
        await app.waitFor(`return !document.querySelector(".ai-thread-turn-end") && !document.querySelector(".ai-thread-live");`);
        assertEqual(attemptsOf(app, question), [orphaned, "succeeded/"], `the retry (${language})`);

        // An answer the store refused, then a reload of the page before it is saved.
        const answer = `锁下的回答 ${language}`;
        await answerUnderLock(`锁下的问题 ${language}`, answer);
        await app.executeScript("window.__beforeReload = true; location.reload(); return true;");
        await app.waitFor("return !window.__beforeReload && !!document.querySelector('.sidebar');", { timeoutMs: 30000 });
        await pickConversation(question);
        await app.waitFor(`return !!document.querySelector(".ai-thread-unsaved [role='alert']");`);
        const kept = await app.executeScript(`return [
          document.querySelector(".ai-thread-live")?.textContent.includes(${q(answer)}),
          document.querySelector(".ai-thread-unsaved [role='alert']").textContent,
          document.querySelector(".ai-thread-unsaved button").textContent,
        ];`);
        assertEqual(kept, [true, note, save], `the unsaved answer after the reload (${language})`);
        await panel.screenshot(`ai-answer-unsaved-after-reload-1024x700-${language}`);
        await panel.clickButton(".ai-thread-unsaved", save);
        await app.waitFor(`return !document.querySelector(".ai-thread-unsaved") && !document.querySelector(".ai-thread-live");`, { timeoutMs: 20000 });
        await panel.waitThread(answer);
        assertEqual(attemptsOf(app, question), [orphaned, "succeeded/", "succeeded/"], `the unsaved answer saved again (${language})`);

        // An answer the store refused, then the window closed before it is saved.
        const lastQuestion = `未保存就关闭的问题 ${language}`;
        await answerUnderLock(lastQuestion, `锁下的最后回答 ${language}`);
        const last = await closeAndStart(question, texts);
        assertEqual(last, [lastQuestion, `${failed}${retry}`], `the unsaved turn after the restart (${language})`);
        assertEqual(await app.executeScript(`return !!document.querySelector(".ai-thread-unsaved, .ai-thread-live");`), false, `no kept answer after the restart (${language})`);
        assertEqual(attemptsOf(app, question), [orphaned, "succeeded/", "succeeded/", orphaned], `the unsaved attempt settled at the start (${language})`);
        // The next round starts the panel afresh (at this size the panel covers the sidebar's button).
        await app.executeScript(`document.querySelector(${q(sel("sidebar-ai-button"))}).click(); return true;`);
        await app.waitFor(`return !document.querySelector(${q(sel("global-ai-chat-panel"))});`);
      });
    }
  } finally {
    await app.stop();
    await mock.close();
  }
});
