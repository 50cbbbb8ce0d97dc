// A planning save the window's full local storage refuses, in the real window at 1024 × 700: the
// dialog says why inside itself in the page's language and keeps what was typed, the toast names
// the failure, nothing is stored, and the store reads whole after a restart.
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

let app;
const { click, fill, texts, waitText, screenshot, go, createProject } = pageDriver(() => app);

const FULL = {
  "zh-CN": "本地规划存储已满（窗口本地存储最多 5 MiB），未保存任何内容。",
  "en-US": "The local planning store is full (the window's local storage holds at most 5 MiB); nothing was saved.",
};
const FAILED_TOAST = { "zh-CN": ["任务 · 创建 · 失败", "课题 · 修改 · 失败"], "en-US": ["Task · Create · Failed", "Project · Update · Failed"] };

// Filler keys written until the origin's local storage takes no more, so the next write that
// grows the planning store is refused; and their removal.
const FILL = `
  let n = 0;
  for (let size = 1 << 20; size >= 1; size = Math.floor(size / 2)) {
    for (;;) {
      try { localStorage.setItem("e2e-filler-" + n++, "x".repeat(size)); } catch { break; }
    }
  }
  return n;`;
const EMPTY = `for (const key of Object.keys(localStorage)) if (key.startsWith("e2e-filler-")) localStorage.removeItem(key); return true;`;
const STORED = `return localStorage.getItem("vorlix.planning.v1");`;

// The dialog's reason, and whether it lies inside the dialog's visible part and the window.
const reasonShown = (dialog) => app.executeScript(`
  const box = document.querySelector(${q(sel(dialog))});
  const alert = box?.querySelector('[role="alert"]');
  if (!alert) return null;
  const a = alert.getBoundingClientRect(), d = box.getBoundingClientRect();
  return [alert.textContent, a.top >= d.top && a.bottom <= d.bottom && a.bottom <= window.innerHeight && a.height > 0];`);

async function refusedSave(dialog, saveButton, language, name) {
  const before = await app.executeScript(STORED);
  assert((await app.executeScript(FILL)) > 0, "filler written");
  await click(sel(saveButton));
  await app.waitFor(`return !!document.querySelector(${q(`${sel(dialog)} [role="alert"]`)});`);
  await screenshot(`planning-store-full-${name}-${language}`);
  assertEqual(await reasonShown(dialog), [FULL[language], true], `${name} dialog's reason (${language})`);
  assertEqual(await app.executeScript(STORED), before, `${name}: nothing stored (${language})`);
  await app.executeScript(EMPTY);
}

test("planning: a save the full local storage refuses says why inside the dialog, in both languages", async () => {
  app = await startWithRoot();
  try {
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await app.waitFor(`return Math.abs(window.innerWidth - 1024) < 40;`);
    await createProject("土壤课题");
    for (const language of ["zh-CN", "en-US"]) {
      if (language === "en-US") {
        await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
        await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
      }
      const [taskToast, projectToast] = FAILED_TOAST[language];

      await go("tasks");
      await click(sel("task-create"));
      await fill(sel("task-form-title"), `未保存的任务 ${language}`);
      await refusedSave("task-editor", "task-form-save", language, "task");
      assertEqual(await app.executeScript(`return document.querySelector(${q(sel("task-form-title"))}).value;`), `未保存的任务 ${language}`, "the typed title stays");
      await waitText(sel("business-operation-toast"), taskToast);
      await click(`${sel("business-operation-toast")} button`);
      await click(sel("task-editor-close"));

      // The project editor is taller than the window: its reason still shows where the person looks.
      await go("projects");
      await click(sel("project-edit"));
      await fill(sel("project-form-objective"), `目标 ${language}`);
      await refusedSave("project-editor", "project-form-save", language, "project");
      await waitText(sel("business-operation-toast"), projectToast);
      await click(`${sel("business-operation-toast")} button`);
      await click(sel("project-editor-close"));
    }

    app = await app.restart({ dialogResponses: [] });
    await app.waitFor(`return !!document.querySelector(".sidebar");`);
    await go("projects");
    await waitText(sel("project-tab"), "土壤课题");
    await go("tasks");
    assert(!(await texts(`${sel("page-tasks")}`)).some((text) => text.includes("未保存的任务")), "no refused task after the restart");
  } finally {
    await app.stop();
  }
});
