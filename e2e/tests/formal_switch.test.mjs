// "切换文稿" in the real window: an experiment's, a literature channel's and a review's switch show the
// confirmation, then the editor holds the target and the old file keeps its text with an archive
// block; a switch whose process ended after begin is listed on the next start and "继续恢复" completes it.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, freshDataHome } from "../lib/app.mjs";
import { beginLeftBehind as beginLeft, bindExperimentManuscript, createLiterature, clickEditorFooter, createExperiment, editorRegion, showExperiment } from "../lib/manuscripts.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, withoutDemoArgs } from "../lib/pages.mjs";
import { answerQuestions } from "../lib/questions.mjs";

let app;
const { click, createProject, clickButton } = pageDriver(() => app);
const BEGIN = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->";
const END = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->";

const regionOf = editorRegion;
const beginLeftBehind = (input) => beginLeft(app, input);
const clickFooter = (kind, text) => clickEditorFooter(app, kind, text);
const bindingOf = async (experimentId) =>
  (await app.invoke("db_read_manuscript_binding_identity", { ownerType: "experiment", ownerId: experimentId, manuscriptChannel: "primary" })).ok.binding;
const experimentRow = async (experimentId) =>
  (await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "experiments" });`)).find((row) => row.id === experimentId);

async function started() {
  const dataHome = freshDataHome();
  const workspace = join(dataHome, "workspace");
  const notes = join(dataHome, "notes");
  mkdirSync(workspace);
  mkdirSync(notes);
  return { dataHome, workspace, notes, start: async (answers) => {
    app = await startApp({ dataHome, dialogResponses: [workspace, ...answers(notes)], args: withoutDemoArgs() });
    const page = pageDriver(() => app);
    await page.click(sel("first-launch-select"));
    const next = await app.waitFor(`return (document.querySelector(${q(sel("first-launch-continue"))}) && "continue") || (document.querySelector(".sidebar") && "shell");`, { timeoutMs: 180000 });
    if (next === "continue") await page.click(sel("first-launch-continue"));
    await app.waitFor(`return !!document.querySelector(".sidebar");`);
  } };
}

test("formal switch: the experiment's target becomes current after the confirmation, the old file keeps its archive", async () => {
  const world = await started();
  const current = join(world.notes, "旧当前稿.md");
  const target = join(world.notes, "新目标稿.md");
  writeFileSync(current, "# 旧稿\n正文保留\n");
  const targetText = `# 新稿\n${BEGIN}\n## 结构化纲要\n\n### 方法摘要\n\n新方法\n${END}\n`;
  writeFileSync(target, targetText);
  await world.start(() => [target, target]);
  try {
    await createProject("切换课题");
    const experimentId = await createExperiment(app, "切换实验");
    await bindExperimentManuscript(app, experimentId, current, "file-ref-old-current");
    await showExperiment(app, "切换实验", "旧当前稿.md");
    await click(sel("experiment-manuscript-open"));
    await app.waitFor(`return !!document.querySelector(${q(regionOf("current"))});`, { timeoutMs: 30000 });

    // The picked file is not registered: the switch asks first; declined (here in English), nothing changes.
    const page = pageDriver(() => app);
    await page.fill(sel("sidebar-language-select"), "en-US");
    await clickFooter("current", "Switch manuscript");
    await app.waitFor(`return document.querySelector(".manuscript-switch-question h2")?.textContent === "Register the selected experiment manuscript";`, { timeoutMs: 30000 });
    await clickButton(".manuscript-switch-question", "Cancel");
    await app.waitFor(`return document.querySelector(${q(sel("manuscript-switch-result"))})?.textContent.includes("Registration of the selected manuscript was cancelled; the current and default manuscripts and the file are unchanged.");`, { timeoutMs: 30000 });
    await page.screenshot("formal-switch-registration-declined-en");
    const registeredTargets = (await app.invoke("db_list_records", { tableName: "file_refs" }).then((r) => r.ok ?? r)).filter((r) => r.path === target);
    assertEqual(registeredTargets.length, 0, "nothing registered after the decline");
    await page.fill(sel("sidebar-language-select"), "zh-CN");

    // Agreed this time: registered, then the confirmation lists the fields.
    await clickFooter("current", "切换文稿");
    await app.waitFor(`return document.querySelector(".manuscript-switch-question h2")?.textContent === "登记所选实验文稿";`, { timeoutMs: 30000 });
    const question = await app.executeScript(`return document.querySelector(".manuscript-switch-question").textContent;`);
    assert(question.includes("是否登记其原始位置并打开？"), `registration question: ${question}`);
    await clickButton(".manuscript-switch-question", "登记并继续");
    const shown = await app.waitFor(`const m = document.querySelector(${q(sel("manuscript-switch-result"))}); return (document.querySelector(".manuscript-switch-dialog") && "dialog") || (m && m.textContent + " " + m.dataset.code);`, { timeoutMs: 30000 });
    assertEqual(shown, "dialog", "the confirmation is shown");
    // While the switch waits for its answer (and until it ended) the editor's other actions wait too.
    const held = await app.executeScript(`return [...document.querySelectorAll(".manuscript-editor-window--current .manuscript-editor-footer button")]
      .filter((b) => ["重新加载", "打开文稿", "另存为"].includes(b.textContent.trim())).map((b) => b.textContent.trim() + ":" + b.disabled).join(",");`);
    assertEqual(held, "打开文稿:true,重新加载:true,另存为:true", "reload, open and save as are held during the confirmation");
    const text = await app.executeScript(`return document.querySelector(".manuscript-switch-dialog").textContent;`);
    assert(text.includes("确认将“新目标稿.md”设为当前实验文稿。"), `confirmation: ${text}`);
    assert(text.includes("结构化纲要可导入字段（1）：方法摘要；缺失字段（5）：实验目的与问题、条件摘要、结果摘要、结论与下一步、其他。"), `fields: ${text}`);
    await clickButton(".manuscript-switch-dialog", "设为当前稿");
    await app.waitFor(`return document.querySelector(${q(sel("manuscript-switch-result"))})?.textContent.includes("当前实验文稿已切换；默认稿保持不变。");`, { timeoutMs: 60000 });

    // The editor holds the target, its marker lines cleaned; the old file has its header with one block.
    await app.waitFor(`return document.querySelector(${q(regionOf("current"))})?.textContent === "# 新稿\\n## 结构化纲要\\n\\n### 方法摘要\\n\\n新方法\\n";`, { timeoutMs: 30000 });
    assert(!(await app.executeScript(`return !!document.querySelector(".manuscript-editor-window--independent");`)), "the independent editor closed");
    const old = readFileSync(current, "utf8");
    assert(old.startsWith("## 实验上下文摘要\n\n- 课题：切换课题\n- 实验：切换实验\n"), `old current header: ${old}`);
    assert(old.endsWith("## 文稿正文\n\n# 旧稿\n正文保留\n"), `old current body kept: ${old}`);
    assertEqual(old.split("\n").filter((line) => line.startsWith("<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_")).length, 2, "one archive block");
    assertEqual(readFileSync(target, "utf8"), "# 新稿\n## 结构化纲要\n\n### 方法摘要\n\n新方法\n", "target cleaned once");
    const binding = await bindingOf(experimentId);
    assert(binding.currentFileRefId !== "file-ref-old-current", "the binding names the target");
    assertEqual((await experimentRow(experimentId)).method_summary ?? (await experimentRow(experimentId)).methodSummary, "新方法", "the imported field");
  } finally {
    await app.stop();
  }
});

