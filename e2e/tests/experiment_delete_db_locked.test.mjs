// An experiment deleted from its form in the real window while another process holds the
// database's write lock past the application's wait: the form stays open and says in the page's
// language that the database is busy and nothing was deleted, with no bare code; the experiment
// stays; the same delete goes through once the lock is gone. A metric's delete, its operation log
// and its recycle entry are one transaction: refused under the lock, none of them is stored; asked
// again, all three are. In Chinese and English.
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

const stored = (table, where) =>
  app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: ${q(table)} }).then((rows) => rows.filter(${where}).length);`);

async function metricPass(language) {
  const name = `鱼皮完整度 ${language}`;
  await go("experiments");
  await click(sel("experiment-create"));
  await fill(sel("experiment-form-title"), `火候记录 ${language}`);
  await click(sel("experiment-form-save"));
  await waitText(sel("experiment-detail-title"), `火候记录 ${language}`);
  await app.waitFor(`return !document.querySelector(${q(sel("experiment-form"))});`);
  await click(sel("run-create"));
  await fill(sel("run-form-title"), `首次运行 ${language}`);
  await click(sel("run-form-save"));
  await waitText(sel("run-detail-title"), `首次运行 ${language}`);
  await click(sel("metric-add"));
  await fill(sel("metric-form-name"), name);
  await fill(sel("metric-form-value"), "8");
  await click(sel("metric-form-save"));
  await waitText(sel("metric-value"), "8");
  const [metricId] = await app.executeScript(
    `return window.__MARLUNE__.invoke("db_list_records", { tableName: "result_metrics" }).then((rows) => rows.filter((row) => row.name === ${q(name)}).map((row) => row.id));`);
  const held = async () => [
    await stored("result_metrics", `(row) => row.id === ${q(metricId)}`),
    await stored("operation_logs", `(row) => String(row.target).includes(${q(metricId)})`),
    await stored("recycle_entries", `(row) => row.entity_id === ${q(metricId)}`),
  ];

  await click(sel("metric-delete"));
  await app.waitFor(`return !!document.querySelector(${q(CONFIRM)});`);
  const release = await holdWriteLock(app.dataHome);
  let seen;
  try {
    await click(CONFIRM);
    const area = `${sel("page-experiments")} .write-feedback-panel`;
    await app.waitFor(`return (document.querySelector(${q(area)})?.innerText ?? "").includes(${q(NOT_DELETED[language])});`, { timeoutMs: 20000 });
    await screenshot(`metric-delete-db-locked-${language}`);
    seen = await app.executeScript(`return !!document.querySelector(${q(sel("metric-card"))});`);
  } finally {
    await release();
  }
  assertEqual([seen, await held()], [true, [1, 0, 0]], `the refused metric delete stored nothing: the metric live, no log, no entry (${language})`);

  await click(sel("metric-delete"));
  await click(CONFIRM);
  await app.waitFor(`return !document.querySelector(${q(sel("metric-card"))});`, { timeoutMs: 20000 });
  assertEqual(await held(), [0, 1, 1], `the metric deleted with its log and its entry (${language})`);
  // The refusal's toast stays until closed; the next pass starts at the top right, under it.
  await app.executeScript(`document.querySelector(${q(`${sel("business-operation-toast")} button`)})?.click(); return true;`);
  await app.waitFor(`return !document.querySelector(${q(sel("business-operation-toast"))});`);
}

test("experiments: a delete from the experiment form refused by a database another process holds locked is said in the page's language, the experiment kept and deleted once the lock is gone", async () => {
  app = await startWithRoot();
  try {
    await createProject("醋鱼火候课题");
    for (const language of ["zh-CN", "en-US"]) {
      if (language === "en-US") await chooseLanguage(language);
      await deletePass(language);
      await metricPass(language);
    }
  } finally {
    await app.stop();
  }
});
