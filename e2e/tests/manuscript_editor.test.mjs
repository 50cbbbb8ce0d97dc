// The experiment's manuscript in the full-window editor: a bound file (BOM, CRLF) prepared through
// the backend commands, typed into (ASCII, Chinese, a composition), undone, a template inserted,
// previewed, saved byte for byte, protected against an outside change, and every way of leaving
// with unsaved text asking first; the 1 MiB limit at both sides.
import { mkdirSync, readFileSync, statSync, writeFileSync, renameSync } from "node:fs";
import { join } from "node:path";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { newWindowOf, requestClose, windowExists } from "../lib/x11.mjs";
import { bindExperimentManuscript, caretToEnd as caretAtEnd, createExperiment, showExperiment, typeAtRegionEnd } from "../lib/manuscripts.mjs";

let app;
const { click, waitText, createProject, clickButton, fill } = pageDriver(() => app);

const REGION = ".manuscript-editor-region";
const BOM = "\ufeff";
const draftText = () => app.executeScript(`return document.querySelector(${q(REGION)})?.textContent ?? null;`);
const waitDraft = (predicate) => app.waitFor(`const t = document.querySelector(${q(REGION)})?.textContent; return t != null && (${predicate})(t);`);
const editorOpen = () => app.executeScript(`return !!document.querySelector(".manuscript-editor-window");`);
const waitEditorGone = () => app.waitFor(`return !document.querySelector(".manuscript-editor-window");`);

async function typeInto(text) {
  const region = await app.findElement(REGION);
  await app.sendKeys(region, text);
}

const caretToEnd = () => caretAtEnd(app, REGION);

// An input method's composition as WebKit reports it: start, the text shown meanwhile, end.
const compose = (text) => app.executeScript(`
  const region = document.querySelector(${q(REGION)});
  region.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true, data: "" }));
  region.dispatchEvent(new CompositionEvent("compositionupdate", { bubbles: true, data: ${q(text)} }));
  region.dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: ${q(text)} }));
  return true;`);

const clickOpen = () => click(sel("experiment-manuscript-open"));

// The region shows up before the session's text is attached to it: wait until it can be edited.
async function openEditor() {
  await clickOpen();
  await app.waitFor(`return !!document.querySelector(${q(REGION)})?.isContentEditable;`, { timeoutMs: 30000 });
}

const PREPARED = ["# 转子记录", "", "| 转速 | 振幅 |", "| --- | --- |", "| 1500 | 0.2 |", "", "- [x] 安装传感器", "- [ ] 复测",
  "", "结论见脚注[^1]。", "", "[^1]: 第二次平衡后。", "", "<b id=\"raw-html\">原始</b>", ""];

