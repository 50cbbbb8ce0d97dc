// Literature in the real window: another entry picked with a real click while every command is held.
// The detail being replaced names the picked entry, says it is being read and offers nothing; once
// the picked entry's detail is shown, a path record added there is stored on it. In Chinese and
// English.
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { literatureDriver } from "../lib/literature.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, waitText, screenshot } = pageDriver(() => app);

const { rows, projectWithEntries, entryOfPath, clickCard, openPathEditor } = literatureDriver(() => app);

/** On entry `from`, picks `to` with every command held, checks what the detail offers, then adds a path record on `to`. */
async function pickHeldThenAddPath(from, to, reading, language) {
  await clickCard(from);
  await waitText(sel("literature-detail-title"), from);
  // A click on the entry already shown keeps its path panel as it was.
  if ((await app.executeScript(`return document.querySelector(${q(sel("literature-paths-toggle"))})?.getAttribute("aria-expanded");`)) !== "true") await click(sel("literature-paths-toggle"));
  await app.waitFor(`return document.querySelector(${q(sel("literature-path-add"))})?.disabled === false;`);

  await app.executeScript(`
    window.__heldCommands = [];
    window.__marluneBridgeGate = () => new Promise((go) => window.__heldCommands.push(go));
    return true;`);
  await clickCard(to);
  await waitText(sel("record-being-read-title"), to);
  await waitText(sel("record-being-read"), reading);
  const offered = await app.executeScript(`
    const detail = document.querySelector(${q(sel("literature-detail"))});
    return ["literature-edit", "literature-paths-toggle", "literature-path-add", "literature-notes-edit", "literature-generate-notes", "literature-generate-outline"]
      .filter((id) => detail.querySelector('[data-testid="' + id + '"]'));`);
  assertEqual(offered, [], `actions of ${from} while ${to} is read`);
  await screenshot(`held-detail-literature-reading-${language}`);
  await app.executeScript(`
    delete window.__marluneBridgeGate;
    for (const go of window.__heldCommands.splice(0)) go();
    return true;`);

  await waitText(sel("literature-detail-title"), to);
  const path = join(tmpdir(), `marlune-held-detail-${language}-${process.pid}.pdf`);
  await openPathEditor();
  await fill(sel("literature-path-input"), path);
  await click(sel("literature-path-save"));
  await waitText(sel("literature-message"), "路径记录已新增。");
  await waitText(sel("literature-path-row"), `marlune-held-detail-${language}`);
  await screenshot(`held-detail-literature-path-added-${language}`);
  assertEqual(await entryOfPath(path), to, `the path record's entry (${language})`);
}

test("literature: an entry picked while its detail is read offers nothing of the entry left, and a path record lands on it", async () => {
  app = await startWithRoot();
  try {
    await projectWithEntries("醋鱼火候课题", "糖醋汁配比研究", "草鱼肌肉质构");

    await pickHeldThenAddPath("糖醋汁配比研究", "草鱼肌肉质构", "正在读取所选记录…", "zh-CN");

    await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
    await waitText(sel("literature-detail"), "Literature details");
    await pickHeldThenAddPath("草鱼肌肉质构", "糖醋汁配比研究", "Reading the chosen record…", "en-US");
    assert((await rows("file_refs")).filter((ref) => String(ref.path).includes("marlune-held-detail")).length === 2, "two path records, one per pass");
  } finally {
    await app.stop();
  }
});
