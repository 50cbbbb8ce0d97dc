// "另存为" in the real window: the editor's text goes to a new file the user picks, the copy is
// registered for the same owner and opens in the independent editor; the source file and the
// owner's current manuscript stay as they were; an existing file is refused untouched. Once in
// each language, with screenshots of the editors and the result.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { bindExperimentManuscript, clickEditorFooter, createExperiment, editorRegion, fileTextAfter, showExperiment, typeAtEditorEnd } from "../lib/manuscripts.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot, withoutDemoArgs } from "../lib/pages.mjs";
import { outputsDriver } from "../lib/outputs.mjs";

let app;
const { click, clickButton, waitText, createProject, screenshot } = pageDriver(() => app);

const regionOf = editorRegion;
const clickFooter = (kind, text) => clickEditorFooter(app, kind, text);
const typeAtEnd = (kind, text) => typeAtEditorEnd(app, kind, text);
const refsOf = (ownerId) => app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "file_refs" }).then((rows) => rows.filter((r) => r.owner_id === ${q(ownerId)} && !r.deleted_at).map((r) => r.path));`);
const currentRefOf = async (ownerId) => (await app.invoke("db_read_manuscript_binding_identity", { ownerType: "experiment", ownerId, manuscriptChannel: "primary" })).ok?.binding?.currentFileRefId;
const fileEndingWith = async (path, tail) => {
  for (let i = 0; i < 150 && !readFileSync(path, "utf8").endsWith(tail); i++) await new Promise((r) => setTimeout(r, 100));
  return readFileSync(path, "utf8");
};
const waitFile = async (path, text) => assertEqual(await fileTextAfter(path, text), text, `${path} holds the editor's text`);

/** Whether the `kind` editor's footer button labelled `text` is disabled (undefined when there is none). */
const footerDisabled = (kind, text) => app.executeScript(`
  const button = [...document.querySelectorAll(".manuscript-editor-window--${kind} .manuscript-editor-footer button")].find((b) => b.textContent.trim() === ${q(text)});
  return button ? button.disabled : undefined;`);