test("formal switch: an operation left after begin is listed on the next start and 继续恢复 completes it", async () => {
  const world = await started();
  const current = join(world.notes, "中断前.md");
  const target = join(world.notes, "中断目标.md");
  writeFileSync(current, "# 中断前\n");
  writeFileSync(target, "# 中断目标\n");
  await world.start(() => []);
  try {
    await createProject("恢复课题");
    const experimentId = await createExperiment(app, "恢复实验");
    await bindExperimentManuscript(app, experimentId, current, "file-ref-before");
    const at = new Date().toISOString();
    const saved = await app.invoke("db_save_record", { tableName: "file_refs", record: {
      id: "file-ref-target", owner_type: "experiment", owner_id: experimentId, manuscript_channel: "primary", resource_kind: "file", file_role: "manuscript",
      location_mode: "external", file_type: "markdown", path: target, path_identity_key: target, title: "中断目标.md", source: "user", created_at: at, updated_at: at,
    } });
    assert(!saved.err, `target reference: ${JSON.stringify(saved.err)}`);
    const read = async (path) => (await app.invoke("read_explicit_manuscript_file", {
      filePath: path, expectedPathIdentity: path, expectedFileName: path.split("/").pop(), locationMode: "external", configuredRoot: null,
    })).ok;
    const [before, after] = [await read(current), await read(target)];
    const binding = await bindingOf(experimentId);
    const now = new Date();
    const runtime = (role, fileRefId) => ({ actualRuntimeHandle: `handle-${role}`, runtimeGeneration: 1, runtimeConsumerId: "e2e", logicalIdentity: `experiment:${experimentId}:primary:${role}:${fileRefId}`, fileRefId });
    // The switch is begun (and driven to its activation) by a process that then ends.
    const begun = await app.invoke("reference_owner_formal_switch_bridge", { request: { action: "begin", input: {
      ownerType: "experiment", ownerId: experimentId, manuscriptChannel: "primary", operationId: `experiment-formal-switch-${crypto.randomUUID()}`,
      occurredAt: now.toISOString(), occurredAtEpochMs: now.getTime(), oldCurrentFileRefId: "file-ref-before", defaultFileRefId: binding.defaultManuscriptFileRefId,
      targetFileRefId: "file-ref-target", oldCurrentPhysicalRevision: before.revision, targetPhysicalRevision: after.revision,
      expectedOldCurrentPostText: `# 中断前\n\n${BEGIN}\n## 结构化纲要\n${END}\n`,
      replacements: ["purposeAndQuestion", "conditionSummary", "methodSummary", "resultSummary", "conclusionAndNextSteps", "other"].map((stableKey) => ({ stableKey, value: null })),
      previewSnapshotIdentity: "e2e-preview", currentRuntime: runtime("current", "file-ref-before"), targetRuntime: runtime("independent", "file-ref-target"),
    } } });
    assertEqual(begun.ok?.status, "activationRequired", `begin: ${JSON.stringify(begun)}`);
    app = await app.restart();

    await showExperiment(app, "恢复实验", "中断目标.md");
    await app.waitFor(`return document.querySelector(${q(sel("formal-switch-recovery"))})?.textContent.includes("检测到尚未完成的文稿切换，需要先完成恢复处理。");`, { timeoutMs: 30000 });
    assert(!(await app.executeScript(`return !!document.querySelector(${q(sel("formal-switch-cancel"))});`)), "no safe cancel after the write");
    assert(!(await app.executeScript(`return !!document.querySelector(".manuscript-editor-window");`)), "no editor was opened");
    await click(sel("formal-switch-continue"));
    await app.waitFor(`return document.querySelector(${q(sel("manuscript-switch-result"))})?.textContent.includes("正式切换恢复已完成");`, { timeoutMs: 60000 });
    // The result shows in the page's flow beside the entry, its look loaded without the editor's.
    assertEqual(await app.executeScript(`const result = document.querySelector(${q(sel("manuscript-switch-result"))});
      return [getComputedStyle(result).position, getComputedStyle(result).display, !!result.closest("#root .manuscript-workspace-results")];`), ["static", "flex", true], "the result is styled and in the page");
    await app.screenshot("formal-switch-recovered-result-on-page");
    await app.waitFor(`return !document.querySelector(${q(sel("formal-switch-recovery"))});`);
    const listed = await app.invoke("reference_owner_formal_switch_bridge", { request: { action: "listRecoveries", ownerType: "experiment", ownerId: experimentId, manuscriptChannel: "primary" } });
    assertEqual(listed.ok?.items?.length, 0, "nothing left to recover");
    assertEqual(readFileSync(current, "utf8"), `# 中断前\n\n${BEGIN}\n## 结构化纲要\n${END}\n`, "the old current holds its archive");
  } finally {
    await app.stop();
  }
});

