// "切换文稿" per owner in the real window: an output layer's switch on a finding of the bundled demo
// and on one made on the page (old manuscript archived with its standard blocks settled, the
// layer's own texts, the context structure inserting the switched values), in both languages; a
// run's switch and the notice of a run switch left unfinished; a literature switch refused when the
// entry changed between the confirmation's preview and the confirming click, one refused because the
// picked file is the entry's notes (told as not an outline, on the page's message line too, until a
// later switch succeeded), and the other channel's editor taking the first one's place.
import { readFileSync, unlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { beginLeftBehind, clickEditorFooter, createExperiment, createLiterature, createRun, editorRegion, showExperiment } from "../lib/manuscripts.mjs";
import { answerQuestions } from "../lib/questions.mjs";
import { outputsDriver } from "../lib/outputs.mjs";
import { pageDriver, q, sel, startWithRoot, withoutDemoArgs } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

let app;
const page = pageDriver(() => app);
const { click, clickButton } = page;
const { createObject, selectCard } = outputsDriver(() => app);
const BEGIN = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->";
const END = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->";

const rows = async (tableName) => ((await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: ${q(tableName)} });`)) ?? []).filter((r) => !r.deleted_at);
const currentPathOf = async (ownerType, ownerId, channel = "primary") => {
  const binding = (await app.invoke("db_read_manuscript_binding_identity", { ownerType, ownerId, manuscriptChannel: channel })).ok.binding;
  return (await rows("file_refs")).find((r) => r.id === binding.currentFileRefId).path;
};
const result = () => app.waitFor(`const m = document.querySelector(${q(sel("manuscript-switch-result"))});
  return !document.querySelector(".manuscript-switch-dialog") && m && (m.textContent + " " + (m.dataset.code ?? ""));`, { timeoutMs: 60000 });
const dialogText = () => app.waitFor(`const d = document.querySelector(".manuscript-switch-dialog"); const m = document.querySelector(${q(sel("manuscript-switch-result"))});
  return (d && d.textContent) || (m && "result: " + m.textContent + " " + (m.dataset.code ?? "")) || (document.querySelector(${q(sel("outputs-manuscript-error"))})?.textContent);`, { timeoutMs: 60000 });

// Switches the open output editor to `target` (picked by the scripted dialog) and checks what the
// user sees and what is on disk: the old file settled to its standard blocks, then archived.
async function switchOutput({ ownerId, target, language }) {
  const oldPath = await currentPathOf("finding", ownerId);
  writeFileSync(target, `# 新发现稿\n${BEGIN}\n## 结构化纲要\n\n### 支撑证据\n\n切换后的证据\n${END}\n`);
  await clickEditorFooter(app, "current", language === "en-US" ? "Switch manuscript" : "切换文稿");
  const text = await dialogText();
  const fileName = target.split("/").pop();
  const title = await app.executeScript(`return document.querySelector(".manuscript-switch-dialog h2")?.textContent;`);
  if (language === "zh-CN") {
    assert(text.includes(`确认将“${fileName}”设为当前关键发现文稿。`), `confirmation: ${text}`);
    assertEqual(title, "设为当前稿", "the layer's dialog title");
  } else {
    assert(text.includes(fileName), `confirmation: ${text}`);
    assertEqual(title, "Set as current manuscript", "the layer's dialog title");
  }
  await page.screenshot(`formal-switch-output-confirm-${language}`);
  await clickButton(".manuscript-switch-dialog", language === "en-US" ? "Make current" : "设为当前稿");
  const told = await result();
  assert(told.startsWith(language === "en-US" ? "Current manuscript switched." : "已切换当前稿。"), `result: ${told}`);
  assertEqual(await currentPathOf("finding", ownerId), target, "the binding names the target");
  const old = readFileSync(oldPath, "utf8");
  assert(old.includes("<!-- VORLIX_DOCUMENT_SCHEMA:outputs-manuscript@1 -->") && old.includes("### 内容简介") && old.includes("### 所属课题"), `standard header settled: ${old}`);
  assert(old.trimEnd().endsWith(END), `archive block at the end: ${old}`);
  const stored = (await rows("findings")).find((r) => r.id === ownerId).structured_summary;
  const summary = typeof stored === "string" ? JSON.parse(stored) : stored;
  assertEqual(summary.find((item) => item.key === "supportingEvidence")?.value, "切换后的证据", "the switched value is stored");

  // The context structure is read again after the switch: it inserts the switched value.
  await app.waitFor(`return document.querySelector(${q(editorRegion("current"))})?.textContent.startsWith("# 新发现稿");`, { timeoutMs: 30000 });
  await app.executeScript(`const r = document.querySelector(${q(editorRegion("current"))}); r.focus(); const g = document.createRange(); g.selectNodeContents(r); g.collapse(false); getSelection().removeAllRanges(); getSelection().addRange(g); return true;`);
  await clickButton(".manuscript-editor-window--current", language === "en-US" ? "Insert context structure" : "插入上下文结构");
  await app.waitFor(`return document.querySelector(${q(editorRegion("current"))})?.textContent.includes("支撑证据：切换后的证据");`, { timeoutMs: 30000 });
  await page.screenshot(`formal-switch-output-switched-${language}`);
}

