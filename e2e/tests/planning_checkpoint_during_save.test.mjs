// A task's own save that answers while a checkpoint is being typed in the same dialog, in the real
// window: the task's save is held at the bridge (its owner authority command), the person opens
// the dialog's checkpoint form and types a title. When the save goes through, the task is stored,
// the dialog stays open with the checkpoint's text and says why it stayed; the checkpoint is
// stored only by its own save. In both languages.
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

let app;
const { click, fill, waitText, screenshot, go, openCard, chooseLanguage, createProject } = pageDriver(() => app);

const HELD = "owner_authority_try_acquire_many";
const kept = {
  "zh-CN": "任务已保存。推进节点表单中还有未保存的内容，对话框保持打开。",
  "en-US": "Task saved. The checkpoint form still holds unsaved text, so this dialog stays open.",
};
const stored = (list) => app.executeScript(`return JSON.parse(localStorage.getItem("vorlix.planning.v1")).snapshot[${q(list)}].filter((r) => !r.deletedAt).map((r) => r.title);`);

test("planning: a task save answering while a checkpoint is typed in its dialog leaves that text, in both languages", async () => {
  app = await startWithRoot();
  try {
    await app.session.command("POST", "/window/rect", { width: 1280, height: 860 });
    await createProject("土壤课题");
    for (const language of ["zh-CN", "en-US"]) {
      await chooseLanguage(language);
      await go("tasks");
      const task = `任务 ${language}`;
      await click(sel("task-create"));
      await fill(sel("task-form-title"), task);
      await click(sel("task-form-save"));
      await app.waitFor(`return !document.querySelector(${q(sel("task-editor"))});`);

      await openCard(sel("task-card"), task);
      await app.waitFor(`return !!document.querySelector(${q(sel("checkpoint-create"))});`);
      await fill(sel("task-form-title"), `${task} 改`);
      await app.executeScript(`window.__held = [];
        window.__marluneBridgeGate = (cmd) => (cmd === ${q(HELD)} ? new Promise((go) => window.__held.push(go)) : undefined);
        return true;`);
      await click(sel("task-form-save"));
      await app.waitFor(`return window.__held.length > 0;`);
      await click(sel("checkpoint-create"));
      const checkpointTitle = await app.findElement(sel("checkpoint-form-title"));
      await app.sendKeys(checkpointTitle, `检查点草稿 ${language}`);
      await app.executeScript(`delete window.__marluneBridgeGate; for (const go of window.__held) go(); return true;`);
      await app.waitFor(`return JSON.parse(localStorage.getItem("vorlix.planning.v1")).snapshot.tasks.some((t) => t.title === ${q(`${task} 改`)});`);
      await app.waitFor(`return !document.querySelector(${q(sel("task-form-save"))})?.disabled;`);
      await waitText(sel("task-editor-kept"), kept[language]);
      // The person goes on typing where they were.
      await app.sendKeys(checkpointTitle, " 续");
      await screenshot(`planning-checkpoint-during-save-${language}`);

      assertEqual(await app.executeScript(`
        const input = document.querySelector(${q(`${sel("task-editor")} ${sel("checkpoint-form-title")}`)});
        const box = input.getBoundingClientRect();
        return [input.value, document.activeElement === input, box.top >= 0 && box.bottom <= window.innerHeight];`),
      [`检查点草稿 ${language} 续`, true, true], `the checkpoint's text, focus and place after the task's save (${language})`);
      assert(!(await stored("taskCheckpoints")).includes(`检查点草稿 ${language} 续`), `the checkpoint not stored before its own save (${language})`);
      await click(sel("checkpoint-form-save"));
      await app.waitFor(`return JSON.parse(localStorage.getItem("vorlix.planning.v1")).snapshot.taskCheckpoints.some((c) => c.title === ${q(`检查点草稿 ${language} 续`)});`);
      assert(!!(await app.executeScript(`return !!document.querySelector(${q(sel("task-editor"))});`)), `the dialog stays for the person to close (${language})`);
      await click(sel("task-editor-close"));
    }
  } finally {
    await app.stop();
  }
});