// After the restart: the owner's notice, no safe cancel once the old file was written, and
// "继续恢复" leaves nothing to recover.
async function continueListedRecovery({ ownerType, ownerId, channel, subtype }) {
  await app.waitFor(`return document.querySelector(${q(sel("formal-switch-recovery"))})?.textContent.includes("检测到尚未完成的文稿切换，需要先完成恢复处理。");`, { timeoutMs: 30000 });
  assert(!(await app.executeScript(`return !!document.querySelector(${q(sel("formal-switch-cancel"))});`)), "no safe cancel after the write");
  await click(sel("formal-switch-continue"));
  const result = await app.waitFor(`const m = document.querySelector(${q(sel("manuscript-switch-result"))}); return m && (m.textContent + " " + (m.dataset.code ?? ""));`, { timeoutMs: 60000 });
  assert(result.includes("切换恢复已完成"), `continue: ${result}`);
  await app.waitFor(`return !document.querySelector(${q(sel("formal-switch-recovery"))});`);
  const listed = await app.invoke("reference_owner_formal_switch_bridge", { request: { action: "listRecoveries", ownerType, ownerId, manuscriptChannel: channel, ...(subtype ? { ownerSubtype: subtype } : {}) } });
  assertEqual(listed.ok?.items?.length, 0, `nothing left to recover: ${JSON.stringify(listed)}`);
}

