// An Outputs deposition in the real window refused because another process holds the database's
// write lock: one write goes out, the dialog says nothing was saved, and nothing is stored. The
// dialog is closed; once the lock is gone the same deposition is asked again from the finding with a
// corrected note: one candidate, one source link carrying that note, one "supports" relation. Then,
// at 1024 × 700, the object form's source manager (its list above its add fields, one column) and
// the form's header Close while a save runs. In Chinese and English.
import { holdWriteLock } from "../lib/app.mjs";
import { assertEqual, test } from "../lib/runner.mjs";
import { outputsDriver } from "../lib/outputs.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, screenshot, go, chooseLanguage, createProject, waitText } = pageDriver(() => app);
const { createObject, selectCard } = outputsDriver(() => app);

const FINDING = { "zh-CN": "略低于沸腾的水温可减少鱼皮破损", "en-US": "Water just below boiling keeps the skin whole" };
const CANDIDATE = { "zh-CN": "鱼皮完整度候选", "en-US": "Skin integrity candidate" };
const NOTES = { "zh-CN": ["备注一", "备注二（更正）"], "en-US": ["First note", "Second note (corrected)"] };
const REFUSED = { "zh-CN": "数据库正忙，未保存任何内容；请稍后重试。", "en-US": "The database is busy; nothing was saved. Please try again in a moment." };
const CREATED = { "zh-CN": "已新建并沉淀。", "en-US": "Created and deposited." };
const WRITES = /^(db_save_record|db_update_record|db_soft_delete_record|db_restore_record|db_hard_delete_record|db_apply_record_writes)$/;

const invoke = (cmd, args) => app.executeScript(`return window.__MARLUNE__.invoke(${q(cmd)}, ${JSON.stringify(args)});`);
const live = async (tableName) => ((await invoke("db_list_records", { tableName })) ?? []).filter((row) => !row.deleted_at);

/** What the store holds of the deposition into the candidate titled `title`: [candidates, the notes of its source links, its relation types]. */
async function stored(title) {
  const candidates = (await live("output_candidates")).filter((row) => row.title === title);
  const id = candidates[0]?.id;
  const notes = (await live("output_source_links")).filter((row) => row.owner_id === id).map((row) => row.source_note);
  const relations = (await live("output_conversion_relations")).filter((row) => row.target_id === id).map((row) => row.relation_type);
  return [candidates.length, notes, relations];
}

/** Holds the next command `cmd` writing into `table` until `window.__release()`. */
const gateWrite = (cmd, table) => app.executeScript(`
  window.__gated = false;
  window.__release = () => undefined;
  let next = false;
  window.__marluneBridgeTap = (sent, payload) => { next = sent === ${q(cmd)} && payload?.tableName === ${q(table)} && !window.__gated; };
  window.__marluneBridgeGate = () => {
    if (!next) return undefined;
    next = false;
    window.__gated = true;
    return new Promise((go) => (window.__release = go));
  };
  return true;`);
const ungate = () => app.executeScript(`delete window.__marluneBridgeGate; delete window.__marluneBridgeTap; window.__release(); return true;`);

/** Records the commands the page sends from now on; `sentCommands()` gives them. */
const tapCommands = () => app.executeScript(`window.__sent = []; window.__marluneBridgeTap = (sent) => { window.__sent.push(sent); }; return true;`);
const sentCommands = () => app.executeScript(`const sent = window.__sent; delete window.__marluneBridgeTap; return sent;`);

/** The deposition dialog opened from the finding, filled with the candidate's title and the note, confirmed. */
async function deposit(finding, title, note) {
  await selectCard("finding", finding);
  await click(`${sel("outputs-detail-finding")} ${sel("outputs-deposit-outputCandidate")}`);
  await fill(sel("outputs-deposition-title"), title);
  await fill(sel("outputs-deposition-note"), note);
  await click(sel("outputs-deposition-submit"));
}