test("manuscript editor: typing, templates, preview, byte-exact saves, outside changes and leaving with unsaved text", async () => {
  const ownWindow = newWindowOf("Marlune");
  app = await startWithRoot();
  try {
    const folder = join(app.dataHome, "notes");
    mkdirSync(folder);
    const path = join(folder, "转子记录.md");
    writeFileSync(path, BOM + PREPARED.join("\r\n"));

    await createProject("转子振动课题");
    const experimentId = await createExperiment(app, "转子平衡实验");
    await bindExperimentManuscript(app, experimentId, path, "file-ref-main");
    await showExperiment(app, "转子平衡实验", "转子记录.md");
    await openEditor();
    assertEqual(await draftText(), PREPARED.join("\r\n"), "the draft (no BOM)");

    // Typing: ASCII, Chinese, then a composition applied once; undo takes back the composition.
    await caretToEnd();
    await typeInto("abc");
    await typeInto("平衡");
    await waitDraft(`(t) => t.endsWith("abc平衡")`);
    await compose("配重");
    await waitDraft(`(t) => t.endsWith("abc平衡配重")`);
    await typeInto("\uE009z\uE000");
    await waitDraft(`(t) => t.endsWith("abc平衡")`);

    // A change made to the region's text outside the typing paths (as an autocorrection would)
    // never reaches the draft: it is reported and the text drawn again, in either language.
    const typed = await draftText();
    for (const [language, refused] of [["en-US", "The operation could not be completed safely; the draft was not changed."], ["zh-CN", "当前操作无法安全完成，草稿未修改。"]]) {
      await fill(sel("sidebar-language-select"), language);
      await app.executeScript(`
        const region = document.querySelector(${q(REGION)});
        region.append("自动");
        region.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertReplacementText" }));
        return true;`);
      await app.waitFor(`const m = document.querySelector(".manuscript-editor-message"); return m?.textContent === ${q(refused)} && m.dataset.code === "UNCONTROLLED_DOM_MUTATION";`);
      assertEqual(await draftText(), typed, `the text drawn again (${language})`);
      await app.screenshot(`manuscript-editor-uncontrolled-${language}`);
    }

    // A template at the caret (the end), then the preview: table, task list, footnote, no raw HTML.
    await caretToEnd();
    await clickButton(".manuscript-editor-toolbar", "插入模板");
    await app.waitFor(`return !!document.querySelector(".manuscript-template-panel");`);
    await app.executeScript(`[...document.querySelectorAll(".manuscript-template")].find((li) => li.textContent.includes("实验记录模板")).querySelector(".primary-button").click(); return true;`);
    await waitDraft(`(t) => t.includes("abc平衡") && t.indexOf("## 目的") > t.indexOf("abc平衡")`);
    await clickButton(".manuscript-editor-toolbar", "预览");
    await app.waitFor(`return !!document.querySelector(".manuscript-editor-preview table");`);
    const preview = await app.executeScript(`
      const p = document.querySelector(".manuscript-editor-preview");
      return { cells: [...p.querySelectorAll("td")].map((c) => c.textContent), boxes: [...p.querySelectorAll("input[type=checkbox]")].map((b) => b.checked),
        footnotes: p.querySelectorAll(".footnotes li, section.footnotes li").length, raw: !!p.querySelector("#raw-html"), text: p.textContent };`);
    assertEqual(preview.cells, ["1500", "0.2"], "table cells");
    assertEqual(preview.boxes, [true, false], "task list");
    assertEqual(preview.footnotes, 1, "footnotes");
    assert(!preview.raw && !preview.text.includes("<b id=\"raw-html\">"), "raw HTML is neither rendered nor shown as text");
    await clickButton(".manuscript-editor-toolbar", "原文");
    await app.waitFor(`return !!document.querySelector(${q(REGION)});`);

    // Save: the disk keeps its BOM and CRLF lines; a second save of the same text writes nothing.
    await clickButton(".manuscript-editor-toolbar", "保存文稿");
    const expectSaved = async (what) => {
      for (let i = 0; i < 100; i++) {
        const bytes = readFileSync(path, "utf8");
        if (bytes.includes("abc平衡")) return bytes;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error(`${what}: the file was not written`);
    };
    const saved = await expectSaved("save");
    // The BOM and every CRLF line of the file stay as they were; typed line breaks are LF.
    assert(saved.startsWith(`${BOM}${PREPARED.join("\r\n")}abc平衡\n\n## 目的`), `BOM and CRLF lines kept: ${JSON.stringify(saved.slice(0, 120))}`);
    await app.waitFor(`return ![...document.querySelectorAll(".manuscript-editor-toolbar button")].some((b) => b.textContent === "正在保存…");`);
    const before = statSync(path, { bigint: true });
    await clickButton(".manuscript-editor-toolbar", "保存文稿");
    await new Promise((r) => setTimeout(r, 800));
    const after = statSync(path, { bigint: true });
    assertEqual([after.ino, after.mtimeNs].map(String), [before.ino, before.mtimeNs].map(String), "an unchanged save leaves the file alone");

    // Another program replaces the file: the save is refused as stale, disk and draft both kept.
    await caretToEnd();
    await typeInto("X");
    await waitDraft(`(t) => t.endsWith("X")`);
    const outside = `${BOM}外部修改\r\n`;
    writeFileSync(`${path}.tmp`, outside);
    renameSync(`${path}.tmp`, path);
    await clickButton(".manuscript-editor-toolbar", "保存文稿");
    await waitText(".manuscript-editor-message", "文稿已在磁盘上发生变化；当前草稿已保留，未覆盖外部修改。");
    assertEqual(readFileSync(path, "utf8"), outside, "the outside change is kept");
    assert((await draftText()).endsWith("X"), "the draft is kept");
    assertEqual(await app.executeScript(`return document.querySelector(${q(REGION)}).getAttribute("contenteditable");`), "false", "read-only after a stale save");
    // Reload with discard shows the disk.
    await clickButton(".manuscript-editor-footer", "重新加载");
    await app.waitFor(`return !!document.querySelector(".markdown-editor-confirm-discard") || !document.querySelector(${q(REGION)})?.textContent.endsWith("X");`);
    await app.executeScript(`document.querySelector(".markdown-editor-confirm-discard")?.click(); return true;`);
    await waitDraft(`(t) => t === "外部修改\\r\\n"`);

    // Closing with unsaved text: cancel keeps it, discard drops it, "保存并关闭" writes it. The
    // reloaded text shows before the region is writable again.
    await typeAtRegionEnd(app, REGION, "Y");
    await click(".manuscript-editor-close");
    await click(".markdown-editor-confirm-cancel");
    assert(await editorOpen(), "cancel keeps the editor");
    assert((await draftText()).endsWith("Y"), "cancel keeps the text");
    await click(".manuscript-editor-close");
    await click(".markdown-editor-confirm-discard");
    await waitEditorGone();
    assertEqual(readFileSync(path, "utf8"), outside, "discard writes nothing");
    await openEditor();
    assertEqual(await draftText(), "外部修改\r\n", "discarded text is gone");
    await caretToEnd();
    await typeInto("Z");
    await waitDraft(`(t) => t.endsWith("Z")`);
    await clickButton(".manuscript-editor-footer", "取消");
    await click(".markdown-editor-confirm-save");
    await waitEditorGone();
    assertEqual(readFileSync(path, "utf8"), `${BOM}外部修改\r\nZ`, "save and close writes");

    // Navigation with unsaved text asks; so does the window's close button, which then closes.
    await openEditor();
    await caretToEnd();
    await typeInto("W");
    await waitDraft(`(t) => t.endsWith("W")`);
    await app.executeScript(`document.querySelector(${q(sel("nav-projects"))}).click(); return true;`);
    await app.waitFor(`return !!document.querySelector(".markdown-editor-confirm-dialog");`);
    await click(".markdown-editor-confirm-cancel");
    assert(!(await app.executeScript(`return !!document.querySelector(${q(sel("page-projects"))});`)), "cancel stays on the page");
    const window = ownWindow();
    assert(window !== undefined, "the started application's window is on the display");
    await requestClose(window);
    await app.waitFor(`return !!document.querySelector(".markdown-editor-confirm-save");`);
    assert(windowExists(window), "the window waits for the decision");
    await app.executeScript(`document.querySelector(".markdown-editor-confirm-save").click(); return true;`).catch(() => {});
    for (let i = 0; i < 100 && windowExists(window); i++) await new Promise((r) => setTimeout(r, 100));
    assert(!windowExists(window), "the window closes after saving");
    assertEqual(readFileSync(path, "utf8"), `${BOM}外部修改\r\nZW`, "saved before closing");
  } finally {
    await app.stop();
  }
});

// Presses `key` (a WebDriver key code) on whatever has the focus, as a person at the keyboard would.
async function press(key) {
  await app.session.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: key }, { type: "keyUp", value: key }] }] });
  await app.session.command("DELETE", "/actions");
}
const TAB = "\uE004";
const ENTER = "\uE007";

