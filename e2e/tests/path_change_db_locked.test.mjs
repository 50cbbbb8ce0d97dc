// An experiment's path record pointed at another path in the real window, while another process
// holds the database's write lock: the new path's record and the old one's retirement are one list,
// refused whole. The editor says nothing was saved and keeps what was typed; the same save once the
// lock is gone, with the title corrected meanwhile, leaves one record holding that title at the new
// path and the old one retired. Chinese and English.
import { tmpdir } from "node:os";
import { join } from "node:path";
import { holdWriteLock } from "../lib/app.mjs";
import { assertEqual, test } from "../lib/runner.mjs";
import { literatureDriver } from "../lib/literature.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, screenshot, go, chooseLanguage, createExperiment } = pageDriver(() => app);
const { rows, projectWithEntries } = literatureDriver(() => app);

const BUSY = { "zh-CN": "数据库正忙，未保存任何内容；请稍后重试。", "en-US": "The database is busy; nothing was saved. Please try again in a moment." };
const EDITOR = sel("experiment-paths-editor");

/** The experiment's live path records as [path, title]. */
const stored = async (paths) => (await rows("file_refs")).filter((ref) => paths.includes(ref.path)).map((ref) => [ref.path, ref.title]).sort();

async function savePath(path, title) {
  await fill(sel("experiment-paths-path"), path);
  await fill(sel("experiment-paths-title"), title);
  await click(sel("experiment-paths-save"));
}

async function pass(language) {
  const [before, after] = ["a", "b"].map((name) => join(tmpdir(), `marlune-path-change-${language}-${process.pid}-${name}.csv`));
  await go("experiments");
  await app.waitFor(`return !!document.querySelector(${q(sel("experiment-paths"))});`);
  if (!(await app.executeScript(`return !!document.querySelector(${q(sel("experiment-paths-add"))});`))) await click(`${sel("experiment-paths")} > button`);
  await click(sel("experiment-paths-add"));
  await savePath(before, "火候记录");
  await app.waitFor(`return !document.querySelector(${q(EDITOR)});`);

  await click(`${sel("experiment-paths")} ${sel("path-record-edit")}`);
  await app.waitFor(`return !!document.querySelector(${q(EDITOR)});`);
  await fill(sel("experiment-paths-path"), after);
  await fill(sel("experiment-paths-title"), "火候记录（新）");
  const release = await holdWriteLock(app.dataHome);
  let seen;
  try {
    await click(sel("experiment-paths-save"));
    await app.waitFor(`return document.querySelector(${q(EDITOR)})?.textContent.includes(${q(BUSY[language])});`, { timeoutMs: 30000 });
    await screenshot(`path-change-refused-experiment-${language}`);
    seen = await app.executeScript(`return [${q(sel("experiment-paths-path"))}, ${q(sel("experiment-paths-title"))}].map((at) => document.querySelector(at)?.value ?? null);`);
  } finally {
    await release();
  }
  assertEqual([seen, await stored([before, after])], [[after, "火候记录（新）"], [[before, "火候记录"]]], `what the editor keeps, and nothing stored after the refusal (${language})`);

  await fill(sel("experiment-paths-title"), "火候记录（已更正）");
  await click(sel("experiment-paths-save"));
  await app.waitFor(`return !document.querySelector(${q(EDITOR)});`);
  assertEqual(await stored([before, after]), [[after, "火候记录（已更正）"]], `one record with the corrected title after the retry (${language})`);
}

test("path records: a path change refused by a locked database stores nothing, and the same save keeps the corrected title in one record", async () => {
  app = await startWithRoot();
  try {
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await projectWithEntries("醋鱼火候课题", "糖醋汁配比研究");
    await createExperiment("水温对鱼皮完整度的影响");
    for (const language of ["zh-CN", "en-US"]) {
      await chooseLanguage(language);
      await pass(language);
    }
  } finally {
    await app.stop();
  }
});