// The switch dialog after "切换文稿" picked and registered `fileName`; answers the dialog's text.
async function confirmSwitch(fileName, ownerLabel) {
  const shown = await app.waitFor(`const m = document.querySelector(${q(sel("manuscript-switch-result"))}); return (document.querySelector(".manuscript-switch-dialog") && "dialog") || (m && m.textContent + " " + m.dataset.code);`, { timeoutMs: 30000 });
  assertEqual(shown, "dialog", "the confirmation is shown");
  const text = await app.executeScript(`return document.querySelector(".manuscript-switch-dialog").textContent;`);
  assert(text.includes(`确认将“${fileName}”设为当前${ownerLabel}。`), `confirmation: ${text}`);
  await clickButton(".manuscript-switch-dialog", "设为当前稿");
  const result = await app.waitFor(`const m = document.querySelector(${q(sel("manuscript-switch-result"))}); return m && !document.querySelector(".manuscript-switch-dialog") && (m.textContent + " " + (m.dataset.code ?? ""));`, { timeoutMs: 60000 });
  assert(result.includes("文稿已切换"), `result: ${result}`);
  return text;
}

// The old current kept its text and ends with one archive block.
function assertArchived(path, oldText) {
  const now = readFileSync(path, "utf8");
  assert(now.startsWith(oldText), `old text kept in ${path}: ${now}`);
  assert(now.endsWith(`${END}\n`), `archive block at the end: ${now}`);
  assertEqual(now.split("\n").filter((line) => line.startsWith(BEGIN.replace(" -->", ""))).length, 1, `one archive block: ${JSON.stringify(now)}`);
}

const currentPathOf = async (ownerType, ownerId, channel) => {
  const binding = (await app.invoke("db_read_manuscript_binding_identity", { ownerType, ownerId, manuscriptChannel: channel })).ok.binding;
  const refs = await app.invoke("db_list_records", { tableName: "file_refs" });
  return (refs.ok ?? refs).find((r) => r.id === binding.currentFileRefId).path;
};

