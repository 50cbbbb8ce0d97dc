// "切换文稿" in the real window: an experiment's switch shows what the target imports and what is
// missing, then the editor holds the target and the old file keeps its text with an archive block;
// a switch whose process ended after begin is listed on the next start and "继续恢复" completes it.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, freshDataHome } from "../lib/app.mjs";
import { bindExperimentManuscript, createExperiment, showExperiment } from "../lib/manuscripts.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, withoutDemoArgs } from "../lib/pages.mjs";

let app;
const { click, createProject } = pageDriver(() => app);
const BEGIN = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_BEGIN_V1 -->";
const END = "<!-- VORLIX:STRUCTURED_OUTLINE_ARCHIVE_END_V1 -->";

const regionOf = (kind) => `.manuscript-editor-window--${kind} .manuscript-editor-region`;
const clickFooter = (kind, text) => app.waitFor(`
  const button = [...document.querySelectorAll(".manuscript-editor-window--${kind} .manuscript-editor-footer button")].find((b) => b.textContent.trim() === ${q(text)} && !b.disabled);
  if (!button) return false;
  button.click();
  return true;`, { timeoutMs: 30000 });
const clickButton = (scope, text) => app.waitFor(`
  const button = [...document.querySelectorAll(${q(`${scope} button`)})].find((b) => b.textContent.trim() === ${q(text)} && !b.disabled);
  if (!button) return false;
  button.click();
  return true;`, { timeoutMs: 30000 });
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
  await world.start(() => [target]);
  try {
    await createProject("切换课题");
    const experimentId = await createExperiment(app, "切换实验");
    await bindExperimentManuscript(app, experimentId, current, "file-ref-old-current");
    await showExperiment(app, "切换实验", "旧当前稿.md");
    await click(sel("experiment-manuscript-open"));
    await app.waitFor(`return !!document.querySelector(${q(regionOf("current"))});`, { timeoutMs: 30000 });

    // The target is picked, registered after the question, and the confirmation lists the fields.
    await app.executeScript(`window.confirm = () => true; return true;`);
    await clickFooter("current", "切换文稿");
    const shown = await app.waitFor(`const m = document.querySelector(${q(sel("manuscript-switch-result"))}); return (document.querySelector(".manuscript-switch-dialog") && "dialog") || (m && m.textContent + " " + m.dataset.code);`, { timeoutMs: 30000 });
    assertEqual(shown, "dialog", "the confirmation is shown");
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
    await click(sel("formal-switch-continue"));
    await app.waitFor(`return document.querySelector(${q(sel("manuscript-switch-result"))})?.textContent.includes("正式切换恢复已完成");`, { timeoutMs: 60000 });
    await app.waitFor(`return !document.querySelector(${q(sel("formal-switch-recovery"))});`);
    const listed = await app.invoke("reference_owner_formal_switch_bridge", { request: { action: "listRecoveries", ownerType: "experiment", ownerId: experimentId, manuscriptChannel: "primary" } });
    assertEqual(listed.ok?.items?.length, 0, "nothing left to recover");
    assertEqual(readFileSync(current, "utf8"), `# 中断前\n\n${BEGIN}\n## 结构化纲要\n${END}\n`, "the old current holds its archive");
  } finally {
    await app.stop();
  }
});
