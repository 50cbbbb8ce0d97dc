// The experiment's manuscript workspace in the real window: "打开文稿" opens an outside Markdown
// file (scripted dialog answers) as an independent editor after confirming its registration;
// picking it again or picking the current manuscript registers nothing more; an external save
// asks first; the context summary lands at the caret of the current manuscript; another file while
// the independent one has unsaved text asks save, discard or cancel. A run's manuscript, prepared
// when the run was created, opens and saves to disk, and an outside file opens beside it.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, freshDataHome } from "../lib/app.mjs";
import { bindExperimentManuscript, caretToEnd, clickEditorFooter, createExperiment, createRun, editorRegion, showExperiment } from "../lib/manuscripts.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, withoutDemoArgs } from "../lib/pages.mjs";
import { answerQuestions } from "../lib/questions.mjs";

let app;
const { click, waitText, createProject } = pageDriver(() => app);

const regionOf = editorRegion;
const clickFooter = (kind, text) => clickEditorFooter(app, kind, text);
const answerConfirm = (answer) => answerQuestions(app, answer, "__confirmAsked");
// The window in front is drawn last and takes input; the one behind it is inert.
const frontIs = (kind) => app.waitFor(`const w = [...document.querySelectorAll(".manuscript-editor-window")]; return w.length > 0 && w[w.length - 1].classList.contains("manuscript-editor-window--${kind}")
  && !w[w.length - 1].closest("[inert]") && w.slice(0, -1).every((back) => !!back.closest("[inert]"));`);
// "插入上下文结构" of the current editor, once it can be pressed.
const insertContext = () => app.waitFor(`
  const button = [...document.querySelectorAll(".manuscript-editor-window--current .manuscript-editor-toolbar button")].find((b) => b.textContent === "插入上下文结构" && !b.disabled);
  if (!button) return false;
  button.click();
  return true;`);
