// An experiment's path record pointed at another path in the real window, while another process
// takes the database's write lock just as the old record is retired: the new path's record is
// stored and the old one stays. The editor says so, keeps what was typed, and the save it asks for,
// with the title corrected meanwhile, leaves one record holding that title. Chinese and English.
import { tmpdir } from "node:os";
import { join } from "node:path";
import { holdWriteLock } from "../lib/app.mjs";
import { assertEqual, test } from "../lib/runner.mjs";
import { literatureDriver } from "../lib/literature.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, screenshot, go, chooseLanguage, createExperiment } = pageDriver(() => app);
const { rows, projectWithEntries } = literatureDriver(() => app);

const OLD_KEPT = {
  "zh-CN": "数据库正忙，新路径的记录已保存，原路径的记录仍在；请稍后重试。",
  "en-US": "The database is busy; the new path's record was saved and the old path's record is still there. Please try again in a moment.",
};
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
  // The old record's retirement waits at the bridge until the lock is taken.
  await app.executeScript(`window.__held = []; window.__marluneBridgeGate = (cmd) => cmd === "db_soft_delete_record" ? new Promise((go) => window.__held.push(go)) : undefined; return true;`);
  await savePath(after, "火候记录（新）");
  await app.waitFor(`return window.__held.length === 1;`);
  const release = await holdWriteLock(app.dataHome);
  let seen;
  try {
    await app.executeScript(`delete window.__marluneBridgeGate; window.__held.forEach((go) => go()); return true;`);
    await app.waitFor(`return document.querySelector(${q(EDITOR)})?.textContent.includes(${q(OLD_KEPT[language])});`, { timeoutMs: 20000 });
    await screenshot(`path-change-old-kept-experiment-${language}`);
    seen = await app.executeScript(`return document.querySelector(${q(sel("experiment-paths-path"))})?.value ?? null;`);
  } finally {
    await release();
  }
  assertEqual([seen, await stored([before, after])], [after, [[before, "火候记录"], [after, "火候记录（新）"]]], `what the editor keeps and what is stored after the refusal (${language})`);

  await fill(sel("experiment-paths-title"), "火候记录（已更正）");
  await click(sel("experiment-paths-save"));
  await app.waitFor(`return !document.querySelector(${q(EDITOR)});`);
  assertEqual(await stored([before, after]), [[after, "火候记录（已更正）"]], `one record with the corrected title after the retry (${language})`);
}

test("path records: a path change whose old record's retirement meets a locked database is said as stored, and its retry keeps the corrected title", async () => {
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