// Before the switch that is made: one declined at its confirmation and one whose target went after
// the preview; neither changes a byte of the current file, and the second's failure is told in the
// editor's own header.
async function declineAndLoseTarget({ ownerId, declined, removed, language }) {
  const oldPath = await currentPathOf("finding", ownerId);
  const before = readFileSync(oldPath);
  const label = language === "en-US" ? "Switch manuscript" : "切换文稿";
  for (const target of [declined, removed]) writeFileSync(target, `# 候选稿\n${BEGIN}\n## 结构化纲要\n\n### 支撑证据\n\n候选证据\n${END}\n`);
  await clickEditorFooter(app, "current", label);
  const shownDialog = () => app.waitFor(`return document.querySelector(".manuscript-switch-dialog")?.textContent;`, { timeoutMs: 60000 });
  assert((await shownDialog()).includes(declined.split("/").pop()), "the confirmation names the picked file");
  await clickButton(".manuscript-switch-dialog", language === "en-US" ? "Cancel" : "取消");
  const canceled = await result();
  assert(canceled.startsWith(language === "en-US" ? "Switching was cancelled; the current and default manuscripts are unchanged." : "已取消切换文稿，当前稿和默认稿未改变。"), `declined: ${canceled}`);
  assert(readFileSync(oldPath).equals(before), "a declined switch leaves the current file byte for byte");

  await clickEditorFooter(app, "current", label);
  assert((await shownDialog()).includes(removed.split("/").pop()), "the confirmation names the second file");
  unlinkSync(removed);
  await clickButton(".manuscript-switch-dialog", language === "en-US" ? "Make current" : "设为当前稿");
  const notice = await app.waitFor(`return document.querySelector(${q(`.manuscript-editor-window--current ${sel("outputs-manuscript-error")}`)})?.textContent;`, { timeoutMs: 60000 });
  assert(notice.length > 0, "the failure is the editor's header notice");
  await page.screenshot(`formal-switch-output-target-gone-${language}`);
  assertEqual(await currentPathOf("finding", ownerId), oldPath, "nothing switched");
  assert(readFileSync(oldPath).equals(before), "a switch that failed before its confirm leaves the current file byte for byte");
}

test("formal switch owners: a finding of the bundled demo and one made on the page switch their manuscripts, in both languages", async () => {
  let home;
  app = await startWithRoot({ demo: true, laterAnswers: (dataHome) => {
    home = dataHome;
    return ["示范拒绝稿.md", "示范消失稿.md", "示范发现新稿.md", "page-declined.md", "page-gone.md", "page-finding-target.md"].map((name) => join(dataHome, name));
  } });
  try {
    await page.go("outputs");
    const demo = (await rows("findings"))[0];
    await selectCard("finding", demo.title);
    await click(`${sel("outputs-detail-finding")} ${sel("outputs-open-editor")}`);
    await app.waitFor(`return !!document.querySelector(${q(editorRegion("current"))});`, { timeoutMs: 30000 });
    await declineAndLoseTarget({ ownerId: demo.id, declined: join(home, "示范拒绝稿.md"), removed: join(home, "示范消失稿.md"), language: "zh-CN" });
    await switchOutput({ ownerId: demo.id, target: join(home, "示范发现新稿.md"), language: "zh-CN" });
    await click(".manuscript-editor-window--current .manuscript-editor-close");
    await app.waitFor(`return !!document.querySelector(".markdown-editor-confirm-save, [role=alertdialog]") || !document.querySelector(".manuscript-editor-window");`);
    await app.executeScript(`const b = [...document.querySelectorAll("[role=alertdialog] button, .markdown-editor-confirm-save button")].find((x) => /放弃|Discard/.test(x.textContent)); b?.click(); return true;`);
    await app.waitFor(`return !document.querySelector(".manuscript-editor-window");`, { timeoutMs: 30000 });

    await page.fill(sel("sidebar-language-select"), "en-US");
    await createObject("finding", "Page finding");
    const made = (await rows("findings")).find((r) => r.title === "Page finding");
    await selectCard("finding", "Page finding");
    await click(`${sel("outputs-detail-finding")} ${sel("outputs-open-editor")}`);
    await app.waitFor(`return !!document.querySelector(${q(editorRegion("current"))});`, { timeoutMs: 30000 });
    await declineAndLoseTarget({ ownerId: made.id, declined: join(home, "page-declined.md"), removed: join(home, "page-gone.md"), language: "en-US" });
    await switchOutput({ ownerId: made.id, target: join(home, "page-finding-target.md"), language: "en-US" });
  } finally {
    await app.stop();
  }
});

