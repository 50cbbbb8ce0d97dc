// Literature in the real window: with "添加路径记录" open and a path typed, a real click on the card of
// the entry shown is no new choice. The path panel stays open, the path typed stays, and saving
// then stores it on that entry. In Chinese and English.
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assertEqual, test } from "../lib/runner.mjs";
import { literatureDriver } from "../lib/literature.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, waitText, screenshot } = pageDriver(() => app);
const { projectWithEntries, entryOfPath, clickCard, openPathEditor } = literatureDriver(() => app);

const A = "糖醋汁配比研究";

/** The path panel's state and the path typed, a moment after the card of the entry shown was clicked. */
async function typedThenCardClicked(path, language) {
  await openPathEditor();
  await fill(sel("literature-path-input"), path);
  await clickCard(A);
  // The click reads the entry again; what it would close would be gone by the time that read lands.
  await app.executeScript(`return new Promise((done) => setTimeout(() => done(true), 1500));`);
  await screenshot(`literature-same-entry-${language}`);
  return app.executeScript(`return [
    document.querySelector(${q(sel("literature-detail-title"))})?.textContent,
    document.querySelector(${q(sel("literature-paths-toggle"))})?.getAttribute("aria-expanded"),
    document.querySelector(${q(sel("literature-path-input"))})?.value ?? null,
  ];`);
}

async function savedOnA(path) {
  await click(sel("literature-path-save"));
  await app.waitFor(`return !document.querySelector(${q(sel("literature-path-editor"))});`);
  await waitText(sel("literature-path-row"), path.split("/").pop());
  return entryOfPath(path);
}

test("literature: a click on the entry shown keeps the path being typed in its path editor", async () => {
  app = await startWithRoot();
  try {
    await projectWithEntries("醋鱼火候课题", "草鱼肌肉质构", A);

    const zh = join(tmpdir(), `marlune-same-entry-zh-${process.pid}.pdf`);
    assertEqual(await typedThenCardClicked(zh, "zh-CN"), [A, "true", zh], "the detail, the path panel and the path typed after the click (zh-CN)");
    assertEqual(await savedOnA(zh), A, "the entry of the path saved (zh-CN)");

    await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
    await waitText(sel("literature-detail"), "Literature details");
    const en = join(tmpdir(), `marlune-same-entry-en-${process.pid}.pdf`);
    assertEqual(await typedThenCardClicked(en, "en-US"), [A, "true", en], "the detail, the path panel and the path typed after the click (en-US)");
    assertEqual(await savedOnA(en), A, "the entry of the path saved (en-US)");
  } finally {
    await app.stop();
  }
});