const setLanguage = async (language) => {
  await app.executeScript(`
    const select = document.querySelector(${q(sel("sidebar-language-select"))});
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, ${q(language)});
    select.dispatchEvent(new Event("change", { bubbles: true }));
    return true;`);
  await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === ${q(language)};`);
};

// Where the workspace results are drawn in the editor in front: each in its band above the footer,
// none over another, over a footer or header control or the file name, and every footer button
// takes its own click. Answers the number of results and the faults found.
const resultsPlacement = () => app.executeScript(`
  const front = [...document.querySelectorAll(".manuscript-editor-layer")].find((layer) => !layer.hasAttribute("inert"))?.querySelector(".manuscript-editor-window");
  if (!front) return { count: 0, faults: ["no editor"] };
  const results = [...document.querySelectorAll(".manuscript-workspace-toast")];
  const box = (element) => element.getBoundingClientRect();
  const meet = (a, b) => a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
  const controls = [...front.querySelectorAll(".manuscript-editor-footer button, .manuscript-editor-file, .manuscript-editor-header button")];
  const faults = [];
  for (const result of results) {
    if (!front.querySelector(".manuscript-editor-results")?.contains(result)) faults.push("outside the band: " + result.textContent);
    for (const control of controls) if (meet(box(result), box(control))) faults.push(result.textContent + " covers " + control.textContent);
  }
  results.forEach((a, i) => results.slice(i + 1).forEach((b) => { if (meet(box(a), box(b))) faults.push("two results on one spot"); }));
  for (const button of front.querySelectorAll(".manuscript-editor-footer button")) {
    const b = box(button);
    if (!button.contains(document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2))) faults.push(button.textContent + " does not take its click");
  }
  // The footer keeps the window's last row, its full height, with or without results above it.
  const footer = box(front.querySelector(".manuscript-editor-footer"));
  if (Math.abs(footer.bottom - box(front).bottom) > 1 || footer.height < 70) faults.push("footer moved: " + footer.top + "–" + footer.bottom);
  return { count: results.length, faults };`);
const assertResultsClear = async (what) => {
  const placed = await resultsPlacement();
  assert(placed.count > 0 && placed.faults.length === 0, `${what}: ${JSON.stringify(placed)}`);
};

/** An experiment in a new project whose current manuscript `notes/<file>` holds `text`, open in the editor; answers its id and path. */
async function openExperimentEditor(project, title, file, text, fileRefId) {
  const notes = join(app.dataHome, "notes");
  mkdirSync(notes);
  const current = join(notes, file);
  writeFileSync(current, text);
  await createProject(project);
  const experimentId = await createExperiment(app, title);
  await bindExperimentManuscript(app, experimentId, current, fileRefId);
  await showExperiment(app, title, file);
  await click(sel("experiment-manuscript-open"));
  await app.waitFor(`return !!document.querySelector(${q(regionOf("current"))});`, { timeoutMs: 30000 });
  return { experimentId, current };
}

test("save as: an experiment's current editor writes a new file, registers it and opens it in the independent editor, in both languages", async () => {
  // The dialog answers after the root's: the picks of "另存为" in order.
  const picks = (dataHome) => ["记录-副本.md", "已有.md", "copy-en.md"].map((name) => join(dataHome, "notes", name));
  app = await startWithRoot({ laterAnswers: picks });
  try {
    const [copy, taken, copyEn] = picks(app.dataHome);
    // Test-only: the recovery sweep's listing waits, then fails once; "另存为" waits for the sweep, and
    // after the failed listing it and "切换文稿" stay off until "重试" reads the list.
    await app.executeScript(`
      window.__failListings = [];
      window.__marluneBridgeGate = (cmd) => (cmd === "list_reconcilable_save_as_operations" ? new Promise((_r, fail) => window.__failListings.push(fail)) : undefined);
      return true;`);
    const { experimentId, current } = await openExperimentEditor("另存课题", "另存实验", "记录.md", "# 记录\n", "file-ref-current");
    assertEqual(await footerDisabled("current", "另存为"), true, "save-as waits while the sweep runs");
    await app.screenshot("save-as-sweep-running-zh-CN");
    await app.waitFor(`return window.__failListings.length > 0;`, { timeoutMs: 30000 });
    // A sweep of the owner asked for meanwhile runs after the held one: it fails too, until the notice shows.
    await app.executeScript(`
      window.__marluneBridgeGate = (cmd) => (cmd === "list_reconcilable_save_as_operations" ? Promise.reject("down") : undefined);
      for (const fail of window.__failListings) fail("down");
      return true;`);
    await waitText(sel("save-as-unlisted"), "另存为恢复状态读取失败；新的另存为与正式切换将保持阻断。");
    await app.executeScript(`window.__marluneBridgeGate = undefined; return true;`);
    assertEqual([await footerDisabled("current", "另存为"), await footerDisabled("current", "切换文稿")], [true, true], "save-as and switch held after the failed listing");
    await app.screenshot("save-as-listing-failed-zh-CN");
    await setLanguage("en-US");
    await waitText(sel("save-as-unlisted"), "The save-as recovery state could not be read; new save-as and switches stay blocked.");
    assertEqual([await footerDisabled("current", "Save as"), await footerDisabled("current", "Switch manuscript")], [true, true], "held in English too");
    await app.screenshot("save-as-listing-failed-en-US");
    await click(sel("save-as-unlisted-retry"));
    await app.waitFor(`return !document.querySelector(${q(sel("save-as-unlisted"))});`, { timeoutMs: 30000 });
    assertEqual([await footerDisabled("current", "Save as"), await footerDisabled("current", "Switch manuscript")], [false, false], "a listing that succeeds lifts the hold");
    await setLanguage("zh-CN");
    writeFileSync(taken, "keep\n");

    // The unsaved text goes to the copy; the source on disk and the current manuscript stay.
    await typeAtEnd("current", "草稿");
    await clickFooter("current", "另存为");
    await waitText(sel("experiment-manuscript-save-as-result"), "文稿副本已创建，并在独立编辑器中打开。");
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
    await setLanguage("en-US");
    await typeAtEnd("independent", "EN");
    await clickFooter("independent", "Save as");
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))})?.textContent === "# 记录\\n草稿EN";`, { timeoutMs: 30000 });
    await waitText(sel("experiment-manuscript-save-as-result"), "The copy was created and opened in the independent editor.");
    await waitFile(copyEn, "# 记录\n草稿EN");
    assertEqual(readFileSync(copy, "utf8"), "# 记录\n草稿", "the first copy, its source, is untouched");
    await app.screenshot("save-as-experiment-en-US");
  } finally {
    await app.stop();
  }
});