const RUN_KEYS = ["conditionSummary", "variableParameterSummary", "methodSummary", "resultSummary", "conclusionNotes", "other"];

test("formal switch owners: a run's manuscript switches, and a run switch left unfinished shows its notice and is continued", async () => {
  let home;
  app = await startWithRoot({ laterAnswers: (dataHome) => { home = dataHome; return [join(dataHome, "运行新稿.md")]; } });
  try {
    await page.createProject("运行切换课题");
    await createExperiment(app, "运行切换实验");
    const runId = await createRun(app, "运行切换实验", "切换运行");
    await click(sel("run-manuscript-open"));
    await app.waitFor(`return !!document.querySelector(${q(editorRegion("current"))});`, { timeoutMs: 60000 });
    const oldPath = await currentPathOf("experimentRun", runId);
    const target = join(home, "运行新稿.md");
    writeFileSync(target, `# 运行新稿\n${BEGIN}\n## 结构化纲要\n\n### 方法摘要\n\n运行新方法\n${END}\n`);

    // The picked file is registered after the run's question, then the switch is confirmed.
    await clickEditorFooter(app, "current", "切换文稿");
    await app.waitFor(`return !!document.querySelector(".manuscript-switch-question");`, { timeoutMs: 30000 });
    await clickButton(".manuscript-switch-question", "登记并继续");
    const text = await dialogText();
    assert(text.includes("确认将“运行新稿.md”设为当前Run 文稿。") || text.includes("确认将“运行新稿.md”设为当前 Run 文稿。"), `confirmation: ${text}`);
    await clickButton(".manuscript-switch-dialog", "确认切换");
    const told = await result();
    assert(told.startsWith("Run 当前文稿已切换。"), `result: ${told}`);
    assertEqual(await currentPathOf("experimentRun", runId), target, "the run's binding names the target");
    assert(readFileSync(oldPath, "utf8").split("\n").some((line) => line.startsWith(BEGIN.replace(" -->", ""))), "the old run manuscript holds its archive");
    await click(".manuscript-editor-window--current .manuscript-editor-close");
    await app.waitFor(`return !document.querySelector(".manuscript-editor-window");`, { timeoutMs: 30000 });

    // A switch begun by a process that then ended: the run shows its own notice, in both languages.
    const later = join(home, "运行中断稿.md");
    writeFileSync(later, "# 运行中断稿\n");
    await beginLeftBehind(app, { ownerType: "experimentRun", ownerId: runId, channel: "primary", keys: RUN_KEYS, targetPath: later, targetRefId: "file-ref-run-later", operationPrefix: "experiment-run-formal-switch" });
    app = await app.restart();
    await showExperiment(app, "运行切换实验", "experiment.md");
    await page.openCard(sel("run-card"), "切换运行");
    await app.waitFor(`return document.querySelector(${q(sel("formal-switch-recovery"))})?.textContent.includes("上一次正式文稿切换尚未完成，请继续恢复或重新验证。");`, { timeoutMs: 60000 });
    await page.fill(sel("sidebar-language-select"), "en-US");
    await app.waitFor(`const n = document.querySelector(${q(sel("formal-switch-recovery"))}); if (!n || /[\\u4e00-\\u9fff]/.test(n.textContent)) return false; n.scrollIntoView(); return true;`, { timeoutMs: 30000 });
    await page.screenshot("formal-switch-run-recovery-en-US");
    await page.fill(sel("sidebar-language-select"), "zh-CN");
    await click(sel("formal-switch-continue"));
    const continued = await result();
    assert(continued.startsWith("文稿切换恢复已完成。"), `continue: ${continued}`);
    assertEqual(await currentPathOf("experimentRun", runId), later, "the interrupted target is current");
  } finally {
    await app.stop();
  }
});

