// Every answer seen where it was asked, in the real window at 1024 x 700 with the demo project, in
// both languages: a delete whose recycle entry could not be written says so on Experiments and
// Literature while they list all projects, and the control the page gives the focus to after an
// action is not left under the toast in the top right corner, where a click would hit the toast.
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { sqlite } from "../lib/app.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, texts, waitText, screenshot, go } = pageDriver(() => app);

// The database refuses the recycle entry of a deleted record of `type`, as a full disk would.
const refuseRecycleEntries = (type) => sqlite(app.dataHome, `CREATE TRIGGER e2e_refuse_recycle BEFORE INSERT ON recycle_entries WHEN NEW.entity_type = '${type}'
  BEGIN SELECT RAISE(ABORT, 'recycle entry refused by the test'); END;`);
const acceptRecycleEntries = () => sqlite(app.dataHome, "DROP TRIGGER IF EXISTS e2e_refuse_recycle;");

async function chooseLanguage(language) {
  await click(`${sel("sidebar-language-select")} option[value="${language}"]`);
  await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
}

async function confirmQuestion() {
  await click(".operation-confirm-dialog .danger-button");
  await app.waitFor(`return !document.querySelector(".operation-confirm-dialog");`);
}

async function dismissToast() {
  await app.executeScript(`document.querySelector(${q(`${sel("business-operation-toast")} button`)})?.click(); return true;`);
  await app.waitFor(`return !document.querySelector(${q(sel("business-operation-toast"))});`);
}

// Where the focus is and whether the toast covers it: [test id, under the toast, what a click at its
// centre would reach is the control itself].
const focusAndToast = () => app.executeScript(`
  const focused = document.activeElement;
  const toast = document.querySelector(${q(sel("business-operation-toast"))});
  if (!focused || focused === document.body || !toast) return [focused?.dataset?.testid ?? null, null, null];
  const a = focused.getBoundingClientRect(), b = toast.getBoundingClientRect();
  const under = a.top < b.bottom && a.bottom > b.top && a.left < b.right && a.right > b.left;
  const hit = document.elementFromPoint(a.left + a.width / 2, a.top + a.height / 2);
  return [focused.dataset.testid ?? focused.textContent, under, !!hit && focused.contains(hit)];`);

