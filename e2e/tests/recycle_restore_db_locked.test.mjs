// The Settings recycle bin in the real window while another process holds the database's write lock
// past the application's wait: restoring a deleted experiment says on its line, in the page's
// language and without a bare code, that the database is busy and nothing was restored; the
// experiment stays in the bin and deleted, and the same restore goes through once the lock is gone.
// Chinese and English.
import { holdWriteLock } from "../lib/app.mjs";
import { assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, go, screenshot, createProject } = pageDriver(() => app);

const TITLES = { "zh-CN": "醋鱼浸泡时长实验", "en-US": "Vinegar soak trial" };
const REFUSED = {
  "zh-CN": "无法恢复: 数据库正忙，未恢复任何内容；请稍后重试。",
  "en-US": "Cannot restore: The database is busy; nothing was restored. Please try again in a moment.",
};
const RESTORED = { "zh-CN": "已恢复。", "en-US": "Restored." };

// Whether the experiment is listed live by the store.
const live = (title) => app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "experiments" }).then((rows) => rows.some((r) => r.title === ${q(title)}));`);

async function createAndDelete(title) {
  await go("experiments");
  await click(sel("experiment-create"));
  await fill(sel("experiment-form-title"), title);
  await click(sel("experiment-form-save"));
  await app.waitFor(`return !document.querySelector(${q(sel("experiment-form"))}) && document.querySelector(${q(sel("experiment-detail-title"))})?.textContent === ${q(title)};`);
  await click(sel("experiment-edit"));
  await click(sel("experiment-form-data-clear"));
  await click(sel("experiment-form-delete"));
  await click(".operation-confirm-dialog .danger-button");
  await app.waitFor(`return !document.querySelector(".operation-confirm-dialog") && !document.querySelector(${q(sel("experiment-form"))});`, { timeoutMs: 20000 });
}

// The line of the experiment in the bin.
const line = (title) => `[...document.querySelectorAll(${q(sel("recycle-entry"))})].find((li) => li.querySelector("strong")?.textContent === ${q(title)})`;

async function restore(title) {
  await app.waitFor(`return !!${line(title)}?.querySelector(${q(sel("recycle-restore"))}) && !${line(title)}.querySelector(${q(sel("recycle-restore"))}).disabled;`, { timeoutMs: 20000 });
  await app.executeScript(`${line(title)}.querySelector(${q(sel("recycle-restore"))}).click(); return true;`);
  await click(".operation-confirm-dialog .danger-button");
}

async function pass(language) {
  const title = TITLES[language];
  await click(`${sel("sidebar-language-select")} option[value="${language}"]`);
  await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
  await createAndDelete(title);
  await go("settings");
  const release = await holdWriteLock(app.dataHome);
  let seen;
  try {
    await restore(title);
    await app.waitFor(`return !!${line(title)}?.querySelector(${q(sel("recycle-refused"))});`, { timeoutMs: 30000 });
    await screenshot(`recycle-restore-db-locked-${language}`);
    seen = await app.executeScript(`const li = ${line(title)}; const said = li.querySelector(${q(sel("recycle-refused"))}).textContent;
      return [said, /[A-Z]+_[A-Z_]+/.test(said), !!li.querySelector(${q(sel("recycle-restore"))})];`);
  } finally {
    await release();
  }
  assertEqual(seen, [REFUSED[language], false, true], `the refused restore's line, without a code, the entry kept (${language})`);
  assertEqual(await live(title), false, `the experiment still deleted after the refusal (${language})`);
  await restore(title);
  await app.waitFor(`return ${line(title)}?.querySelector(${q(sel("recycle-entry-ended"))})?.textContent === ${q(RESTORED[language])} || !${line(title)};`, { timeoutMs: 30000 });
  assertEqual(await live(title), true, `the experiment restored once the lock is gone (${language})`);
}

test("recycle bin: a restore refused by a database another process holds locked is said on its line, the entry kept, and restored once the lock is gone", async () => {
  app = await startWithRoot();
  try {
    await createProject("醋鱼火候课题");
    for (const language of ["zh-CN", "en-US"]) await pass(language);
  } finally {
    await app.stop();
  }
});
