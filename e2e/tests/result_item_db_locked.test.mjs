// A result item generated from an experiment in the real window while another process holds the
// database's write lock past the application's wait: the item and its source link are one list,
// refused whole. The dialog says nothing was saved and keeps what was typed; the person corrects the
// title and summary and confirms again once the lock is gone: one item with the corrected title and
// summary, with its one source link, read back from the database. Chinese and English.
import { holdWriteLock } from "../lib/app.mjs";
import { assertEqual, test } from "../lib/runner.mjs";
import { literatureDriver } from "../lib/literature.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, screenshot, go, chooseLanguage, createExperiment } = pageDriver(() => app);
const { rows, projectWithEntries } = literatureDriver(() => app);

const BUSY = { "zh-CN": "数据库正忙，未保存任何内容；请稍后重试。", "en-US": "The database is busy; nothing was saved. Please try again in a moment." };
const DIALOG = sel("result-item-dialog");

/** The live result items whose title begins with `prefix`, each as [title, summary, its live source links' source ids]. */
async function stored(prefix) {
  const links = await rows("output_source_links");
  return (await rows("result_items")).filter((item) => !item.deleted_at && String(item.title).startsWith(prefix))
    .map((item) => [item.title, item.summary, links.filter((link) => link.owner_id === item.id && !link.deleted_at).map((link) => link.source_id)]);
}

async function pass(language, experimentId) {
  const prefix = `锁下结果 ${language}`;
  await go("experiments");
  await app.waitFor(`return !!document.querySelector(${q(sel("experiment-generate"))});`);
  await click(sel("experiment-generate"));
  await app.waitFor(`return !!document.querySelector(${q(sel("result-item-confirm"))});`);
  await fill(sel("result-item-title"), `${prefix} 初稿`);
  await fill(sel("result-item-summary"), "first summary");

  const release = await holdWriteLock(app.dataHome);
  let seen;
  try {
    await click(sel("result-item-confirm"));
    await app.waitFor(`return document.querySelector(${q(sel("result-item-error"))})?.textContent.includes(${q(BUSY[language])});`, { timeoutMs: 30000 });
    await screenshot(`result-item-db-locked-${language}`);
    seen = await app.executeScript(`return [document.querySelector(${q(sel("result-item-error"))}).textContent, document.querySelector(${q(sel("result-item-title"))})?.value ?? null];`);
  } finally {
    await release();
  }
  assertEqual([seen, await stored(prefix)], [[BUSY[language], `${prefix} 初稿`], []], `what the dialog says and keeps, and nothing stored (${language})`);

  await fill(sel("result-item-title"), `${prefix} 更正`);
  await fill(sel("result-item-summary"), "corrected summary");
  await click(sel("result-item-confirm"));
  await app.waitFor(`return !document.querySelector(${q(DIALOG)});`, { timeoutMs: 20000 });
  await screenshot(`result-item-db-locked-confirmed-${language}`);
  assertEqual(await stored(prefix), [[`${prefix} 更正`, "corrected summary", [experimentId]]], `one item with the corrected title and summary, and its link (${language})`);
}

test("result items: a generated result item refused under a locked database stores nothing, and confirming again with a corrected title stores one item with its link", async () => {
  app = await startWithRoot();
  try {
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await projectWithEntries("醋鱼火候课题", "糖醋汁配比研究");
    await createExperiment("水温对鱼皮完整度的影响");
    const experimentId = (await rows("experiments")).find((row) => row.title === "水温对鱼皮完整度的影响")?.id;
    for (const language of ["zh-CN", "en-US"]) {
      await chooseLanguage(language);
      await pass(language, experimentId);
    }
  } finally {
    await app.stop();
  }
});