test("formal switch owners: a literature switch is refused when the entry changed between the preview and the confirmation", async () => {
  let home;
  app = await startWithRoot({ laterAnswers: (dataHome) => {
    home = dataHome;
    const outline = join(dataHome, "文献新纲要.md");
    const notesCopy = join(dataHome, "笔记当纲要.md");
    return [outline, outline, notesCopy, notesCopy, outline];
  } });
  try {
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await page.createProject("文献拒绝课题");
    await createLiterature(app, "拒绝文献");
    await page.go("projects");
    await page.go("literature");
    await page.openCard(sel("literature-card"), "拒绝文献");
    await app.waitFor(`return document.querySelector(${q(sel("literature-open-editor-literature_outline"))})?.disabled === false;`, { timeoutMs: 30000 });
    await click(sel("literature-open-editor-literature_outline"));
    await app.waitFor(`return !!document.querySelector(${q(editorRegion("current"))});`, { timeoutMs: 30000 });
    const entry = (await rows("literatures")).find((row) => row.title === "拒绝文献");
    const oldPath = await currentPathOf("literature", entry.id, "literature_outline");
    const oldText = readFileSync(oldPath, "utf8");
    writeFileSync(join(home, "文献新纲要.md"), `${oldText}\n新纲要正文\n`);

    await answerQuestions(app, true);
    for (const language of ["zh-CN", "en-US"]) {
      await page.fill(sel("sidebar-language-select"), language);
      await clickEditorFooter(app, "current", language === "en-US" ? "Switch manuscript" : "切换文稿");
      await app.waitFor(`return !!document.querySelector(".manuscript-switch-dialog");`, { timeoutMs: 30000 });
      // Another window edits the entry while the confirmation is open.
      const updated = await app.invoke("db_update_record", { tableName: "literatures", id: entry.id, record: { venue: `改动 ${language}`, updated_at: new Date().toISOString() } });
      assert(updated.ok === true, `entry edited: ${JSON.stringify(updated)}`);
      await clickButton(".manuscript-switch-dialog", language === "en-US" ? "Make current" : "设为当前稿");
      const told = await result();
      assert(told.includes("LITERATURE_FORMAL_SWITCH_OWNER_CHANGED"), `refused with the entry's code: ${told}`);
      assert(told.startsWith(language === "en-US" ? "The manuscript state changed; reload and retry." : "当前文稿状态已变化，请重新加载后再试。"), `refusal text: ${told}`);
      await page.screenshot(`formal-switch-literature-refused-${language}`);
      assertEqual(await currentPathOf("literature", entry.id, "literature_outline"), oldPath, "nothing switched");
      assertEqual(readFileSync(oldPath, "utf8"), oldText, "nothing written");
    }

    // The entry's notes picked as its outline: refused in the outline's own words, in the editor and
    // on the page's message line, which a later successful switch then takes over.
    writeFileSync(join(home, "笔记当纲要.md"), readFileSync(await currentPathOf("literature", entry.id, "dedicated_notes"), "utf8"));
    const notOutline = {
      "zh-CN": "所选文件不是有效的文献纲要文稿，未执行打开或切换。",
      "en-US": "The selected file is not a valid literature outline manuscript; nothing was opened or switched.",
    };
    const messageLine = () => app.executeScript(`return document.querySelector(${q(sel("literature-message"))})?.textContent ?? "";`);
    for (const language of ["zh-CN", "en-US"]) {
      await page.fill(sel("sidebar-language-select"), language);
      await clickEditorFooter(app, "current", language === "en-US" ? "Switch manuscript" : "切换文稿");
      const told = await app.waitFor(`const m = document.querySelector(${q(sel("manuscript-switch-result"))}); return m && m.textContent.startsWith(${q(notOutline[language])}) && m.textContent;`, { timeoutMs: 60000 });
      assert(!told.includes("Experiment"), `refusal names the outline: ${told}`);
      assertEqual(await messageLine(), notOutline[language], "the page's message line");
      await page.screenshot(`formal-switch-literature-not-outline-${language}`);
      assertEqual(await currentPathOf("literature", entry.id, "literature_outline"), oldPath, "nothing switched");
    }
    await clickEditorFooter(app, "current", "Switch manuscript");
    await app.waitFor(`return !!document.querySelector(".manuscript-switch-dialog");`, { timeoutMs: 30000 });
    await clickButton(".manuscript-switch-dialog", "Make current");
    const switched = await result();
    assert(switched.startsWith("The current manuscript was switched."), `switched: ${switched}`);
    assert((await currentPathOf("literature", entry.id, "literature_outline")) !== oldPath, "the outline switched");
    assertEqual(await messageLine(), "The current manuscript was switched.", "the page's message line after the switch");
    // A long imported file name in the footer wraps; the save and cancel buttons stay in the window.
    const footerEnd = await app.executeScript(`const buttons = [...document.querySelectorAll(".manuscript-editor-footer button")];
      return { right: Math.max(...buttons.map((button) => button.getBoundingClientRect().right)), width: window.innerWidth };`);
    assert(footerEnd.right <= footerEnd.width, `footer buttons inside the window: ${footerEnd.right} > ${footerEnd.width}`);
    await page.screenshot("formal-switch-literature-switched-en-US");
    await page.fill(sel("sidebar-language-select"), "zh-CN");
    // Opening the notes' editor makes that channel the active one: the outline's editor closes.
    const notes = sel("literature-open-editor-dedicated_notes");
    await app.executeScript(`document.querySelector(${q(notes)}).click(); return true;`);
    await app.waitFor(`return document.querySelector(${q(notes)})?.disabled === true && document.querySelector(${q(sel("literature-open-editor-literature_outline"))})?.disabled === false
      && document.querySelectorAll(".manuscript-editor-window--current").length === 1;`, { timeoutMs: 30000 });
    await page.screenshot("formal-switch-literature-channel-change");
  } finally {
    await app.stop();
  }
});

