// An Outputs deposition in the real window whose conversion relation meets a database another process
// holds locked, after the new candidate and its source link were stored: the dialog says what is
// stored, and once the lock is gone one confirm more writes the missing relation and says the
// deposition is complete: one candidate, one source link, one "supports" relation. Then, at
// 1024 × 700, the object form's source manager (its list above its add fields, one column) and the
// form's header Close while a save runs. In Chinese and English.
import { holdWriteLock } from "../lib/app.mjs";
import { assertEqual, test } from "../lib/runner.mjs";
import { outputsDriver } from "../lib/outputs.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, screenshot, go, chooseLanguage, createProject, waitText } = pageDriver(() => app);
const { createObject, selectCard } = outputsDriver(() => app);

const FINDING = { "zh-CN": "略低于沸腾的水温可减少鱼皮破损", "en-US": "Water just below boiling keeps the skin whole" };
const CANDIDATE = { "zh-CN": "鱼皮完整度候选", "en-US": "Skin integrity candidate" };
const SAID = {
  "zh-CN": (title) => `数据库正忙，候选成果“${title}”已创建并已加入来源，但沉淀关系尚未保存；再次确认会补上缺少的关系，不会新建；请稍后重试。`,
  "en-US": (title) => `The database is busy; the output candidate “${title}” was created and its source added, but its deposition relation is not yet saved; confirming again adds what is missing and creates no second one. Please try again in a moment.`,
};
const COMPLETE = { "zh-CN": "沉淀已完成。", "en-US": "The deposition is complete." };

const invoke = (cmd, args) => app.executeScript(`return window.__MARLUNE__.invoke(${q(cmd)}, ${JSON.stringify(args)});`);
const live = async (tableName) => ((await invoke("db_list_records", { tableName })) ?? []).filter((row) => !row.deleted_at);

/** What the store holds of the deposition into the candidate titled `title`: [candidates, source links, relation types]. */
async function stored(title) {
  const candidates = (await live("output_candidates")).filter((row) => row.title === title);
  const id = candidates[0]?.id;
  const links = (await live("output_source_links")).filter((row) => row.owner_id === id);
  const relations = (await live("output_conversion_relations")).filter((row) => row.target_id === id).map((row) => row.relation_type);
  return [candidates.length, links.length, relations];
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

async function deposition(language) {
  const finding = FINDING[language];
  const title = CANDIDATE[language];
  await createObject("finding", finding);
  await selectCard("finding", finding);
  await click(`${sel("outputs-detail-finding")} ${sel("outputs-deposit-outputCandidate")}`);
  await fill(sel("outputs-deposition-title"), title);
  await gateWrite("db_save_record", "output_conversion_relations");
  await click(sel("outputs-deposition-submit"));
  await app.waitFor(`return window.__gated === true;`, { timeoutMs: 20000 });
  // The candidate and its source link are stored; the relation's write goes out once the lock is held.
  const release = await holdWriteLock(app.dataHome);
  let seen;
  let held;
  try {
    await ungate();
    await app.waitFor(`return !!document.querySelector(${q(sel("outputs-deposition-error"))})?.textContent;`, { timeoutMs: 60000 });
    await screenshot(`outputs-deposition-db-locked-refused-${language}`);
    seen = await app.executeScript(`return document.querySelector(${q(sel("outputs-deposition-error"))}).textContent;`);
    held = await stored(title);
  } finally {
    await release();
  }
  assertEqual(seen, SAID[language](title), `the refused deposition's line (${language})`);
  assertEqual(held, [1, 1, []], `what is stored after the refusal (${language})`);
  await click(sel("outputs-deposition-submit"));
  await app.waitFor(`return !document.querySelector(${q(sel("outputs-deposition"))});`, { timeoutMs: 20000 });
  await waitText(".write-feedback-panel", COMPLETE[language]);
  await screenshot(`outputs-deposition-db-locked-complete-${language}`);
  assertEqual(await stored(title), [1, 1, ["supports"]], `what is stored after the retry (${language})`);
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

test("outputs: a deposition whose relation meets a locked database says what is stored and is complete after one more confirm", async () => {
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
