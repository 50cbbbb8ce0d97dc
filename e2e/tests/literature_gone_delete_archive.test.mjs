// The Literature entry editor kept over its entry after another process deleted it (the sqlite3
// command line sets the row's deleted_at): once "保存" has said the entry is gone, "归档" and
// "数据清除" → "删除" in the same editor each say the entry is gone and that nothing was archived or
// deleted, ask nothing, and leave every entry as stored. Chinese and English.
import { sqlite as sqliteIn } from "../lib/app.mjs";
import { assertEqual, test } from "../lib/runner.mjs";
import { literatureDriver } from "../lib/literature.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, screenshot, clickButton, chooseLanguage } = pageDriver(() => app);
const { projectWithEntries, saveOverDeletedEntry } = literatureDriver(() => app);

const SAID = {
  "zh-CN": {
    saved: "该文献已不存在或已删除，未保存任何内容。",
    archived: "该文献已不存在或已删除，未归档任何内容。",
    deleted: "该文献已不存在或已删除，未删除任何内容。",
    archive: "归档",
  },
  "en-US": {
    saved: "This literature entry no longer exists or was deleted; nothing was saved.",
    archived: "This literature entry no longer exists or was deleted; nothing was archived.",
    deleted: "This literature entry no longer exists or was deleted; nothing was deleted.",
    archive: "Archive",
  },
};
const EDITOR = sel("literature-editor");
const LINE = `${EDITOR} [role="alert"]`;

/** A statement run on the application's database by a second process. */
const sqlite = (statement) => sqliteIn(app.dataHome, statement);
/** Every entry as stored: its title, archive state and deletion. */
const entries = () => sqlite("SELECT title, is_archived, archived_at, deleted_at, updated_at FROM literatures ORDER BY id;");

const lineSays = (text) => app.waitFor(`return document.querySelector(${q(LINE)})?.textContent === ${q(text)};`, { timeoutMs: 20000 });

async function pass(language, title, typed) {
  const said = SAID[language];
  await saveOverDeletedEntry(title, typed);
  await lineSays(said.saved);
  // The list reloads without the entry and settles on another; the editor stays over the gone one.
  await app.waitFor(`return ![...document.querySelectorAll(${q(`${sel("literature-card")} strong`)})].some((one) => one.textContent === ${q(title)});`);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  const before = entries();

  await clickButton(EDITOR, said.archive);
  await lineSays(said.archived);
  await screenshot(`literature-gone-archive-${language}`);

  await click(`${EDITOR} .data-clear-toggle`);
  await click(`${EDITOR} .danger-button`);
  await lineSays(said.deleted);
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await screenshot(`literature-gone-delete-${language}`);

  const seen = await app.executeScript(`return [
    !!document.querySelector(${q(EDITOR)}),
    document.querySelector(${q(sel("literature-title"))})?.value ?? null,
    !!document.querySelector(".operation-confirm-dialog"),
  ];`);
  assertEqual(seen, [true, typed, false], `the editor kept with the typed title, nothing asked (${language})`);
  assertEqual(entries(), before, `no entry archived or deleted (${language})`);
  await click(sel("literature-editor-close"));
  await app.waitFor(`return !document.querySelector(${q(EDITOR)});`);
}

test("literature: in the editor kept over an entry another process deleted, archive and delete each say the entry is gone", async () => {
  app = await startWithRoot();
  try {
    await projectWithEntries("醋鱼火候课题", "糖醋汁配比研究", "鱼皮完整度观察", "Glaze timing notes");
    await pass("zh-CN", "糖醋汁配比研究", "糖醋汁配比研究（修订）");
    await chooseLanguage("en-US");
    await pass("en-US", "Glaze timing notes", "Glaze timing notes, revised");
  } finally {
    await app.stop();
  }
});
