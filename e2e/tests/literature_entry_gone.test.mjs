// The Literature entry editor in the real window when another process deletes the entry while the
// person types in it (the sqlite3 command line sets the row's deleted_at): "保存" keeps the editor
// and the typed title, says inside it that the entry is gone, stores nothing, and the list no longer
// shows the entry. Chinese and English.
import { sqlite as sqliteIn } from "../lib/app.mjs";
import { assertEqual, test } from "../lib/runner.mjs";
import { literatureDriver } from "../lib/literature.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, screenshot } = pageDriver(() => app);
const { projectWithEntries, saveOverDeletedEntry } = literatureDriver(() => app);

const GONE = { "zh-CN": "该文献已不存在或已删除，未保存任何内容。", "en-US": "This literature entry no longer exists or was deleted; nothing was saved." };

/** A statement run on the application's database by a second process. */
const sqlite = (statement) => sqliteIn(app.dataHome, statement);
const quoted = (text) => `'${text.replaceAll("'", "''")}'`;

async function pass(language, title, typed) {
  await saveOverDeletedEntry(title, typed);
  const line = `${sel("literature-editor")} [role="alert"]`;
  await app.waitFor(`return document.querySelector(${q(line)})?.textContent === ${q(GONE[language])};`, { timeoutMs: 20000 });
  // The list reloads without the entry; the editor stays over it.
  await app.waitFor(`return ![...document.querySelectorAll(${q(`${sel("literature-card")} strong`)})].some((one) => one.textContent === ${q(title)});`);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  await screenshot(`literature-entry-gone-${language}`);
  const seen = await app.executeScript(`return [
    !!document.querySelector(${q(sel("literature-editor"))}),
    document.querySelector(${q(sel("literature-title"))})?.value ?? null,
    document.querySelector(${q(line)})?.textContent ?? null,
  ];`);
  assertEqual(seen, [true, typed, GONE[language]], `the editor, the title typed and what it says (${language})`);
  assertEqual(sqlite(`SELECT title FROM literatures WHERE title IN (${quoted(title)}, ${quoted(typed)});`), title, `nothing stored (${language})`);
  await click(sel("literature-editor-close"));
  await app.waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`);
}

test("literature: an entry deleted by another process while its editor is open keeps the editor and the typed title and says the entry is gone", async () => {
  app = await startWithRoot();
  try {
    await projectWithEntries("醋鱼火候课题", "糖醋汁配比研究", "鱼皮完整度观察", "Glaze timing notes");
    await pass("zh-CN", "糖醋汁配比研究", "糖醋汁配比研究（修订）");
    await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
    await pass("en-US", "Glaze timing notes", "Glaze timing notes, revised");
  } finally {
    await app.stop();
  }
});
