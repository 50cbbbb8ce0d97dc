// A planning save that answers late, in the real window: the save of task 甲 is held at the bridge
// (its owner authority command), the person closes that dialog, opens "新建任务" again and types 乙.
// When 甲's save goes through, 甲 is stored and 乙's dialog stays open with 乙 and no word of 甲's
// answer; when it fails, the failure is the toast's and 乙's dialog reads nothing of it. In both
// languages.
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

let app;
const { click, fill, waitText, screenshot, go, createProject } = pageDriver(() => app);

const HELD = "owner_authority_try_acquire_many";
const FAILED_TOAST = { "zh-CN": "任务 · 创建 · 失败", "en-US": "Task · Create · Failed" };

const storedTasks = () => app.executeScript(`return JSON.parse(localStorage.getItem("vorlix.planning.v1")).snapshot.tasks.map((task) => task.title);`);

// The dialog open now: its title field's value, and whether it says anything has failed.
const openDialog = () => app.executeScript(`
  const box = document.querySelector(${q(sel("task-editor"))});
  return box && [box.querySelector(${q(sel("task-form-title"))}).value, !!box.querySelector('[role="alert"]')];`);

// Saves a new task titled `first` with its save held, closes that dialog, opens a new one and types
// `second` there; then lets the held save go through, or fail.
async function lateSave(first, second, answer) {
  await click(sel("task-create"));
  await fill(sel("task-form-title"), first);
  await app.executeScript(`window.__held = [];
    window.__marluneBridgeGate = (cmd) => (cmd === ${q(HELD)} ? new Promise((go, fail) => window.__held.push({ go, fail })) : undefined);
    return true;`);
  await click(sel("task-form-save"));
  await app.waitFor(`return window.__held.length > 0;`);
  await click(sel("task-editor-close"));
  await app.waitFor(`return !document.querySelector(${q(sel("task-editor"))});`);
  await click(sel("task-create"));
  await fill(sel("task-form-title"), second);
  await app.executeScript(`delete window.__marluneBridgeGate;
    for (const held of window.__held) ${answer === "success" ? "held.go()" : `held.fail("held save refused")`};
    return true;`);
  // The held save has ended once the dialog's Save is enabled again.
  await app.waitFor(`return !document.querySelector(${q(sel("task-form-save"))})?.disabled;`);
}

test("planning: a late task save leaves the dialog opened since with what was typed there, in both languages", async () => {
  app = await startWithRoot();
  try {
    await app.session.command("POST", "/window/rect", { width: 1280, height: 860 });
    await createProject("土壤课题");
    for (const language of ["zh-CN", "en-US"]) {
      if (language === "en-US") {
        await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
        await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
      }
      await go("tasks");

      await lateSave(`甲 ${language}`, `乙 ${language}`, "success");
      await app.waitFor(`return JSON.parse(localStorage.getItem("vorlix.planning.v1")).snapshot.tasks.some((task) => task.title === ${q(`甲 ${language}`)});`);
      await screenshot(`planning-late-save-success-${language}`);
      assertEqual(await openDialog(), [`乙 ${language}`, false], `乙's dialog after 甲's late success (${language})`);
      assert((await storedTasks()).includes(`甲 ${language}`), `甲 stored (${language})`);
      assert(!(await storedTasks()).includes(`乙 ${language}`), `乙 not stored before its own save (${language})`);
      await click(sel("task-form-save"));
      await app.waitFor(`return !document.querySelector(${q(sel("task-editor"))});`);
      assert((await storedTasks()).includes(`乙 ${language}`), `乙 stored by its own save (${language})`);

      await lateSave(`丙 ${language}`, `丁 ${language}`, "failure");
      await waitText(sel("business-operation-toast"), FAILED_TOAST[language]);
      await screenshot(`planning-late-save-failure-${language}`);
      assertEqual(await openDialog(), [`丁 ${language}`, false], `丁's dialog after 丙's late failure (${language})`);
      assert(!(await storedTasks()).some((title) => title.startsWith("丙")), `丙 not stored (${language})`);
      await click(`${sel("business-operation-toast")} button`);
      await click(sel("task-editor-close"));
    }
  } finally {
    await app.stop();
  }
});
