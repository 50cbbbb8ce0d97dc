// The Experiments page in the real window: an experiment and a run created and edited, a percentage
// metric with a refused value, the key-result mark twice, a path record added and deleted with its
// preview while the file stays on disk, a metric and a run deleted (the toast says so) and restored
// from the recycle bin in Settings, a path record deleted for good, the operation log, and the page
// in English; at 1024 x 700.
import { existsSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, texts, waitText, waitGone, screenshot, go, createProject } = pageDriver(() => app);

const confirmDialog = async () => {
  await click(".operation-confirm-dialog .danger-button");
  await app.waitFor(`return !document.querySelector(".operation-confirm-dialog");`);
};

// [disabled, tabIndex] of the data-clearing region's clear and delete actions of a form.
const inert = (prefix) => app.executeScript(
  `return [${q(sel(`${prefix}-clear`))}, ${q(sel(`${prefix}-delete`))}].map((s) => { const b = document.querySelector(s); return [b.disabled, b.tabIndex]; });`,
);

// The experiment's summary card ends in its actions; seen in the window and kept as a picture.
const summaryActions = async (language, labels) => {
  await app.executeScript(`document.querySelector(${q(sel("experiment-summary-actions"))}).scrollIntoView({ block: "center" }); return true;`);
  assertEqual((await texts(`${sel("experiment-summary-actions")} > button, ${sel("experiment-summary-actions")} .quick-analysis-button`)).slice(0, 3), labels, `summary actions (${language})`);
  await screenshot(`experiment-summary-${language}`);
  await app.executeScript(`document.querySelector(${q(sel("experiment-filter-project"))}).scrollIntoView({ block: "start" }); return true;`);
};

// Deletes the selected run through its form: the run vanishes and the toast says what became of it.
// Then restores it from the bin in Settings at 1024 x 700, from a line in the lower half of the
// window: the page's notice lands at the top, the line stays where it stood with its answer in view
// and focused.
const deleteAndRestoreRun = async (title, restored, language) => {
  await click(sel("run-edit"));
  await click(sel("run-form-data-clear"));
  await click(sel("run-form-delete"));
  await confirmDialog();
  await app.waitFor(`return window.__MARLUNE__.invoke("db_list_records", { tableName: "experiment_runs" }).then((rows) => !rows.some((r) => r.title === ${q(title)}));`);
  await waitText(sel("business-operation-toast"), language === "zh-CN" ? "实验运行 · 删除 · 成功" : "Experiment run · Delete · Succeeded");
  await screenshot(`experiments-run-deleted-${language}`);
  await go("settings");
  const line = `[...document.querySelectorAll(${q(sel("recycle-entry"))})].find((li) => li.querySelector("strong")?.textContent === ${q(title)} && li.querySelector(${q(sel("recycle-restore"))}))`;
  await app.waitFor(`return !!${line};`);
  // The line's restore button at 553 px of 700, as a person scrolled down the bin would have it.
  const before = await app.executeScript(`const li = ${line}; li.setAttribute("data-e2e-acted", ""); const main = document.querySelector(".main-content");
    main.scrollTop += li.querySelector(${q(sel("recycle-restore"))}).getBoundingClientRect().top - 553; return [Math.round(li.getBoundingClientRect().top), window.innerHeight];`);
  await click(`[data-e2e-acted] ${sel("recycle-restore")}`);
  await click(".operation-confirm-dialog .danger-button");
  const said = `[...document.querySelectorAll(${q(sel("recycle-entry"))})].filter((li) => li.querySelector("strong")?.textContent === ${q(title)}).map((li) => li.querySelector(${q(sel("recycle-entry-ended"))})?.textContent ?? li.textContent)`;
  await app.waitFor(`return ${said}.includes(${q(restored)});`);
  // The answer takes the focus once the bin has been read again.
  await app.waitFor(`return document.activeElement?.textContent === ${q(restored)};`, { timeoutMs: 5000 }).catch(() => {});
  await waitText(".write-feedback-panel", `${title} restored.`);
  const after = await app.executeScript(`const li = document.querySelector("[data-e2e-acted]"); const answer = li.querySelector(${q(sel("recycle-entry-ended"))}).getBoundingClientRect();
    return [Math.abs(li.getBoundingClientRect().top - ${before[0]}) <= 2 ? ${before[0]} : li.getBoundingClientRect().top, answer.top >= 0 && answer.bottom <= window.innerHeight, document.activeElement === li.querySelector(${q(sel("recycle-entry-ended"))})];`);
  assertEqual(await app.executeScript(`return ${said};`), [restored], `the restored run's line (${language})`);
  assertEqual(after, [before[0], true, true], `the restored line stays at ${before[0]} px of ${before[1]}, its answer in view and focused (${language})`);
  await screenshot(`experiments-run-restored-${language}`);
  // The notice is dismissed, so the next restore's notice is its own.
  await app.executeScript(`[...document.querySelectorAll(".write-feedback-panel article")].filter((a) => a.textContent.includes(${q(`${title} restored.`)})).forEach((a) => [...a.querySelectorAll("button")].find((b) => b.textContent === "Dismiss")?.click()); return true;`);
  await go("experiments");
  await waitText(sel("run-detail-title"), title);
};