test("save as: a copy in the experiment's own folder is managed: saved without the outside-file question, and a switch to it or to an older copy stored as external reuses its one reference, in both languages", async () => {
  app = await startWithRoot();
  try {
    await createProject("托管副本课题");
    const experimentId = await createExperiment(app, "托管副本实验");
    const liveRefs = async () => (await app.invoke("db_list_records", { tableName: "file_refs" })).ok.filter((r) => r.owner_id === experimentId && r.file_role === "manuscript" && !r.deleted_at);
    const folder = dirname((await liveRefs())[0].path);
    // A copy an older version saved into the folder: its reference stored as external.
    const legacy = join(folder, "legacy-copy.md");
    writeFileSync(legacy, readFileSync((await liveRefs())[0].path, "utf8"));
    const at = new Date().toISOString();
    const saved = await app.invoke("db_save_record", { tableName: "file_refs", record: {
      id: "legacy-copy", owner_type: "experiment", owner_id: experimentId, manuscript_channel: "primary", resource_kind: "file", file_role: "manuscript",
      location_mode: "external", file_type: "markdown", path: legacy, path_identity_key: legacy, title: legacy, source: "system", created_at: at, updated_at: at,
    } });
    assert(!saved.err, `legacy reference: ${JSON.stringify(saved.err)}`);
    // The folder is known only now: the dialog's answers come with a restart.
    const [copy, copyEn] = [join(folder, "experiment-v2.md"), join(folder, "experiment-en.md")];
    app = await app.restart({ dialogResponses: [copy, copy, copyEn, legacy], args: withoutDemoArgs() });
    await app.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 60000 });
    const { width, height } = await app.session.command("GET", "/window/rect");
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await showExperiment(app, "托管副本实验", "experiment.md");
    await click(sel("experiment-manuscript-open"));
    await app.waitFor(`return !!document.querySelector(${q(regionOf("current"))});`, { timeoutMs: 30000 });
    const refsAt = async (path) => (await liveRefs()).filter((r) => r.path === path).map((r) => r.location_mode);
    const noQuestion = async (what) => assert(!(await app.executeScript(`return document.body.textContent.includes("确认保存外部文稿") || document.body.textContent.includes("Save the external manuscript?");`)), `no outside-file question (${what})`);

    // The copy is the experiment's own manuscript: its first save writes at once.
    await clickFooter("current", "另存为");
    await waitText(sel("experiment-manuscript-save-as-result"), "文稿副本已创建，并在独立编辑器中打开。");
    await assertResultsClear("the save-as result (zh-CN)");
    assertEqual(await refsAt(copy), ["managed"], "the copy in the folder is registered as managed");
    await typeAtEnd("independent", "副本续写");
    await clickFooter("independent", "保存文稿");
    assert((await fileEndingWith(copy, "副本续写")).endsWith("副本续写"), "the copy is saved");
    await noQuestion("zh-CN");
    await screenshot("save-as-managed-copy-saved-zh-CN");

    // "切换文稿" to the copy: its one reference becomes current.
    await clickFooter("current", "切换文稿");
    await app.waitFor(`return !!document.querySelector(".manuscript-switch-dialog");`, { timeoutMs: 60000 });
    await clickButton(".manuscript-switch-dialog", "设为当前稿");
    await waitText(sel("manuscript-switch-result"), "当前实验文稿已切换；默认稿保持不变。");
    await assertResultsClear("the switch's result (zh-CN)");
    await screenshot("save-as-switch-result-zh-CN");
    assertEqual(await refsAt(copy), ["managed"], "one reference of the copy after the switch");
    // A success leaves by itself after five seconds.
    await app.waitFor(`return !document.querySelector(${q(sel("manuscript-switch-result"))});`, { timeoutMs: 9000 });
    const settled = await resultsPlacement();
    assert(settled.faults.length === 0, `no result left: ${JSON.stringify(settled)}`);

    // In English: another copy from the current editor, then a switch to the older copy stored as external.
    await app.executeScript(`
      const select = document.querySelector(${q(sel("sidebar-language-select"))});
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "en-US");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;`);
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
    await clickFooter("current", "Save as");
    // The earlier result reads the same in English: the copy's reference is what tells this one ended.
    for (let i = 0; i < 300 && (await refsAt(copyEn)).length === 0; i++) await new Promise((r) => setTimeout(r, 100));
    await waitText(sel("experiment-manuscript-save-as-result"), "The copy was created and opened in the independent editor.");
    await app.waitFor(`return (document.querySelector(${q(regionOf("independent"))})?.textContent ?? "") !== "" && !!document.querySelector(".manuscript-editor-window--independent");`, { timeoutMs: 30000 });
    assertEqual(await refsAt(copyEn), ["managed"], "the English copy is managed too");
    await typeAtEnd("independent", "EN");
    await clickFooter("independent", "Save manuscript");
    assert((await fileEndingWith(copyEn, "EN")).endsWith("EN"), "the English copy is saved");
    await noQuestion("en-US");
    await screenshot("save-as-managed-copy-saved-en-US");
    await clickFooter("current", "Switch manuscript");
    await app.waitFor(`return !!document.querySelector(".manuscript-switch-dialog");`, { timeoutMs: 60000 });
    await clickButton(".manuscript-switch-dialog", "Make current");
    await waitText(sel("manuscript-switch-result"), "The experiment's current manuscript was switched; the default manuscript is unchanged.");
    await assertResultsClear("the switch's result (en-US)");
    assertEqual(await refsAt(legacy), ["external"], "the older copy keeps its one reference");
    const binding = (await app.invoke("db_read_manuscript_binding_identity", { ownerType: "experiment", ownerId: experimentId, manuscriptChannel: "primary" })).ok.binding;
    assertEqual(binding.currentFileRefId, "legacy-copy", "the older copy's reference is current");
    await screenshot("save-as-legacy-copy-switched-en-US");
    // Closed, the editor leaves no result over the page: what is still shown waits in the entry's own line.
    const windows = () => app.executeScript(`return document.querySelectorAll(".manuscript-editor-window").length;`);
    for (let open = await windows(); open > 0; open = await windows()) {
      await click(".manuscript-editor-layer:not([inert]) .manuscript-editor-close");
      await app.waitFor(`return document.querySelectorAll(".manuscript-editor-window").length < ${open};`, { timeoutMs: 30000 });
    }
    assertEqual(await app.executeScript(`return [...document.querySelectorAll(".manuscript-workspace-toast")]
      .filter((result) => !result.closest("#root .manuscript-workspace-results") || getComputedStyle(result).position !== "static").length;`), 0, "no result over the page once the editor closed");
    await screenshot("save-as-editor-closed-en-US");
    await app.session.command("POST", "/window/rect", { width, height });
  } finally {
    await app.stop();
  }
});