// Where the focus is after each of `count` Tabs: in the page behind ("root"), the editor window,
// a question over it, a toast, or elsewhere.
async function tabAround(count) {
  const places = [];
  for (let i = 0; i < count; i++) {
    await press(TAB);
    places.push(await app.executeScript(`
      const a = document.activeElement;
      if (!a || a === document.body) return "body";
      if (document.getElementById("root").contains(a)) return "root:" + a.tagName.toLowerCase() + "." + [...a.classList].join(".") + " " + a.textContent.slice(0, 20);
      if (a.closest(".markdown-editor-confirm-dialog")) return "question";
      if (a.closest(".manuscript-editor-window")) return "editor";
      if (a.closest(".business-operation-toast-host, .manuscript-workspace-toast")) return "toast";
      return "other:" + a.tagName.toLowerCase() + "." + [...a.classList].join(".");`));
  }
  return places;
}

test("manuscript editor: the window holds the page and its questions hold the window; a refused save keeps its reason in the reload and the closing questions (1024 × 700, both languages)", async () => {
  const ownWindow = newWindowOf("Marlune");
  app = await startWithRoot();
  try {
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    const folder = join(app.dataHome, "keys");
    mkdirSync(folder);
    const path = join(folder, "键盘记录.md");
    writeFileSync(path, "第一行\n");
    await createProject("键盘课题");
    const experimentId = await createExperiment(app, "键盘实验");
    await bindExperimentManuscript(app, experimentId, path, "file-ref-keys");
    await showExperiment(app, "键盘实验", "键盘记录.md");
    const OPEN = sel("experiment-manuscript-open");
    for (const [language, stale, reload] of [
      ["zh-CN", "文稿已在磁盘上发生变化；当前草稿已保留，未覆盖外部修改。", "重新加载"],
      ["en-US", "The manuscript changed on disk; your draft was kept and the outside change was not overwritten.", "Reload"],
    ]) {
      await fill(sel("sidebar-language-select"), language);
      // Opened from the keyboard: Enter on the page's button.
      await app.waitFor(`return document.querySelector(${q(OPEN)})?.disabled === false;`);
      await app.executeScript(`document.querySelector(${q(OPEN)}).focus(); return true;`);
      await press(ENTER);
      await app.waitFor(`return !!document.querySelector(${q(REGION)})?.isContentEditable;`, { timeoutMs: 30000 });
      const held = await app.executeScript(`
        const w = document.querySelector(".manuscript-editor-window"), root = document.getElementById("root");
        return [root.contains(w), root.hasAttribute("inert"), root.getAttribute("aria-hidden"), document.activeElement === w];`);
      assertEqual(held, [false, true, "true", true], `the editor is drawn outside the inert page with the focus (${language})`);
      // Tab goes round the window and never onto the hidden page; Enter there opens nothing behind it.
      const places = await tabAround(40);
      assert(!places.some((place) => place.startsWith("root") || place.startsWith("other")) && places.filter((place) => place === "editor").length >= 10,
        `Tab stays in the editor (${language}): ${places.join(", ")}`);
      await app.screenshot(`manuscript-editor-held-${language}`);

      // A save refused because the file changed outside; the reload question's save keeps that reason.
      await typeAtRegionEnd(app, REGION, "K");
      writeFileSync(`${path}.tmp`, `外部 ${language}\n`);
      renameSync(`${path}.tmp`, path);
      await clickButton(".manuscript-editor-toolbar", language === "zh-CN" ? "保存文稿" : "Save manuscript");
      await waitText(".manuscript-editor-message", stale);
      await clickButton(".manuscript-editor-footer", reload);
      await click(".markdown-editor-confirm-save");
      await app.waitFor(`return document.querySelector(".markdown-editor-confirm-dialog [role=alert]")?.textContent === ${q(stale)};`);
      assertEqual(await app.executeScript(`return document.querySelector(".manuscript-editor-message")?.textContent;`), stale, `the window keeps the reason (${language})`);
      // The question holds the focus above the window, which waits inert beneath it.
      const inQuestion = await tabAround(8);
      assert(inQuestion.every((place) => ["question", "toast", "body"].includes(place)), `Tab stays in the question (${language}): ${inQuestion.join(", ")}`);
      assert(await app.executeScript(`return document.querySelector(".manuscript-editor-window").closest(".modal-layer").hasAttribute("inert");`), `the editor is inert under its question (${language})`);
      await app.screenshot(`manuscript-editor-reload-save-refused-${language}`);
      // So does the question of closing the program window, which then stays open.
      await click(".markdown-editor-confirm-cancel");
      const programWindow = ownWindow();
      await requestClose(programWindow);
      await click(".markdown-editor-confirm-save");
      await app.waitFor(`return document.querySelector(".markdown-editor-confirm-dialog [role=alert]")?.textContent === ${q(stale)};`);
      assert(windowExists(programWindow), `the program window stays open (${language})`);
      await app.screenshot(`manuscript-editor-close-save-refused-${language}`);
      await click(".markdown-editor-confirm-cancel");
      await clickButton(".manuscript-editor-footer", reload);
      await click(".markdown-editor-confirm-discard");
      await waitDraft(`(t) => t === ${q(`外部 ${language}\n`)}`);
      await click(".manuscript-editor-close");
      await waitEditorGone();
      const back = await app.executeScript(`const root = document.getElementById("root"); return [root.hasAttribute("inert"), document.activeElement === document.querySelector(${q(OPEN)})];`);
      assertEqual(back, [false, true], `the page is live again with the focus back on its button (${language})`);
    }
    assertEqual(readFileSync(path, "utf8"), "外部 en-US\n", "the outside change is kept");
  } finally {
    await app.stop();
  }
});