const LITERATURE_KEYS = ["summary", "research_problem", "application_object", "method_overview", "main_conclusion", "limitations", "other"];
const REVIEW_STAGE_KEYS = ["stage_summary", "key_progress", "completed_items", "major_problems", "cause_analysis", "next_plan", "other"];

test("formal switch: a literature channel switches after the confirmation, and an interrupted switch is continued on the next start", async () => {
  const world = await started();
  const target = join(world.notes, "新文献纲要.md");
  const later = join(world.notes, "中断文献稿.md");
  await world.start(() => [target]);
  try {
    await createProject("文献切换课题");
    const page = pageDriver(() => app);
    await createLiterature(app, "切换文献");
    const showLiterature = async () => {
      await page.go("projects");
      await page.go("literature");
      await page.openCard(sel("literature-card"), "切换文献");
      await page.waitText(sel("literature-detail-title"), "切换文献");
      await app.waitFor(`return document.querySelector(${q(sel("literature-open-editor-literature_outline"))})?.disabled === false;`, { timeoutMs: 30000 });
    };
    await showLiterature();
    await click(sel("literature-open-editor-literature_outline"));
    await app.waitFor(`return !!document.querySelector(${q(regionOf("current"))});`, { timeoutMs: 30000 });
    const literatureId = (await app.invoke("db_list_records", { tableName: "literatures" }).then((r) => r.ok ?? r)).find((row) => row.title === "切换文献").id;
    const oldPath = await currentPathOf("literature", literatureId, "literature_outline");
    const oldText = readFileSync(oldPath, "utf8");
    // The page opens only files that read as the channel's form: copies of the entry's own, with a body.
    const targetText = `${oldText}\n新目标正文\n`;
    writeFileSync(target, targetText);
    writeFileSync(later, `${oldText}\n中断目标正文\n`);

    // The file lies outside the entry's folder: after the question the switch goes to a managed copy of it.
    await answerQuestions(app, true);
    await clickFooter("current", "切换文稿");
    const copyName = (await app.waitFor(`return document.querySelector(".manuscript-switch-dialog")?.textContent.match(/确认将“([^”]+)”/)?.[1];`, { timeoutMs: 30000 }));
    assert(copyName.startsWith("literature-outline_imported_"), `the copy is the target: ${copyName}`);
    assert((await app.executeScript(`return window.__asked.join("|");`)).includes("该文稿位于工作目录之外。继续切换会创建内部托管副本，原文件不会被覆盖。是否继续？"), "asked before copying");
    await confirmSwitch(copyName, "文献纲要");
    const copyPath = await currentPathOf("literature", literatureId, "literature_outline");
    assertEqual(copyPath.split("/").pop(), copyName, "the binding names the managed copy");
    assertEqual(copyPath.slice(0, copyPath.lastIndexOf("/")), oldPath.slice(0, oldPath.lastIndexOf("/")), "the copy lies in the entry's folder");
    await app.waitFor(`return document.querySelector(${q(regionOf("current"))})?.textContent === ${q(readFileSync(copyPath, "utf8"))};`, { timeoutMs: 30000 });
    assertArchived(oldPath, oldText);
    assertEqual(readFileSync(target, "utf8"), targetText, "the target untouched");
    await click(".manuscript-editor-window--current .manuscript-editor-close");
    await app.waitFor(`return !document.querySelector(".manuscript-editor-window");`);

    const left = await beginLeftBehind({ ownerType: "literature", ownerId: literatureId, channel: "literature_outline", keys: LITERATURE_KEYS,
      targetPath: later, targetRefId: "file-ref-lit-later", operationPrefix: "literature-literature_outline-formal-switch" });
    app = await app.restart();
    await showLiterature();
    await continueListedRecovery({ ownerType: "literature", ownerId: literatureId, channel: "literature_outline" });
    assertEqual(readFileSync(left.oldPath, "utf8"), left.postText, "the old current holds its archive");
    assertEqual(await currentPathOf("literature", literatureId, "literature_outline"), later, "the interrupted target is current");
  } finally {
    await app.stop();
  }
});

