// An AI answer that ends while another process holds the database's write lock, in the real window:
// the answer stays on screen with a note that it was not saved and "重新保存"; once the lock is gone
// that button stores it, and the conversation read again after a restart holds it. Each language
// is screenshot at 1024 × 700 with the note showing (ai-answer-unsaved-*).
import { holdWriteLock } from "../lib/app.mjs";
import { panelDriver, startWithProvider, withPanelText } from "../lib/aiPanel.mjs";
import { reply } from "../lib/mockProvider.mjs";
import { q, sel } from "../lib/pages.mjs";
import { assertEqual, test } from "../lib/runner.mjs";

const NOTE = {
  "zh-CN": ["数据库正忙，此回答未保存；请稍后重试。", "重新保存"],
  "en-US": ["The database is busy; this answer was not saved. Please try again in a moment.", "Save again"],
};
const UNSAVED = ".ai-thread-unsaved";

test("AI thread: an answer ended under another process's write lock is kept, said as not saved, and stored by saving again", async () => {
  const started = await startWithProvider();
  const { mock } = started;
  let app = started.app;
  const panel = panelDriver(() => app);
  try {
    await withPanelText(app, async () => {
      await panel.startConversationAt(1024, 700);
      for (const [index, language] of ["zh-CN", "en-US"].entries()) {
        const [note, button] = NOTE[language];
        const answer = `锁下的回答 ${language}`;
        await panel.fill(sel("sidebar-language-select"), language);
        await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
        mock.enqueue(reply.stream(["锁下的", `回答 ${language}`], { holdBeforeLast: true }));
        await panel.ask(`问题 ${language}`);
        await mock.request(index);
        await app.waitFor(`return (document.querySelector(".ai-thread-live")?.textContent ?? "").includes("锁下的");`);
        // The question was prepared and stored; the answer's settlement meets the lock.
        const release = await holdWriteLock(app.dataHome);
        let seen;
        try {
          mock.release();
          await app.waitFor(`return !!document.querySelector(${q(`${UNSAVED} [role="alert"]`)});`, { timeoutMs: 60000 });
          await panel.screenshot(`ai-answer-unsaved-1024x700-${language}`);
          seen = await app.executeScript(`return [
            document.querySelector(${q(`${UNSAVED} [role="alert"]`)}).textContent,
            document.querySelector(${q(`${UNSAVED} button`)}).textContent,
            (document.querySelector(".ai-thread")?.textContent ?? "").includes(${q(answer)}),
          ];`);
        } finally {
          await release();
        }
        assertEqual(seen, [note, button, true], `the kept answer, its note and its button (${language})`);
        await panel.clickButton(UNSAVED, button);
        await app.waitFor(`return !document.querySelector(${q(UNSAVED)}) && !document.querySelector(".ai-thread-live");`, { timeoutMs: 20000 });
        await panel.waitThread(answer);
      }
    });
    app = await app.restart();
    await withPanelText(app, async () => {
      await panel.open();
      await app.waitFor(`return document.querySelectorAll(".ai-panel-history__entry").length === 1;`);
      await panel.click(".ai-panel-history__entry");
      for (const language of ["zh-CN", "en-US"]) await panel.waitThread(`锁下的回答 ${language}`, { timeoutMs: 20000 });
    });
  } finally {
    await app.stop();
    await mock.close();
  }
});