test("manuscript editor: a 1 MiB manuscript opens, one byte more is refused, an archived outline is listed beside the preview", async () => {
  app = await startWithRoot();
  try {
    const folder = join(app.dataHome, "notes");
    mkdirSync(folder);
    const limit = join(folder, "limit.md");
    const over = join(folder, "over.md");
    writeFileSync(limit, BOM + "a".repeat(1048576 - 3));
    writeFileSync(over, BOM + "a".repeat(1048576 - 2));
    await createProject("容量课题");
    const first = await createExperiment(app, "一兆实验");
    await bindExperimentManuscript(app, first, limit, "file-ref-limit");
    await showExperiment(app, "一兆实验", "limit.md");
    await openEditor();
    await waitDraft(`(t) => t.length === ${1048576 - 3}`).catch(async (error) => {
      await app.screenshot("manuscript-editor-1mib");
      throw new Error(`the whole 1 MiB draft: ${(await draftText())?.length} characters (${error.message})`);
    });
    await click(".manuscript-editor-close");
    await waitEditorGone();

    const second = await createExperiment(app, "超限实验");
    await bindExperimentManuscript(app, second, over, "file-ref-over");
    await showExperiment(app, "超限实验", "over.md");
    await clickOpen();
    await waitText(sel("experiment-manuscript-result"), "实验文稿无法打开。");
    assert(!(await editorOpen()), "nothing opens");

    // A manuscript holding the outline archive a switch left: the preview lists its fields apart.
    const archived = join(folder, "archived.md");
    writeFileSync(archived, "# 归档前正文\n\n<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->\n## 结构化纲要\n\n### 方法摘要\n\n旧方法\n<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->\n");
    const third = await createExperiment(app, "归档实验");
    await bindExperimentManuscript(app, third, archived, "file-ref-archived");
    await showExperiment(app, "归档实验", "archived.md");
    await openEditor();
    await clickButton(".manuscript-editor-toolbar", "预览");
    await app.waitFor(`return !!document.querySelector(".manuscript-editor-archive");`);
    const shown = await app.executeScript(`
      const archive = document.querySelector(".manuscript-editor-archive");
      return { body: document.querySelector(".manuscript-editor-preview").textContent.trim(), hint: archive.querySelector("[role=note]").textContent,
        fields: [...archive.querySelectorAll(".structured-summary-section")].map((s) => s.querySelector("h3").textContent + "=" + s.querySelector("li").textContent) };`);
    assertEqual(shown.body, "归档前正文", "the body without the archive");
    assertEqual(shown.hint, "此区域作为文稿切换的可读区域，请勿修改格式。", "the archive's hint");
    assertEqual(shown.fields, ["实验目的与问题=未填写", "条件摘要=未填写", "方法摘要=旧方法", "结果摘要=未填写", "结论与下一步=未填写", "其他=未填写"], "the archived fields");
    await app.screenshot("manuscript-editor-archive-preview");
  } finally {
    await app.stop();
  }
});
