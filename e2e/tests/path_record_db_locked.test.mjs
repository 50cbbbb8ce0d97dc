// Path record editors in the real window while another process holds the database's write lock past
// the application's wait: the editor says in the page's language that the database is busy and
// nothing was saved, keeps the path typed, and saves it once the lock is gone. Literature and an
// experiment, in Chinese and English.
import { tmpdir } from "node:os";
import { join } from "node:path";
import { holdWriteLock } from "../lib/app.mjs";
import { assertEqual, test } from "../lib/runner.mjs";
import { literatureDriver } from "../lib/literature.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, screenshot, go, chooseLanguage, createExperiment } = pageDriver(() => app);
const { rows, projectWithEntries, openPathEditor } = literatureDriver(() => app);

const BUSY = { "zh-CN": "数据库正忙，未保存任何内容；请稍后重试。", "en-US": "The database is busy; nothing was saved. Please try again in a moment." };

/**
 * Saves the path typed in `editor` while the lock is held: what the editor says and the path it
 * still holds once the save is refused; then saves again with the lock gone.
 */
async function refusedThenSaved({ editor, input, save, language, shot }) {
  const release = await holdWriteLock(app.dataHome);
  let seen;
  try {
    await click(save);
    await app.waitFor(`return document.querySelector(${q(editor)})?.textContent.includes(${q(BUSY[language])});`, { timeoutMs: 20000 });
    await screenshot(shot);
    seen = await app.executeScript(`return [document.querySelector(${q(editor)}).textContent.includes(${q(BUSY[language])}), document.querySelector(${q(input)})?.value ?? null];`);
  } finally {
    await release();
  }
  await click(save);
  await app.waitFor(`return !document.querySelector(${q(editor)});`);
  return seen;
}

const storedPaths = async () => (await rows("file_refs")).map((ref) => ref.path);

async function literaturePass(language) {
  const path = join(tmpdir(), `marlune-locked-literature-${language}-${process.pid}.pdf`);
  await go("literature");
  await openPathEditor();
  await fill(sel("literature-path-input"), path);
  const seen = await refusedThenSaved({ editor: sel("literature-path-editor"), input: sel("literature-path-input"), save: sel("literature-path-save"), language, shot: `path-record-db-locked-literature-${language}` });
  assertEqual(seen, [true, path], `the Literature path editor's answer and the path it keeps (${language})`);
  assertEqual((await storedPaths()).filter((each) => each === path).length, 1, `the Literature path stored once the lock is gone (${language})`);
}

async function experimentPass(language) {
  const path = join(tmpdir(), `marlune-locked-experiment-${language}-${process.pid}.csv`);
  await go("experiments");
  await app.waitFor(`return !!document.querySelector(${q(sel("experiment-paths"))});`);
  if (!(await app.executeScript(`return !!document.querySelector(${q(sel("experiment-paths-add"))});`))) await click(`${sel("experiment-paths")} > button`);
  await click(sel("experiment-paths-add"));
  await fill(sel("experiment-paths-path"), path);
  const seen = await refusedThenSaved({ editor: sel("experiment-paths-editor"), input: sel("experiment-paths-path"), save: sel("experiment-paths-save"), language, shot: `path-record-db-locked-experiment-${language}` });
  assertEqual(seen, [true, path], `the experiment path editor's answer and the path it keeps (${language})`);
  assertEqual((await storedPaths()).filter((each) => each === path).length, 1, `the experiment path stored once the lock is gone (${language})`);
}

test("path records: a database locked by another process is said inside the path editor, the path kept and saved once the lock is gone", async () => {
  app = await startWithRoot();
  try {
    await projectWithEntries("醋鱼火候课题", "糖醋汁配比研究");
    await createExperiment("水温对鱼皮完整度的影响");
    for (const language of ["zh-CN", "en-US"]) {
      await chooseLanguage(language);
      await literaturePass(language);
      await experimentPass(language);
    }
  } finally {
    await app.stop();
  }
});
