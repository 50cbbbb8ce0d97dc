// An output object's manuscript in the real window: a finding created through the page gets its
// managed manuscript, opens in the editor, takes typed text and is saved to its file on disk;
// selecting another object with unsaved text asks first.
import { readFileSync } from "node:fs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { outputsDriver } from "../lib/outputs.mjs";
import { typeAtRegionEnd } from "../lib/manuscripts.mjs";

let app;
const { click, go, createProject, clickButton } = pageDriver(() => app);
const { createObject, selectCard } = outputsDriver(() => app);

const REGION = ".manuscript-editor-region";
const rows = async (tableName) => (await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: ${q(tableName)} });`)) ?? [];

const typeInto = (text) => typeAtRegionEnd(app, REGION, text);

async function fileContaining(path, text) {
  for (let i = 0; i < 150; i++) {
    const bytes = readFileSync(path, "utf8");
    if (bytes.includes(text)) return bytes;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${path} never held ${JSON.stringify(text)}: ${JSON.stringify(readFileSync(path, "utf8").slice(0, 200))}`);
}

test("outputs manuscript: open a finding's manuscript, type, save to disk, and be asked before another selection", async () => {
  app = await startWithRoot();
  try {
    await createProject("湿地碳通量课题");
    await go("outputs");
    await createObject("finding", "夜间排放升高");
    await createObject("finding", "白天吸收增强");
    const finding = (await rows("findings")).find((row) => row.title === "夜间排放升高");
    const manuscript = (await rows("file_refs")).find((ref) => ref.owner_id === finding.id && ref.file_role === "manuscript");
    assert(manuscript, "the finding's manuscript was provisioned");
    const before = readFileSync(manuscript.path, "utf8");

    await selectCard("finding", "夜间排放升高");
    await click(`${sel("outputs-detail-finding")} ${sel("outputs-open-editor")}`);
    await app.waitFor(`return !!document.querySelector(${q(REGION)});`, { timeoutMs: 30000 });
    const held = await app.executeScript(`const root = document.getElementById("root"); return [root.contains(document.querySelector(".manuscript-editor-window")), root.hasAttribute("inert")];`);
    assertEqual(held, [false, true], "the editor is drawn outside the page, which is inert behind it");

    await typeInto("夜间通量升高 abc");
    await clickButton(".manuscript-editor-toolbar", "保存文稿");
    const saved = await fileContaining(manuscript.path, "夜间通量升高 abc");
    assert(saved.startsWith(before), "the text was added to what the file held");

    // Unsaved text, then another object: the page asks before the editor goes.
    await typeInto("未保存");
    await app.waitFor(`return ![...document.querySelectorAll(".manuscript-editor-toolbar button")].some((b) => b.textContent === "正在保存…");`);
    await app.executeScript(`[...document.querySelectorAll(${q(`${sel("outputs-layer-finding")} ${sel("outputs-list-card")}`)})].find((e) => e.textContent.includes("白天吸收增强")).click(); return true;`);
    await app.waitFor(`return !!document.querySelector(".markdown-editor-confirm-save, [role=alertdialog]");`);
    assertEqual(readFileSync(manuscript.path, "utf8"), saved, "nothing written while the question is open");
  } finally {
    await app.stop();
  }
});