test("answers: a delete's warning stays on pages listing all projects, and no toast covers the control the focus lands on", async () => {
  app = await startWithRoot({ demo: true });
  try {
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await app.waitFor(`return Math.abs(window.innerWidth - 1024) < 40 && Math.abs(window.innerHeight - 700) < 80;`);

    for (const [language, toast] of [["zh-CN", ["实验 · 创建 · 失败", "实验运行 · 删除 · 成功"]], ["en-US", ["Experiment · Create · Failed", "Experiment run · Delete · Succeeded"]]]) {
      await chooseLanguage(language);
      await go("experiments");
      await app.waitFor(`return document.querySelectorAll(${q(sel("experiment-card"))}).length > 0;`, { timeoutMs: 30000 });
      // The first experiment that still has a run.
      for (let index = 0; ; index++) {
        await app.executeScript(`document.querySelectorAll(${q(sel("experiment-card"))})[${index}].click(); return true;`);
        await app.waitFor(`return !!document.querySelector(${q(sel("experiment-edit"))});`, { timeoutMs: 30000 });
        const runs = await app.waitFor(`return !!document.querySelector(${q(sel("run-card"))});`, { timeoutMs: 3000 }).then(() => true, () => false);
        if (runs) break;
      }

      // The list's "New" at the window's top edge, where the toast's corner is: a create refused
      // raises a failure toast that stays, and closing the form gives the focus back to "New".
      await app.executeScript(`const main = document.querySelector(".main-content"); main.scrollTop += document.querySelector(${q(sel("experiment-create"))}).getBoundingClientRect().top - 30; return true;`);
      await click(sel("experiment-create"));
      await click(sel("experiment-form-save"));
      await waitText(sel("business-operation-toast"), toast[0]);
      await click(sel("experiment-form-close"));
      await app.waitFor(`return !document.querySelector(".modal-layer") && document.activeElement?.dataset.testid === "experiment-create";`);
      await app.executeScript(`return new Promise((done) => setTimeout(() => done(true), 400));`);
      await screenshot(`answers-new-clear-of-toast-${language}`);
      assertEqual(await focusAndToast(), ["experiment-create", false, true], `"New" given the focus back while a failure toast shows (${language})`);
      await dismissToast();

      // A run deleted from its form: the control the page moves the focus to is not under the toast
      // that says the run went.
      await app.executeScript(`document.querySelector(${q(sel("run-card"))}).click(); return true;`);
      await click(sel("run-edit"));
      await click(sel("run-form-data-clear"));
      await click(sel("run-form-delete"));
      await confirmQuestion();
      await waitText(sel("business-operation-toast"), toast[1]);
      await app.executeScript(`return new Promise((done) => setTimeout(() => done(true), 600));`);
      await screenshot(`answers-run-deleted-${language}`);
      const [landed, under] = await focusAndToast();
      assert(landed && under === false, `the control focused after the run delete (${language}): ${landed}, under the toast: ${under}`);
      await dismissToast();
    }

    // Experiments listing all projects: the delete of an experiment whose recycle entry was refused.
    for (const [language, toast] of [["zh-CN", "实验 · 删除 · 失败"], ["en-US", "Experiment · Delete · Failed"]]) {
      await chooseLanguage(language);
      await go("experiments");
      await fill(sel("experiment-filter-project"), "");
      await app.waitFor(`return document.querySelector(${q(sel("experiment-filter-project"))}).value === "" && document.querySelectorAll(${q(sel("experiment-card"))}).length > 0;`, { timeoutMs: 30000 });
      await app.executeScript(`document.querySelector(${q(sel("experiment-card"))}).click(); return true;`);
      await app.waitFor(`return !!document.querySelector(${q(sel("experiment-edit"))});`, { timeoutMs: 30000 });
      const title = (await texts(sel("experiment-detail-title")))[0];
      refuseRecycleEntries("experiment");
      await click(sel("experiment-edit"));
      await click(sel("experiment-form-data-clear"));
      await click(sel("experiment-form-delete"));
      await confirmQuestion();
      await waitText(sel("business-operation-toast"), toast);
      acceptRecycleEntries();
      await app.waitFor(`return ![...document.querySelectorAll(${q(sel("experiment-card"))})].some((card) => card.textContent.includes(${q(title)}));`);
      await waitText(".write-feedback-panel", "删除已完成，但回收记录写入失败：");
      await screenshot(`answers-experiment-delete-warning-${language}`);
      await dismissToast();
    }

    // Literature listing all projects: the list moves on to another entry.
    for (const language of ["zh-CN", "en-US"]) {
      await chooseLanguage(language);
      await go("literature");
      await fill(sel("literature-filter-project"), "");
      await app.waitFor(`return document.querySelector(${q(sel("literature-filter-project"))}).value === "" && document.querySelectorAll(${q(sel("literature-card"))}).length > 1;`, { timeoutMs: 30000 });
      await app.executeScript(`document.querySelector(${q(sel("literature-card"))}).click(); return true;`);
      await app.waitFor(`return !!document.querySelector(${q(sel("literature-detail-title"))}) && document.querySelector(${q(sel("literature-edit"))})?.disabled === false;`, { timeoutMs: 30000 });
      const title = (await texts(sel("literature-detail-title")))[0];
      refuseRecycleEntries("literature");
      await click(sel("literature-edit"));
      await click(`${sel("literature-editor")} .data-clear-toggle`);
      await click(`${sel("literature-editor")} .data-clear-action.danger-button`);
      await confirmQuestion();
      // The delete and its bin entry are stored together: the refused entry refuses the delete, said as not deleted.
      const notDeleted = language === "zh-CN" ? "未能删除：" : "Not deleted: ";
      await app.waitFor(`const text = document.body.textContent; return text.includes(${q(notDeleted)}) && text.includes("recycle entry refused by the test");`, { timeoutMs: 30000 });
      acceptRecycleEntries();
      await app.waitFor(`return [...document.querySelectorAll(${q(sel("literature-card"))})].some((card) => card.textContent.includes(${q(title)}));`, { timeoutMs: 30000 });
      await click(sel("literature-editor-close"));
      await app.waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`);
      await screenshot(`answers-literature-delete-warning-${language}`);
      await dismissToast();
    }
  } finally {
    await app.stop();
  }
});
