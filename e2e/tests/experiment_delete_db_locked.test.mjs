// An experiment deleted from its form in the real window while another process holds the
// database's write lock past the application's wait: the form stays open and says in the page's
// language that the database is busy and nothing was deleted, with no bare code; the experiment
// stays; the same delete goes through once the lock is gone. In Chinese and English.
import { holdWriteLock } from "../lib/app.mjs";
import { assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, screenshot, go, waitText, chooseLanguage, createProject } = pageDriver(() => app);

const NOT_DELETED = { "zh-CN": "数据库正忙，未删除任何内容；请稍后重试。", "en-US": "The database is busy; nothing was deleted. Please try again in a moment." };
const CONFIRM = ".operation-confirm-dialog .danger-button";
const ALERT = `${sel("experiment-form")} [role="alert"]`;

const listed = async (title) =>
  (await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "experiments" });`)).some((row) => row.title === title);

async function deletePass(language) {
  const title = `水温对鱼皮完整度的影响 ${language}`;
  await go("experiments");
  await click(sel("experiment-create"));
  await fill(sel("experiment-form-title"), title);
  await click(sel("experiment-form-save"));
  await waitText(sel("experiment-detail-title"), title);
  await app.waitFor(`return !document.querySelector(${q(sel("experiment-form"))});`);

  await click(sel("experiment-edit"));
  await click(sel("experiment-form-data-clear"));
  await click(sel("experiment-form-delete"));
  await app.waitFor(`return !!document.querySelector(${q(CONFIRM)});`);
  const release = await holdWriteLock(app.dataHome);
  let seen;
  try {
    await click(CONFIRM);
    await app.waitFor(`return !!document.querySelector(${q(ALERT)});`, { timeoutMs: 20000 });
    await screenshot(`experiment-delete-db-locked-${language}`);
    seen = await app.executeScript(`
      const alert = document.querySelector(${q(ALERT)}).textContent;
      const area = document.querySelector(${q(`${sel("page-experiments")} .write-feedback-panel`)})?.innerText ?? "";
      return [alert, area.includes(${q(NOT_DELETED[language])}), /LIFECYCLE_/.test(alert + area), !!document.querySelector(${q(sel("experiment-form"))})];`);
  } finally {
    await release();
  }
  assertEqual(seen, [NOT_DELETED[language], true, false, true], `the refused delete said in the form and the feedback area, no code shown, the form open (${language})`);
  assertEqual(await listed(title), true, `the experiment kept while the database was locked (${language})`);

  await click(sel("experiment-form-delete"));
  await click(CONFIRM);
  await app.waitFor(`return !document.querySelector(${q(sel("experiment-form"))});`, { timeoutMs: 20000 });
  await app.waitFor(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "experiments" }).then((rows) => !rows.some((row) => row.title === ${q(title)}));`);
}

test("experiments: a delete from the experiment form refused by a database another process holds locked is said in the page's language, the experiment kept and deleted once the lock is gone", async () => {
  app = await startWithRoot();
  try {
    await createProject("醋鱼火候课题");
    for (const language of ["zh-CN", "en-US"]) {
      if (language === "en-US") await chooseLanguage(language);
      await deletePass(language);
    }
  } finally {
    await app.stop();
  }
});
