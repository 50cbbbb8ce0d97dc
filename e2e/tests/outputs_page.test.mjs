// The Outputs page in the real window: objects created through the form, a deposition from a
// candidate into a new gap, a refused duplicate, feedback cards, a path record that never touches
// its file and comes back from the recycle bin, and the delete of an object with a file reference after its preview,
// which a cancel leaves without a failure.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { outputsDriver, outputsLayer } from "../lib/outputs.mjs";

let app;
const { click, fill, waitText, waitGone, screenshot, go, createProject } = pageDriver(() => app);

const PROJECT = "湿地碳通量课题";
const invoke = (cmd, args) => app.executeScript(`return window.__MARLUNE__.invoke(${q(cmd)}, ${JSON.stringify(args)});`);
const rows = async (tableName) => (await invoke("db_list_records", { tableName })) ?? [];
const layer = outputsLayer;
// The bundled demo project has output records of its own: only this test's project counts.
let projectId;
const projectRows = async (tableName) => (await rows(tableName)).filter((row) => row.project_id === projectId);
const inFinding = (testId) => `${sel("outputs-detail-finding")} ${sel(testId)}`;
const { createObject, selectCard } = outputsDriver(() => app);

// Cancels the delete question open now: the question goes, and no failure toast comes.
async function cancelQuestion(what) {
  await click('[role="alertdialog"] .secondary-button');
  await app.waitFor(`return !document.querySelector('[role="alertdialog"]');`);
  await app.executeScript(`return new Promise((done) => setTimeout(() => done(true), 400));`);
  assertEqual(await app.executeScript(`return document.querySelector(".business-operation-toast--failure")?.textContent ?? null;`), null, `failure toast after a cancelled ${what}`);
}