test("formal switch: a review switches after the confirmation, and an interrupted switch is continued on the next start", async () => {
  const world = await started();
  const target = join(world.notes, "新复盘稿.md");
  const later = join(world.notes, "中断复盘稿.md");
  await world.start(() => [target]);
  try {
    const page = pageDriver(() => app);
    await createProject("复盘切换课题");
    await page.createRoute("切换路线");
    await page.go("reviews");
    await click(sel("reviews-new"));
    await page.fill(sel("review-title"), "切换复盘");
    await page.fill(sel("review-type"), "stage");
    await click(`${sel("review-picker-routes")} button`);
    await app.executeScript(`[...document.querySelectorAll(${q(`${sel("review-picker-routes")} input[type="checkbox"]`)})].at(-1).click(); return true;`);
    await page.fill(sel("review-outline-stage_summary"), "旧阶段总结");
    await click(sel("review-save"));
    await app.waitFor(`return !document.querySelector(${q(sel("review-editor"))});`, { timeoutMs: 45000 });
    const showReview = async () => {
      await page.go("projects");
      await page.go("reviews");
      await page.openCard(sel("reviews-list-item"), "切换复盘");
    };
    await showReview();
    const refs = await app.invoke("db_list_records", { tableName: "file_refs" });
    const reviewId = (refs.ok ?? refs).find((r) => r.owner_type === "review" && r.file_role === "manuscript").owner_id;
    await click(sel("reviews-open-editor"));
    await app.waitFor(`return !!document.querySelector(${q(regionOf("current"))});`, { timeoutMs: 30000 });
    const oldPath = await currentPathOf("review", reviewId, "primary");
    const oldText = readFileSync(oldPath, "utf8");
    const targetText = `${oldText}\n新复盘正文\n`;
    writeFileSync(target, targetText);
    writeFileSync(later, `${oldText}\n中断复盘正文\n`);

    // "切换文稿" picks and registers the file, then shows the confirmation.
    await clickFooter("current", "切换文稿");
    await confirmSwitch("新复盘稿.md", "复盘文稿");
    await app.waitFor(`return document.querySelector(${q(regionOf("current"))})?.textContent === ${q(targetText)};`, { timeoutMs: 30000 });
    assertEqual(await currentPathOf("review", reviewId, "primary"), target, "the binding names the target");
    assertArchived(oldPath, oldText);
    assertEqual(readFileSync(target, "utf8"), targetText, "the target untouched");
    await app.executeScript(`document.querySelectorAll(".manuscript-editor-window .manuscript-editor-close").forEach((b) => b.click()); return true;`);
    await app.waitFor(`return !document.querySelector(".manuscript-editor-window");`);

    const left = await beginLeftBehind({ ownerType: "review", ownerId: reviewId, channel: "primary", subtype: "stage", keys: REVIEW_STAGE_KEYS,
      targetPath: later, targetRefId: "file-ref-review-later", operationPrefix: "review-formal-switch" });
    app = await app.restart();
    await showReview();
    // The notice in English, then back to Chinese for the rest.
    await page.fill(sel("sidebar-language-select"), "en-US");
    await app.waitFor(`const n = document.querySelector(${q(sel("formal-switch-recovery"))});
      if (!n?.textContent.includes("An unfinished manuscript switch was found; complete its recovery first.") || !n.textContent.includes("Continue recovery")) return false;
      n.scrollIntoView(); return true;`, { timeoutMs: 30000 });
    await page.screenshot("formal-switch-review-recovery-en");
    await page.fill(sel("sidebar-language-select"), "zh-CN");
    await continueListedRecovery({ ownerType: "review", ownerId: reviewId, channel: "primary", subtype: "stage" });
    assertEqual(readFileSync(left.oldPath, "utf8"), left.postText, "the old current holds its archive");
    assertEqual(await currentPathOf("review", reviewId, "primary"), later, "the interrupted target is current");
  } finally {
    await app.stop();
  }
});