const experimentRefs = (experimentId) => app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "file_refs" }).then((rows) => rows.filter((r) => r.owner_id === ${q(experimentId)}).map((r) => r.path));`);

test("manuscript workspace: an outside file opens as an independent editor, asks before its save, and the context summary is inserted", async () => {
  const dataHome = freshDataHome();
  const workspace = join(dataHome, "workspace");
  const notes = join(dataHome, "notes");
  mkdirSync(workspace);
  mkdirSync(notes);
  const current = join(notes, "当前记录.md");
  const outside = join(notes, "外部笔记.md");
  const third = join(notes, "第三稿.md");
  writeFileSync(third, "第三\n");
  writeFileSync(current, "# 当前\n");
  writeFileSync(outside, "外部内容\n");
  // The file dialog answers: the root at first launch, then the picks of "打开文稿" in order.
  app = await startApp({ dataHome, dialogResponses: [workspace, outside, outside, outside, current, third, third], args: withoutDemoArgs() });
  try {
    const page = pageDriver(() => app);
    await page.click(sel("first-launch-select"));
    const next = await app.waitFor(`return (document.querySelector(${q(sel("first-launch-continue"))}) && "continue") || (document.querySelector(".sidebar") && "shell");`, { timeoutMs: 180000 });
    if (next === "continue") await page.click(sel("first-launch-continue"));
    await app.waitFor(`return !!document.querySelector(".sidebar");`);
    await createProject("工作区课题");
    const experimentId = await createExperiment(app, "工作区实验");
    await bindExperimentManuscript(app, experimentId, current, "file-ref-current");
    await showExperiment(app, "工作区实验", "当前记录.md");
    await click(sel("experiment-manuscript-open"));
    await app.waitFor(`return !!document.querySelector(${q(regionOf("current"))});`, { timeoutMs: 30000 });

    // The experiment's own workspace (folder and default manuscript) is registered at creation.
    const registered = (await experimentRefs(experimentId)).sort();
    assert(registered.includes(current), `the bound manuscript is registered: ${registered}`);

    // Declining the registration registers nothing.
    await answerConfirm(false);
    await clickFooter("current", "打开文稿");
    await waitText(sel("experiment-manuscript-independent-result"), "已取消打开，未产生新的持久化副作用。");
    assertEqual((await experimentRefs(experimentId)).sort(), registered, "nothing registered after declining");
    const asked = await app.executeScript(`return window.__confirmAsked;`);
    assert(asked[0]?.includes("是否登记其原始位置并打开"), `the external registration question: ${asked}`);

    // Confirming registers the file and opens the independent editor.
    await answerConfirm(true);
    await clickFooter("current", "打开文稿");
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))})?.textContent === "外部内容\\n";`, { timeoutMs: 30000 });
    assertEqual((await experimentRefs(experimentId)).sort(), [...registered, outside].sort(), "the outside file is registered once");

    // An external save asks first; declining writes nothing, confirming writes.
    await app.executeScript(`
      const region = document.querySelector(${q(regionOf("independent"))});
      region.focus();
      const range = document.createRange(); range.selectNodeContents(region); range.collapse(false);
      getSelection().removeAllRanges(); getSelection().addRange(range); return true;`);
    await app.sendKeys(await app.findElement(regionOf("independent")), "改");
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))}).textContent.endsWith("改");`);
    // The question is a modal dialog in either language: drawn outside the root, the page behind it
    // inert and still, the focus on its cancel button. Both editors' buttons have the pages' look.
    for (const [language, save, title] of [["en-US", "Save manuscript", "Save the external manuscript?"], ["zh-CN", "保存文稿", "确认保存外部文稿"]]) {
      await page.fill(sel("sidebar-language-select"), language);
      await app.screenshot(`manuscript-workspace-editors-${language}`);
      await clickFooter("independent", save);
      await app.waitFor(`return !!document.querySelector(${q(sel("external-save"))});`);
      const held = await app.executeScript(`
        const dialog = document.querySelector(${q(sel("external-save"))});
        const root = document.getElementById("root");
        return { outside: !root.contains(dialog), inert: root.hasAttribute("inert") && root.getAttribute("aria-hidden") === "true", still: getComputedStyle(document.body).overflow === "hidden",
          focus: document.activeElement?.dataset.testid ?? "", title: dialog.querySelector("h2").textContent };`);
      assertEqual(held, { outside: true, inert: true, still: true, focus: "external-save-cancel", title }, `the external-save question (${language})`);
      // Typed while the question is open, nothing reaches the draft behind it.
      await app.sendKeys(await app.findElement(sel("external-save-cancel")), "x");
      await app.screenshot(`manuscript-workspace-external-save-${language}`);
      await click(sel("external-save-cancel"));
      // The editor under the question takes input again; the page stays inert behind the editor.
      await app.waitFor(`return !document.querySelector(${q(sel("external-save"))}) && !document.querySelector(".manuscript-editor-window--independent").closest("[inert]");`);
      assert(await app.executeScript(`return document.getElementById("root").hasAttribute("inert");`), `the page stays inert behind the editor (${language})`);
      assertEqual(await app.executeScript(`return document.querySelector(${q(regionOf("independent"))}).textContent;`), "外部内容\n改", `the draft behind the question (${language})`);
    }
    assertEqual(readFileSync(outside, "utf8"), "外部内容\n", "declined save writes nothing");
    await clickFooter("independent", "保存文稿");
    await click(sel("external-save-confirm"));
    for (let i = 0; i < 100 && readFileSync(outside, "utf8") !== "外部内容\n改"; i++) await new Promise((r) => setTimeout(r, 100));
    assertEqual(readFileSync(outside, "utf8"), "外部内容\n改", "confirmed save writes in place");

    // Picking it again while it is open focuses it; picking the current manuscript brings the
    // current editor to the front; neither registers anything.
    await app.executeScript(`window.__before = document.querySelector(".manuscript-editor-window--independent"); return true;`);
    await clickFooter("current", "打开文稿");
    await frontIs("independent");
    await new Promise((r) => setTimeout(r, 1000));
    assert(await app.executeScript(`return window.__before === document.querySelector(".manuscript-editor-window--independent");`), "the same independent editor stays");
    await clickFooter("current", "打开文稿");
    await frontIs("current");
    assertEqual((await experimentRefs(experimentId)).length, registered.length + 1, "no further registration");

    // The context summary lands at the caret (the end) of the current manuscript.
    await caretToEnd(app, regionOf("current"));
    await insertContext();
    await app.waitFor(`const t = document.querySelector(${q(regionOf("current"))}).textContent; return t.startsWith("# 当前\\n") && t.includes("## 实验上下文摘要\\n\\n- 实验：工作区实验\\n- 课题：工作区课题");`);

    // Saved, with the caret in the other editor: the next context summary goes to the end of the draft.
    await clickFooter("current", "保存文稿");
    for (let i = 0; i < 100 && !readFileSync(current, "utf8").includes("## 实验上下文摘要"); i++) await new Promise((r) => setTimeout(r, 100));
    await caretToEnd(app, regionOf("independent"));
    await insertContext();
    const saved = readFileSync(current, "utf8");
    const summary = saved.slice(saved.indexOf("## 实验上下文摘要"));
    await app.waitFor(`return document.querySelector(${q(regionOf("current"))}).textContent === ${q(`${saved}\n\n${summary}`)};`);
    await app.waitFor(`return document.querySelector(".manuscript-editor-window--current .manuscript-editor-message")?.textContent === "已插入，尚未保存。";`);

    // Another file while the independent editor has unsaved text asks first: cancel keeps it,
    // discard lets it go and opens the new file.
    // The independent editor waits inert behind the current one, where nobody can type; its unsaved
    // text comes through the input event typing would send.
    await app.executeScript(`
      const region = document.querySelector(${q(regionOf("independent"))});
      const range = document.createRange(); range.selectNodeContents(region); range.collapse(false);
      getSelection().removeAllRanges(); getSelection().addRange(range);
      region.dispatchEvent(new InputEvent("beforeinput", { inputType: "insertText", data: "脏", bubbles: true, cancelable: true }));
      return true;`);
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))}).textContent.endsWith("脏");`);
    await clickFooter("current", "打开文稿");
    await click(".markdown-editor-confirm-cancel");
    await waitText(sel("experiment-manuscript-independent-result"), "已取消打开，未产生新的持久化副作用。");
    assert((await app.executeScript(`return document.querySelector(${q(regionOf("independent"))}).textContent;`)).endsWith("脏"), "cancel keeps the unsaved text");
    await clickFooter("current", "打开文稿");
    await click(".markdown-editor-confirm-discard");
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))})?.textContent === "第三\\n";`, { timeoutMs: 30000 });
    assertEqual(readFileSync(outside, "utf8"), "外部内容\n改", "the discarded text was not written");
  } finally {
    await app.stop();
  }
});

test("manuscript workspace: a run's prepared manuscript opens and saves to disk, and an outside file opens beside it", async () => {
  const dataHome = freshDataHome();
  const workspace = join(dataHome, "workspace");
  const notes = join(dataHome, "notes");
  mkdirSync(workspace);
  mkdirSync(notes);
  const outside = join(notes, "运行笔记.md");
  writeFileSync(outside, "运行外部\n");
  app = await startApp({ dataHome, dialogResponses: [workspace, outside], args: withoutDemoArgs() });
  try {
    const page = pageDriver(() => app);
    await page.click(sel("first-launch-select"));
    const next = await app.waitFor(`return (document.querySelector(${q(sel("first-launch-continue"))}) && "continue") || (document.querySelector(".sidebar") && "shell");`, { timeoutMs: 180000 });
    if (next === "continue") await page.click(sel("first-launch-continue"));
    await app.waitFor(`return !!document.querySelector(".sidebar");`);
    await createProject("运行课题");
    await createExperiment(app, "运行实验");
    const runId = await createRun(app, "运行实验", "首次运行");

    // The editor opens the run's current manuscript, preparing it first if the creation left it unprepared.
    await click(sel("run-manuscript-open"));
    const region = regionOf("current");
    const opened = await app.waitFor(`return document.querySelector(${q(region)}) ? "editor" : document.querySelector(${q(sel("run-manuscript-result"))})?.textContent;`, { timeoutMs: 60000 });
    assertEqual(opened, "editor", "the run's manuscript opens");
    const identity = await app.invoke("db_read_manuscript_binding_identity", { ownerType: "experimentRun", ownerId: runId, manuscriptChannel: "primary" });
    const currentId = identity.ok?.binding?.currentFileRefId;
    assert(currentId, `the run's binding names a current manuscript: ${JSON.stringify(identity)}`);
    const refs = await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "file_refs" });`);
    const runFile = refs.find((r) => r.id === currentId).path;
    const before = readFileSync(runFile, "utf8");
    await app.waitFor(`return document.querySelector(${q(region)})?.textContent === ${q(before)};`, { timeoutMs: 30000 });
    await app.executeScript(`
      const el = document.querySelector(${q(region)});
      el.focus();
      const range = document.createRange(); range.selectNodeContents(el); range.collapse(false);
      getSelection().removeAllRanges(); getSelection().addRange(range); return true;`);
    await app.sendKeys(await app.findElement(region), "转速 1500");
    await app.waitFor(`return document.querySelector(${q(region)}).textContent.endsWith("转速 1500");`);
    await clickFooter("current", "保存文稿");
    for (let i = 0; i < 100 && readFileSync(runFile, "utf8") !== `${before}转速 1500`; i++) await new Promise((r) => setTimeout(r, 100));
    assertEqual(readFileSync(runFile, "utf8"), `${before}转速 1500`, "the run's manuscript on disk");

    // "打开文稿" of the run's editor registers an outside file after the question and opens it beside the current one.
    await answerConfirm(true);
    await clickFooter("current", "打开文稿");
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))})?.textContent === "运行外部\\n";`, { timeoutMs: 30000 });
    const asked = await app.executeScript(`return window.__confirmAsked;`);
    assert(asked[0]?.includes("文件：运行笔记.md") && asked[0]?.includes("确认只登记 FileRef 元数据"), `the run's registration question: ${asked}`);
    const runRefs = await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "file_refs" }).then((rows) => rows.filter((r) => r.owner_id === ${q(runId)}).map((r) => r.path));`);
    assert(runRefs.includes(outside), `the outside file is registered for the run: ${runRefs}`);
  } finally {
    await app.stop();
  }
});
