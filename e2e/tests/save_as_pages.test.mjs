// "另存为" in the real window: the editor's text goes to a new file the user picks, the copy is
// registered for the same owner and opens in the independent editor; the source file and the
// owner's current manuscript stay as they were; an existing file is refused untouched. Once in
// each language, with screenshots of the editors and the result.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, freshDataHome } from "../lib/app.mjs";
import { bindExperimentManuscript, createExperiment, showExperiment } from "../lib/manuscripts.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, withoutDemoArgs } from "../lib/pages.mjs";

let app;
const { click, waitText, createProject } = pageDriver(() => app);

const regionOf = (kind) => `.manuscript-editor-window--${kind} .manuscript-editor-region`;
const clickFooter = (kind, text) => app.waitFor(`
  const button = [...document.querySelectorAll(".manuscript-editor-window--${kind} .manuscript-editor-footer button")].find((b) => b.textContent.trim() === ${q(text)} && !b.disabled);
  if (!button) return false;
  button.click();
  return true;`, { timeoutMs: 30000 });
const typeAtEnd = async (kind, text) => {
  await app.waitFor(`return !!document.querySelector(${q(regionOf(kind))})?.isContentEditable;`, { timeoutMs: 30000 });
  await app.executeScript(`
    const region = document.querySelector(${q(regionOf(kind))});
    region.focus();
    const range = document.createRange(); range.selectNodeContents(region); range.collapse(false);
    getSelection().removeAllRanges(); getSelection().addRange(range); return true;`);
  await app.sendKeys(await app.findElement(regionOf(kind)), text);
  await app.waitFor(`return document.querySelector(${q(regionOf(kind))}).textContent.endsWith(${q(text)});`);
};
const refsOf = (ownerId) => app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "file_refs" }).then((rows) => rows.filter((r) => r.owner_id === ${q(ownerId)} && !r.deleted_at).map((r) => r.path));`);
const currentRefOf = async (ownerId) => (await app.invoke("db_read_manuscript_binding_identity", { ownerType: "experiment", ownerId, manuscriptChannel: "primary" })).ok?.binding?.currentFileRefId;
const waitFile = async (path, text) => {
  for (let i = 0; i < 150 && !(existsSync(path) && readFileSync(path, "utf8") === text); i++) await new Promise((r) => setTimeout(r, 100));
  assertEqual(existsSync(path) ? readFileSync(path, "utf8") : "(missing)", text, `${path} holds the editor's text`);
};

test("save as: an experiment's current editor writes a new file, registers it and opens it in the independent editor, in both languages", async () => {
  const dataHome = freshDataHome();
  const workspace = join(dataHome, "workspace");
  const notes = join(dataHome, "notes");
  mkdirSync(workspace);
  mkdirSync(notes);
  const current = join(notes, "记录.md");
  const copy = join(notes, "记录-副本.md");
  const taken = join(notes, "已有.md");
  const copyEn = join(notes, "copy-en.md");
  writeFileSync(current, "# 记录\n");
  writeFileSync(taken, "keep\n");
  // The dialog answers: the root at first launch, then the picks of "另存为" in order.
  app = await startApp({ dataHome, dialogResponses: [workspace, copy, taken, copyEn], args: withoutDemoArgs() });
  try {
    const page = pageDriver(() => app);
    await page.click(sel("first-launch-select"));
    const next = await app.waitFor(`return (document.querySelector(${q(sel("first-launch-continue"))}) && "continue") || (document.querySelector(".sidebar") && "shell");`, { timeoutMs: 180000 });
    if (next === "continue") await page.click(sel("first-launch-continue"));
    await app.waitFor(`return !!document.querySelector(".sidebar");`);
    await createProject("另存课题");
    const experimentId = await createExperiment(app, "另存实验");
    await bindExperimentManuscript(app, experimentId, current, "file-ref-current");
    await showExperiment(app, "另存实验", "记录.md");
    await click(sel("experiment-manuscript-open"));
    await app.waitFor(`return !!document.querySelector(${q(regionOf("current"))});`, { timeoutMs: 30000 });

    // The unsaved text goes to the copy; the source on disk and the current manuscript stay.
    await typeAtEnd("current", "草稿");
    await clickFooter("current", "另存为");
    await waitText(sel("experiment-manuscript-save-as-result"), "文稿副本已创建，并在独立编辑器中打开。").catch(async (e) => {
      console.log("DIAG", await app.executeScript(`return [document.querySelector('[data-testid="experiment-manuscript-save-as-result"]')?.textContent, [...document.querySelectorAll(".manuscript-editor-window--current .manuscript-editor-footer button")].map((b) => b.textContent + (b.disabled ? "(off)" : "")).join("|"), document.body.innerText.slice(0, 600)];`));
      await app.screenshot("save-as-diag");
      throw e;
    });
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))})?.textContent === "# 记录\\n草稿";`, { timeoutMs: 30000 });
    await waitFile(copy, "# 记录\n草稿");
    assertEqual(readFileSync(current, "utf8"), "# 记录\n", "the source file is untouched");
    assertEqual(await currentRefOf(experimentId), "file-ref-current", "the current manuscript is unchanged");
    assert((await refsOf(experimentId)).includes(copy), "the copy is registered for the experiment");
    assert((await app.executeScript(`return document.querySelector(${q(regionOf("current"))}).textContent;`)).endsWith("草稿"), "the current editor keeps its draft");
    await app.screenshot("save-as-experiment-zh-CN");

    // An existing file is refused and left as it was.
    await clickFooter("current", "另存为");
    await waitText(sel("experiment-manuscript-save-as-result"), "目标文件已存在，请选择新的文件名或路径。");
    assertEqual(readFileSync(taken, "utf8"), "keep\n", "the existing file is untouched");
    const ops = await app.invoke("list_reconcilable_save_as_operations", { limit: 50 });
    assertEqual(ops.ok.length, 0, "nothing left to recover");

    // In English, from the independent editor (the copy): its text goes to another new file.
    await app.executeScript(`
      const select = document.querySelector(${q(sel("sidebar-language-select"))});
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "en-US");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;`);
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
    await typeAtEnd("independent", "EN");
    await clickFooter("independent", "Save as");
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))})?.textContent === "# 记录\\n草稿EN";`, { timeoutMs: 30000 });
    await waitText(sel("experiment-manuscript-save-as-result"), "The copy was created and opened in the independent editor.").catch(async (e) => {
      console.log("DIAG", await app.executeScript(`return [document.querySelector('[data-testid="experiment-manuscript-save-as-result"]')?.textContent, [...document.querySelectorAll(".manuscript-editor-window--independent .manuscript-editor-footer button")].map((b) => b.textContent + (b.disabled ? "(off)" : "")).join("|")];`));
      await app.screenshot("save-as-diag-en");
      throw e;
    });
    await waitFile(copyEn, "# 记录\n草稿EN");
    assertEqual(readFileSync(copy, "utf8"), "# 记录\n草稿", "the first copy, its source, is untouched");
    await app.screenshot("save-as-experiment-en-US");
  } finally {
    await app.stop();
  }
});