const storedMetric = (name) => app.executeScript(
  `return window.__MARLUNE__.invoke("db_list_records", { tableName: "result_metrics" }).then((rows) => rows.filter((r) => r.name === ${q(name)}));`,
);

test("experiments: records, metrics, path records, the recycle bin and the operation log", async () => {
  const dataDir = mkdtempSync(join(tmpdir(), "marlune-e2e-lab-"));
  const dataFile = join(dataDir, "振动原始数据.csv");
  writeFileSync(dataFile, "t,a\n0,1\n");

  app = await startWithRoot();
  try {
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await app.waitFor(`return Math.abs(window.innerWidth - 1024) < 40 && Math.abs(window.innerHeight - 700) < 80;`);
    await createProject("转子振动课题");
    await go("experiments");
    await waitText(sel("experiment-list"), "当前课题下暂无实验。");

    // A blank title is refused; a titled experiment is stored and selected.
    await click(sel("experiment-create"));
    await click(sel("experiment-form-save"));
    await waitText(".write-feedback-panel", "请先选择课题并填写实验名称。");
    // The refusal's toast stays until closed, and holds back every later toast while it stays.
    await waitText(sel("business-operation-toast"), "实验 · 创建 · 失败");
    await click(`${sel("business-operation-toast")} button`);
    await fill(sel("experiment-form-title"), "转子平衡实验");
    await fill(sel("experiment-form-tags"), "振动，平衡");
    await fill(sel("experiment-form-purposeAndQuestion"), "验证平衡配重效果");
    await click(sel("experiment-form-save"));
    await waitText(sel("experiment-detail-title"), "转子平衡实验");
    await waitText(sel("experiment-summary"), "验证平衡配重效果");
    await summaryActions("zh-CN", ["从实验生成结果资产", "AI分析", "打开编辑器"]);

    // Edit, then a run under it. Clear and delete stay inert until their region is opened.
    await click(sel("experiment-edit"));
    assertEqual(await inert("experiment-form"), [[true, -1], [true, -1]], "clear and delete before the region opens");
    await click(sel("experiment-form-data-clear"));
    assertEqual(await inert("experiment-form"), [[false, 0], [false, 0]], "clear and delete in the opened region");
    await screenshot("experiment-form-region-zh-CN");
    await fill(sel("experiment-form-status"), "running");
    await click(sel("experiment-form-save"));
    await waitText(sel("experiment-card"), "运行中");
    await click(sel("run-create"));
    await fill(sel("run-form-title"), "首次运行");
    await fill(sel("run-form-label"), "R-01");
    await click(sel("run-form-save"));
    await waitText(sel("run-detail-title"), "首次运行");

    // A percentage metric: letters refused, a number stored as a number.
    await click(sel("metric-add"));
    await fill(sel("metric-form-name"), "不平衡量下降");
    await fill(sel("metric-form-type"), "percentage");
    await fill(sel("metric-form-value"), "12.5x");
    await click(sel("metric-form-save"));
    await waitText(".write-feedback-panel", "请输入有效的数值。");
    await fill(sel("metric-form-value"), "12.5");
    await click(sel("metric-form-save"));
    await waitText(sel("metric-value"), "12.5");
    assertEqual((await storedMetric("不平衡量下降")).map((m) => [String(m.value), m.value_type]), [["12.5", "percentage"]], "stored metric");

    // The key-result mark twice leaves one mark, off.
    await click(sel("metric-key-toggle"));
    await app.waitFor(`return !!document.querySelector(${q(sel("metric-key-badge"))});`);
    await click(sel("metric-key-toggle"));
    await app.waitFor(`return !document.querySelector(${q(sel("metric-key-badge"))});`);
    const marks = JSON.parse((await storedMetric("不平衡量下降"))[0].custom_fields).filter((f) => f.name === "isKeyResult");
    assertEqual(marks.map((f) => f.value), [false], "key-result marks");

    // A path record without a title takes the file's name; deleting it leaves the file on disk.
    await click(`${sel("experiment-paths")} > button`);
    await click(sel("experiment-paths-add"));
    await fill(sel("experiment-paths-path"), dataFile);
    await click(sel("experiment-paths-save"));
    await waitText(`${sel("experiment-paths")} ${sel("path-record-card")}`, "振动原始数据.csv");
    await screenshot("experiments-zh-CN");
    await click(`${sel("experiment-paths")} ${sel("path-record-delete")}`);
    await waitText(".operation-confirm-dialog", "仅将 Marlune 中的文件引用记录移入回收区。");
    await confirmDialog();
    await waitText(".write-feedback-panel", "文件引用已移入回收区，磁盘文件未被删除。");
    assert(existsSync(dataFile), "the referenced file is still on disk");

    // A metric deleted with its preview.
    await click(sel("metric-delete"));
    await waitText(".operation-confirm-dialog", "该指标将被移入回收区，并从当前 Run 指标列表中隐藏。");
    await confirmDialog();
    await waitText(".write-feedback-panel", "指标已移入回收区。");
    await waitText(sel("metric-panel"), "当前 Run 暂无结果指标。");

    // Settings: the log, a restore and a permanent delete from the bin.
    await go("settings");
    await waitText(sel("operation-log-list"), "指标已移入回收区。");
    await waitText(sel("recycle-list"), "不平衡量下降");
    await app.executeScript(`[...document.querySelectorAll(${q(sel("recycle-entry"))})].find((li) => li.textContent.includes("不平衡量下降")).querySelector(${q(sel("recycle-restore"))}).click(); return true;`);
    await click(".operation-confirm-dialog .danger-button");
    await waitText(".write-feedback-panel", "不平衡量下降 restored.");
    await app.executeScript(`[...document.querySelectorAll(${q(sel("recycle-entry"))})].find((li) => li.textContent.includes("振动原始数据.csv")).querySelector(${q(sel("recycle-permanent-delete"))}).click(); return true;`);
    await click(".operation-confirm-dialog .danger-button");
    await waitText(".write-feedback-panel", "permanently deleted from Marlune metadata.");
    const refs = await app.executeScript(`return Promise.all([window.__MARLUNE__.invoke("db_list_records", { tableName: "file_refs" }), window.__MARLUNE__.invoke("db_list_deleted_records", { tableName: "file_refs" })]);`);
    assertEqual(refs.flat().filter((r) => r.path === dataFile).length, 0, "path records left of the deleted path");
    assert(existsSync(dataFile), "the file survives the permanent delete");

    // Back on the page the metric is there again; the run comes back from the bin; then the page in English.
    await go("experiments");
    await waitText(sel("metric-value"), "12.5");
    await deleteAndRestoreRun("首次运行", "已恢复。", "zh-CN");
    await waitText(sel("metric-value"), "12.5");
    await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
    await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
    await waitText(sel("metric-panel"), "Result metrics");
    await waitText(sel("experiment-card"), "Running");
    assertEqual((await texts(`${sel("experiment-create")}`))[0], "New", "the New action");
    await click(sel("experiment-edit"));
    await waitText(`${sel("experiment-form")} .data-clear-toggle`, "Data clearing");
    assertEqual(await inert("experiment-form"), [[true, -1], [true, -1]], "experiment clear and delete before the region opens (en-US)");
    await click(sel("experiment-form-data-clear"));
    assertEqual(await inert("experiment-form"), [[false, 0], [false, 0]], "experiment clear and delete in the opened region (en-US)");
    await click(`${sel("experiment-form")} .planning-dialog__close`);
    await app.waitFor(`return !document.querySelector(${q(sel("experiment-form"))});`);
    await click(sel("run-edit"));
    assertEqual(await inert("run-form"), [[true, -1], [true, -1]], "run clear and delete before the region opens");
    await waitText(`${sel("run-form")} .data-clear-toggle`, "Data clearing");
    await screenshot("run-form-region-en-US");
    await click(`${sel("run-form")} .planning-dialog__close`);
    await click(sel("metric-add"));
    await fill(sel("metric-form-name"), " ");
    await click(sel("metric-form-save"));
    await waitText(".write-feedback-panel", "Metric name is required.");
    await waitGone(sel("experiment-list"), "Loading experiment records.");
    await screenshot("experiments-en-US");
    await summaryActions("en-US", ["Generate a result asset from the experiment", "AI分析", "Open Editor"]);
    await deleteAndRestoreRun("首次运行", "Restored.", "en-US");
  } finally {
    await app.stop();
  }
});
