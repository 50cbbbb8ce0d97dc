// An Outputs delete in the real window while another process holds the database's write lock past
// the application's wait: the object form says in the page's language that the database is busy and
// nothing was deleted, without a bare code; the object stays, and the same delete goes through once
// the lock is gone. In Chinese and English.
import { holdWriteLock } from "../lib/app.mjs";
import { assertEqual, test } from "../lib/runner.mjs";
import { outputsDriver, outputsLayer } from "../lib/outputs.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, waitGone, screenshot, go, chooseLanguage, createProject } = pageDriver(() => app);
const { createObject, selectCard } = outputsDriver(() => app);

const BUSY = { "zh-CN": "数据库正忙，未删除任何内容；请稍后重试。", "en-US": "The database is busy; nothing was deleted. Please try again in a moment." };
const FINDING = { "zh-CN": "夜间排放升高", "en-US": "Night emissions rise" };

const invoke = (cmd, args) => app.executeScript(`return window.__MARLUNE__.invoke(${q(cmd)}, ${JSON.stringify(args)});`);
const liveFindings = async (title) => ((await invoke("db_list_records", { tableName: "findings" })) ?? []).filter((row) => row.title === title && !row.deleted_at).length;

/** Asks the delete of the finding shown from its form, and confirms it. */
async function askDelete() {
  await click(sel("outputs-form-delete"));
  await app.waitFor(`return !!document.querySelector('[role="alertdialog"] .danger-button');`);
  await click('[role="alertdialog"] .danger-button');
}

async function pass(language) {
  const title = FINDING[language];
  await createObject("finding", title);
  await selectCard("finding", title);
  await click(`${sel("outputs-detail-finding")} ${sel("outputs-edit")}`);
  await click(sel("outputs-form-data-clear"));
  const release = await holdWriteLock(app.dataHome);
  let seen;
  try {
    await askDelete();
    await app.waitFor(`return !!document.querySelector(${q(sel("outputs-form-error"))})?.textContent;`, { timeoutMs: 20000 });
    await screenshot(`outputs-delete-db-locked-${language}`);
    seen = await app.executeScript(`const line = document.querySelector(${q(sel("outputs-form-error"))}).textContent; return [line, /[A-Z]+_[A-Z_]+/.test(line)];`);
  } finally {
    await release();
  }
  assertEqual(seen, [BUSY[language], false], `the refused delete's line (${language})`);
  assertEqual(await liveFindings(title), 1, `the finding kept after the refused delete (${language})`);
  await askDelete();
  await app.waitFor(`return !document.querySelector(${q(sel("outputs-object-form"))});`, { timeoutMs: 20000 });
  await waitGone(`${outputsLayer("finding")} ${sel("outputs-list-card")}`, title);
  assertEqual(await liveFindings(title), 0, `the finding deleted once the lock is gone (${language})`);
}

test("outputs: a delete refused by a database another process holds locked says why in the page's language, keeps the object, and deletes it once the lock is gone", async () => {
  app = await startWithRoot();
  try {
    await createProject("湿地碳通量课题");
    await go("outputs");
    for (const language of ["zh-CN", "en-US"]) {
      if (language === "en-US") await chooseLanguage(language);
      await pass(language);
    }
  } finally {
    await app.stop();
  }
});