test("save as: the editor is locked while a slowed save-as runs; typing then changes nothing and the copy holds the frozen text, in both languages", async () => {
  const picks = (dataHome) => ["锁定-副本.md", "locked-en.md"].map((name) => join(dataHome, "notes", name));
  app = await startWithRoot({ laterAnswers: picks });
  try {
    const { current } = await openExperimentEditor("锁定课题", "锁定实验", "锁定.md", "# 锁定\n", "file-ref-locked");
    // Test-only: the registration step of the road waits until the test has looked at the locked
    // editor, so the lock is seen however slow the machine is.
    await app.executeScript(`
      window.__marluneBridgeGate = (cmd) => (cmd === "atomic_commit_save_as_d2" ? new Promise((r) => (window.__releaseRegistration = r)) : undefined);
      return true;`);
    // kind: the editor saved as; after it the copy is in the independent editor.
    const lockedRound = async (kind, draft, label, running, copy, expected, shot) => {
      const region = regionOf(kind);
      const windowOf = `.manuscript-editor-window--${kind}`;
      await typeAtEnd(kind, draft);
      await clickFooter(kind, label);
      await app.waitFor(`return document.querySelector(${q(`${windowOf} .manuscript-editor-footer`)})?.textContent.includes(${q(running)});`, { timeoutMs: 30000 });
      assertEqual(await app.executeScript(`return document.querySelector(${q(region)}).getAttribute("aria-readonly");`), "true", "the draft takes no input");
      // Real keys, an input and a paste sent to the held region change nothing.
      await app.sendKeys(await app.findElement(region), "LOST").then(
        () => undefined,
        (error) => assert(/not (interactable|focusable)/.test(String(error)), `typing is refused: ${error}`),
      );
      await app.executeScript(`
        const region = document.querySelector(${q(region)});
        region.dispatchEvent(new InputEvent("beforeinput", { inputType: "insertText", data: "LOST", cancelable: true, bubbles: true }));
        const paste = new ClipboardEvent("paste", { bubbles: true, cancelable: true, clipboardData: new DataTransfer() });
        paste.clipboardData.setData("text/plain", "LOST");
        region.dispatchEvent(paste);
        return true;`);
      await app.screenshot(shot);
      const text = await app.executeScript(`return document.querySelector(${q(region)}).textContent;`);
      assert(text.endsWith(draft) && !text.includes("LOST"), `typing during the save-as changed nothing (${text})`);
      await app.waitFor(`return typeof window.__releaseRegistration === "function";`, { timeoutMs: 30000 });
      await app.executeScript(`const release = window.__releaseRegistration; window.__releaseRegistration = undefined; release(); return true;`);
      await waitFile(copy, expected);
      await app.waitFor(`return document.querySelector(${q(regionOf("independent"))})?.textContent === ${q(expected)};`, { timeoutMs: 30000 });
      assertEqual(readFileSync(current, "utf8"), "# 锁定\n", "the source file is untouched");
    };
    const [copy, copyEn] = picks(app.dataHome);
    // From the current editor: the source keeps its session and draft, the copy opens beside it.
    await lockedRound("current", "草稿", "另存为", "正在另存为，编辑与其他操作暂不可用…", copy, "# 锁定\n草稿", "save-as-locked-zh-CN");
    assert((await app.executeScript(`return document.querySelector(${q(regionOf("current"))}).textContent;`)).endsWith("草稿"), "the current source keeps its draft");
    await app.executeScript(`
      const select = document.querySelector(${q(sel("sidebar-language-select"))});
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, "en-US");
      select.dispatchEvent(new Event("change", { bubbles: true }));
      return true;`);
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
    // From the independent editor (the first copy), unchanged since the freeze: released, the new copy takes its place.
    await lockedRound("independent", "EN", "Save as", "Save As is running; editing and other actions are paused…", copyEn, "# 锁定\n草稿EN", "save-as-locked-en-US");
    assertEqual(readFileSync(copy, "utf8"), "# 锁定\n草稿", "the first copy, its source, is untouched on disk");
  } finally {
    await app.stop();
  }
});