async function deposition(language) {
  const finding = FINDING[language];
  const title = CANDIDATE[language];
  const [first, corrected] = NOTES[language];
  await createObject("finding", finding);
  const release = await holdWriteLock(app.dataHome);
  let seen;
  let held;
  let writes;
  try {
    await tapCommands();
    await deposit(finding, title, first);
    await app.waitFor(`return !!document.querySelector(${q(sel("outputs-deposition-error"))})?.textContent;`, { timeoutMs: 60000 });
    writes = (await sentCommands()).filter((cmd) => WRITES.test(cmd));
    await screenshot(`outputs-deposition-db-locked-refused-${language}`);
    seen = await app.executeScript(`return document.querySelector(${q(sel("outputs-deposition-error"))}).textContent;`);
    held = await stored(title);
    // The person closes the dialog to wait.
    await app.executeScript(`
      const cancel = [...document.querySelectorAll(${q(`${sel("outputs-deposition")} .dialog-actions button`)})].at(-1);
      cancel.click();
      return true;`);
    await app.waitFor(`return !document.querySelector(${q(sel("outputs-deposition"))});`);
  } finally {
    await release();
  }
  assertEqual(seen, REFUSED[language], `the refused deposition's line (${language})`);
  assertEqual(writes, ["db_apply_record_writes"], `one write sent, one wait for the lock (${language})`);
  assertEqual(held, [0, [], []], `nothing stored after the refusal (${language})`);
  // Asked again from the finding, the note corrected: nothing there counts as deposited already.
  await deposit(finding, title, corrected);
  await app.waitFor(`return !document.querySelector(${q(sel("outputs-deposition"))});`, { timeoutMs: 20000 });
  await waitText(".write-feedback-panel", CREATED[language]);
  await app.executeScript(`document.querySelector(${q(sel("outputs-detail-outputCandidate"))})?.scrollIntoView({ block: "center" }); return true;`);
  await screenshot(`outputs-deposition-db-locked-done-again-${language}`);
  assertEqual(await stored(title), [1, [corrected], ["supports"]], `what is stored once it is done again (${language})`);
}

/** The candidate's object form at 1024 × 700: its source manager, then its header while a save runs. */
async function look(language) {
  const title = CANDIDATE[language];
  await selectCard("outputCandidate", title);
  await click(`${sel("outputs-detail-outputCandidate")} ${sel("outputs-edit")}`);
  await app.waitFor(`return !!document.querySelector(${q(sel("outputs-source-add"))});`);
  const layout = await app.executeScript(`
    const manager = document.querySelector(${q(sel("outputs-source-manager"))});
    manager.scrollIntoView({ block: "center" });
    const list = manager.querySelector("ul").getBoundingClientRect();
    const add = manager.querySelector(".outputs-source-add").getBoundingClientRect();
    return { stacked: add.top >= list.bottom, sameWidth: Math.abs(add.width - list.width) < 2, fields: getComputedStyle(manager.querySelector(".outputs-source-add")).gridTemplateColumns.split(" ").length };`);
  await screenshot(`outputs-source-manager-1024-${language}`);
  assertEqual(layout, { stacked: true, sameWidth: true, fields: 1 }, `the source list above its add fields, one column (${language})`);
  await fill(sel("outputs-form-title"), `${title} 2`);
  await gateWrite("db_update_record", "output_candidates");
  await click(sel("outputs-form-save"));
  await app.waitFor(`return window.__gated === true;`, { timeoutMs: 20000 });
  await app.executeScript(`document.querySelector(${q(sel("outputs-object-form"))}).scrollTop = 0; return true;`);
  await screenshot(`outputs-object-form-saving-1024-${language}`);
  const close = await app.executeScript(`
    const form = document.querySelector(${q(sel("outputs-object-form"))});
    const close = document.querySelector(${q(sel("outputs-object-form-close"))});
    const cancel = [...form.querySelectorAll("button")].find((button) => ["取消", "Cancel"].includes(button.textContent.trim()));
    close.click();
    return [close.disabled, cancel.disabled, getComputedStyle(close).opacity === getComputedStyle(cancel).opacity, !!document.querySelector(${q(sel("outputs-object-form"))})];`);
  await ungate();
  await app.waitFor(`return !document.querySelector(${q(sel("outputs-object-form"))});`, { timeoutMs: 20000 });
  assertEqual(close, [true, true, true, true], `the header's Close while the form saves (${language})`);
}

test("outputs: a deposition refused under a held lock stores nothing, and done again from the finding once the lock is gone is one whole deposition", async () => {
  app = await startWithRoot();
  try {
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await app.waitFor(`return Math.abs(window.innerWidth - 1024) < 40;`);
    await createProject("醋鱼火候课题");
    await go("outputs");
    for (const language of ["zh-CN", "en-US"]) {
      if (language === "en-US") await chooseLanguage(language);
      await deposition(language);
      await look(language);
    }
  } finally {
    await app.stop();
  }
});