test("outputs: create in every layer, deposit, refuse a duplicate, cards, path records and delete", async () => {
  app = await startWithRoot();
  try {
    await createProject(PROJECT);
    projectId = await app.executeScript(`return localStorage.getItem("tessary.sharedCurrentProjectSelection");`);
    await go("outputs");
    await waitText(".outputs-flow", "转化说明：结果 → 关键发现 → 成果候选 → 成果缺口 → 正式成果");
    await waitText(sel("outputs-pill-resultItem"), "结果项：0");

    await createObject("resultItem", "通量曲线");
    await createObject("finding", "夜间排放升高");
    await createObject("outputCandidate", "湿地排放论文");
    await createObject("outputGap", "缺少对照组");
    await createObject("researchOutput", "年度报告");
    for (const table of ["result_items", "findings", "output_candidates", "output_gaps", "outputs"]) {
      assertEqual((await projectRows(table)).length, 1, `${table} row`);
    }

    // Candidate to a new gap writes "supports" and "blocks".
    await selectCard("outputCandidate", "湿地排放论文");
    await click(sel("outputs-deposit-outputGap"));
    await click(sel("outputs-deposition-submit"));
    await app.waitFor(`return !document.querySelector(${q(sel("outputs-deposition"))});`);
    await waitText(`${layer("outputGap")} ${sel("outputs-list-card")}`, "成果缺口: 湿地排放论文");
    const types = (await projectRows("output_conversion_relations")).map((r) => r.relation_type).sort();
    assertEqual(types, ["blocks", "blocks", "supports"], "relations after the deposition");

    // Result item to the existing finding twice: the second is refused before it is sent.
    await selectCard("resultItem", "通量曲线");
    for (let round = 0; round < 2; round++) {
      await click(sel("outputs-deposit-finding"));
      await click(sel("outputs-deposition-tab-addExisting"));
      const findingId = (await projectRows("findings"))[0].id;
      await fill(sel("outputs-deposition-existing"), findingId);
      if (round === 0) {
        await click(sel("outputs-deposition-submit"));
        await app.waitFor(`return !document.querySelector(${q(sel("outputs-deposition"))});`);
      } else {
        await waitText(sel("outputs-deposition-duplicate"), "该来源已经沉淀到这个对象。");
        await click(`${sel("outputs-deposition")} .planning-dialog__close`);
      }
    }
    assertEqual((await projectRows("output_source_links")).length, 2, "source links");

    // A route feedback card on the gap.
    await selectCard("outputGap", "缺少对照组");
    await click(sel("outputs-card-create-route"));
    await click(sel("outputs-card-save"));
    await waitText(sel("outputs-feedback-card"), "补齐成果缺口");

    // A path record: added, edited, removed; the file stays as it was.
    const file = join(tmpdir(), `marlune-outputs-e2e-${process.pid}.csv`);
    writeFileSync(file, "a,b\n1,2\n");
    await selectCard("finding", "夜间排放升高");
    await click(inFinding("outputs-path-toggle"));
    await click(inFinding("outputs-path-add"));
    await fill(sel("outputs-path-input"), file);
    await click(sel("outputs-path-save"));
    await waitText(inFinding("outputs-path-record"), "marlune-outputs-e2e");
    await click(inFinding("outputs-path-edit"));
    await fill(sel("outputs-path-title"), "通量原始数据");
    await click(sel("outputs-path-save"));
    await waitText(inFinding("outputs-path-record"), "通量原始数据");
    await screenshot("outputs-zh-CN");
    // The same path added again keeps the record it has and says so.
    const pathRecords = async () => (await rows("file_refs")).filter((r) => r.path === file);
    await click(inFinding("outputs-path-add"));
    await fill(sel("outputs-path-input"), file);
    await click(sel("outputs-path-save"));
    await waitText(".write-feedback-panel", "该路径已有路径记录“通量原始数据”，保持不变，未再新增。");
    assertEqual((await pathRecords()).map((r) => [r.title, r.deleted_at]), [["通量原始数据", null]], "one path record after adding the same path again");

    // Removing it is audited: the recycle bin holds it and a restore brings it back.
    await click(inFinding("outputs-path-delete"));
    await click('[role="alertdialog"] .danger-button');
    // The finding's manuscript workspace stays listed among its path records.
    await waitGone(inFinding("outputs-path-record"), "通量原始数据");
    // Its path cannot be added anew while the record is in the recycle bin; the refusal names it.
    await click(inFinding("outputs-path-add"));
    await fill(sel("outputs-path-input"), file);
    await click(sel("outputs-path-save"));
    await waitText(sel("outputs-path-error"), "该路径的路径记录“通量原始数据”在回收站中，不能再新增；可在“设置”页操作中心的回收站恢复它。");
    await screenshot("outputs-path-in-recycle-bin-zh-CN");
    await click(`${sel("outputs-path-editor")} .dialog-actions .secondary-button`);
    const pathEntries = async () => (await rows("recycle_entries")).filter((e) => e.entity_type === "fileRef");
    assertEqual((await pathEntries()).map((e) => e.summary), [`Output path metadata for finding/${(await projectRows("findings"))[0].id} was soft-deleted. The local file was not touched.`], "recycle entry of the path record");
    await go("settings");
    await app.waitFor(`return [...document.querySelectorAll(${q(sel("recycle-entry"))})].some((li) => li.textContent.includes("通量原始数据"));`);
    await app.executeScript(`[...document.querySelectorAll(${q(sel("recycle-entry"))})].find((li) => li.textContent.includes("通量原始数据")).querySelector(${q(sel("recycle-restore"))}).click(); return true;`);
    await click('[role="alertdialog"] .danger-button');
    await waitText(".write-feedback-panel", "通量原始数据");
    await go("outputs");
    await selectCard("finding", "夜间排放升高");
    await click(inFinding("outputs-path-toggle"));
    await waitText(inFinding("outputs-path-record"), "通量原始数据");

    // An edit made only in the outline's first area is saved; a confidence set back to 未设置 is stored unset.
    await click(inFinding("outputs-edit"));
    await fill(sel("outputs-outline-content"), "夜间排放约为白天的两倍");
    await fill(sel("outputs-form-confidence"), "high");
    await screenshot("outputs-finding-form-zh-CN");
    await click(sel("outputs-form-save"));
    await app.waitFor(`return !document.querySelector(${q(sel("outputs-object-form"))});`);
    assertEqual([(await projectRows("findings"))[0].summary, (await projectRows("findings"))[0].confidence], ["夜间排放约为白天的两倍", "high"], "finding after the outline edit");
    await click(inFinding("outputs-edit"));
    await fill(sel("outputs-form-confidence"), "");
    await click(sel("outputs-form-save"));
    await app.waitFor(`return !document.querySelector(${q(sel("outputs-object-form"))});`);
    assertEqual((await projectRows("findings"))[0].confidence ?? null, null, "confidence back to unset");

    // Delete the finding with its file reference after the preview.
    await click(inFinding("outputs-edit"));
    const actions = () => app.executeScript(`return ["outputs-form-clear", "outputs-form-delete"].map((id) => { const b = document.querySelector('[data-testid="' + id + '"]'); return [b.disabled, b.tabIndex]; });`);
    assertEqual(await actions(), [[true, -1], [true, -1]], "clear and delete before the region opens");
    await click(sel("outputs-form-data-clear"));
    assertEqual(await actions(), [[false, 0], [false, 0]], "clear and delete in the opened region");
    // The question says first that the bin cannot bring the object back; a cancel keeps it, with no failure.
    await click(sel("outputs-form-delete"));
    await waitText('[role="alertdialog"]', "删除后对象会移入回收站，当前版本暂不支持在界面中恢复。");
    await screenshot("outputs-delete-question-zh-CN");
    await cancelQuestion("object delete");
    assertEqual((await projectRows("findings")).length, 1, "the finding after a cancelled delete");
    await click(sel("outputs-form-delete"));
    await waitText('[role="alertdialog"]', "Deleting Marlune metadata does not delete, read, upload, move, or modify referenced local files.");
    await click('[role="alertdialog"] .danger-button');
    await waitGone(`${layer("finding")} ${sel("outputs-list-card")}`, "夜间排放升高");
    assertEqual((await projectRows("findings")).length, 0, "live findings after the delete");
    assertEqual((await rows("operation_logs")).filter((l) => l.operation_type === "delete").length, 2, "delete logs of the path record and the finding");
    assertEqual((await rows("recycle_entries")).filter((e) => e.entity_type === "finding").length, 1, "recycle entry");
    assertEqual((await rows("recycle_entries")).filter((e) => e.entity_type === "finding").length, 1, "one recycle entry of the finding");
    assertEqual(existsSync(file), true, "the referenced file is untouched");
    // The recycle bin lists the deleted finding without a restore and says why.
    const findingLine = () => app.executeScript(`
      const li = [...document.querySelectorAll(${q(sel("recycle-entry"))})].find((e) => e.textContent.includes("夜间排放升高"));
      li?.scrollIntoView({ block: "center" });
      return li ? [li.querySelector(${q(sel("recycle-not-restorable-here"))})?.textContent ?? null, !!li.querySelector(${q(sel("recycle-restore"))})] : null;`);
    await go("settings");
    await app.waitFor(`return [...document.querySelectorAll(${q(sel("recycle-entry"))})].some((li) => li.textContent.includes("夜间排放升高"));`);
    assertEqual(await findingLine(), ["当前版本暂不支持在界面中恢复。", false], "the deleted finding's recycle line");
    await screenshot("outputs-recycle-zh-CN");
    await go("outputs");

    // The same page in English.
    await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
    await waitText(".outputs-flow", "Conversion：Result → Finding → Output candidate → Output gap → Research output");
    await waitText(sel("outputs-pill-researchOutput"), "Research outputs：1");

    // In English too: the form's clear and delete wait for their region, and a removed path record
    // is in the recycle bin and comes back on restore.
    await waitText(`${layer("researchOutput")} ${sel("outputs-list-card")}`, "年度报告");
    await selectCard("researchOutput", "年度报告");
    const inOutput = (testId) => `${sel("outputs-detail-researchOutput")} ${sel(testId)}`;
    await click(inOutput("outputs-edit"));
    await waitText(sel("outputs-form-data-clear"), "Clear data");
    await screenshot("outputs-output-form-en-US");
    assertEqual(await actions(), [[true, -1], [true, -1]], "clear and delete before the region opens (en-US)");
    await click(sel("outputs-form-data-clear"));
    assertEqual(await actions(), [[false, 0], [false, 0]], "clear and delete in the opened region (en-US)");
    await screenshot("outputs-form-region-en-US");
    await click(sel("outputs-form-delete"));
    await waitText('[role="alertdialog"]', "The object moves to the recycle bin; restoring it from the interface is not supported yet.");
    await screenshot("outputs-delete-question-en-US");
    await cancelQuestion("object delete (en-US)");
    assertEqual((await projectRows("outputs")).length, 1, "the research output after a cancelled delete");
    await click(".outputs-data-clear .data-clear-footer-actions .secondary-button");
    await app.waitFor(`return !document.querySelector(${q(sel("outputs-form-save"))});`);
    await click(inOutput("outputs-path-toggle"));
    await click(inOutput("outputs-path-add"));
    await fill(sel("outputs-path-input"), file);
    await fill(sel("outputs-path-title"), "Annual flux data");
    await click(sel("outputs-path-save"));
    await waitText(inOutput("outputs-path-record"), "Annual flux data");
    await click(inOutput("outputs-path-add"));
    await fill(sel("outputs-path-input"), file);
    await click(sel("outputs-path-save"));
    await waitText(".write-feedback-panel", "This path already has the path record “Annual flux data”; it was kept as it is and no second one was added.");
    await screenshot("outputs-path-added-again-en-US");
    await click(inOutput("outputs-path-delete"));
    await cancelQuestion("path record removal (en-US)");
    await waitText(inOutput("outputs-path-record"), "Annual flux data");
    await click(inOutput("outputs-path-delete"));
    await click('[role="alertdialog"] .danger-button');
    await waitGone(inOutput("outputs-path-record"), "Annual flux data");
    await go("settings");
    await app.waitFor(`return [...document.querySelectorAll(${q(sel("recycle-entry"))})].some((li) => li.textContent.includes("Annual flux data"));`);
    assertEqual(await findingLine(), ["Restoring it from the interface is not supported yet.", false], "the deleted finding's recycle line (en-US)");
    await screenshot("outputs-recycle-en-US");
    await app.executeScript(`[...document.querySelectorAll(${q(sel("recycle-entry"))})].find((li) => li.textContent.includes("Annual flux data")).querySelector(${q(sel("recycle-restore"))}).click(); return true;`);
    await click('[role="alertdialog"] .danger-button');
    await waitText(".write-feedback-panel", "Annual flux data");
    await go("outputs");
    await selectCard("researchOutput", "年度报告");
    await click(inOutput("outputs-path-toggle"));
    await waitText(inOutput("outputs-path-record"), "Annual flux data");
  } finally {
    await app.stop();
  }
});