test("formal switch owners: a literature outline switched to an older copy in its folder stored as external keeps that one reference", async () => {
  app = await startWithRoot();
  try {
    await page.createProject("文献旧副本课题");
    await createLiterature(app, "旧副本文献");
    const entry = (await rows("literatures")).find((row) => row.title === "旧副本文献");
    const oldPath = await currentPathOf("literature", entry.id, "literature_outline");
    // A copy an older version saved beside the outline: its reference stored as external.
    const legacy = join(dirname(oldPath), "outline-v2.md");
    writeFileSync(legacy, `${readFileSync(oldPath, "utf8")}\n旧副本正文\n`);
    const at = new Date().toISOString();
    const saved = await app.invoke("db_save_record", { tableName: "file_refs", record: {
      id: "legacy-outline-copy", owner_type: "literature", owner_id: entry.id, manuscript_channel: "literature_outline", resource_kind: "file", file_role: "manuscript",
      location_mode: "external", file_type: "markdown", path: legacy, path_identity_key: legacy, title: legacy, source: "system", created_at: at, updated_at: at,
    } });
    assert(!saved.err, `legacy reference: ${JSON.stringify(saved.err)}`);
    // The folder is known only now: the dialog's answer comes with a restart.
    app = await app.restart({ dialogResponses: [legacy], args: withoutDemoArgs() });
    await app.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 60000 });
    await page.go("literature");
    await page.openCard(sel("literature-card"), "旧副本文献");
    await app.waitFor(`return document.querySelector(${q(sel("literature-open-editor-literature_outline"))})?.disabled === false;`, { timeoutMs: 30000 });
    await click(sel("literature-open-editor-literature_outline"));
    await app.waitFor(`return !!document.querySelector(${q(editorRegion("current"))});`, { timeoutMs: 30000 });
    await clickEditorFooter(app, "current", "切换文稿");
    await app.waitFor(`return !!document.querySelector(".manuscript-switch-dialog");`, { timeoutMs: 30000 });
    await clickButton(".manuscript-switch-dialog", "设为当前稿");
    await app.waitFor(`return document.querySelector(${q(editorRegion("current"))})?.textContent.includes("旧副本正文");`, { timeoutMs: 60000 });
    assertEqual(await currentPathOf("literature", entry.id, "literature_outline"), legacy, "the older copy is current");
    const refs = (await rows("file_refs")).filter((r) => r.path === legacy);
    assertEqual(refs.map((r) => [r.id, r.location_mode]), [["legacy-outline-copy", "external"]], "one live reference of the path");
    await page.screenshot("formal-switch-literature-legacy-copy");
  } finally {
    await app.stop();
  }
});