test("save as: a finding's manuscript is copied to a new file and opened in the independent editor; the Outputs page says so", async () => {
  const copyOf = (dataHome) => join(dataHome, "finding-copy.md");
  app = await startWithRoot({ laterAnswers: (dataHome) => [copyOf(dataHome)] });
  try {
    const { go } = pageDriver(() => app);
    const { createObject, selectCard } = outputsDriver(() => app);
    await createProject("另存成果课题");
    await go("outputs");
    await createObject("finding", "另存发现");
    const finding = (await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "findings" });`)).find((row) => row.title === "另存发现");
    const manuscript = (await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "file_refs" });`)).find((ref) => ref.owner_id === finding.id && ref.file_role === "manuscript");
    const before = readFileSync(manuscript.path, "utf8");
    await selectCard("finding", "另存发现");
    await click(`${sel("outputs-detail-finding")} ${sel("outputs-open-editor")}`);
    await typeAtEnd("current", "副本正文");
    await clickFooter("current", "另存为");
    await app.waitFor(`return (document.querySelector(${q(regionOf("independent"))})?.textContent ?? "").endsWith("副本正文");`, { timeoutMs: 30000 });
    await waitText(".write-feedback-panel", "副本已保存。");
    await waitFile(copyOf(app.dataHome), `${before}副本正文`);
    assertEqual(readFileSync(manuscript.path, "utf8"), before, "the finding's manuscript file is untouched");
    assert((await refsOf(finding.id)).includes(copyOf(app.dataHome)), "the copy is registered for the finding");
    await app.screenshot("save-as-finding-zh-CN");
  } finally {
    await app.stop();
  }
});
