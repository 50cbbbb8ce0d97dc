// The Literature page in the real window: statistics and filters over seeded records, an entry
// created with three authors, archive and restore, project notes, a path record that never
// touches its file, a result item from the outline, the editors naming their entry, the orphaned
// project's notice, and the delete after its preview (log and recycle entry written, links kept),
// in Chinese and English.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { assert, assertEqual, test } from "../lib/runner.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";

let app;
const { click, fill, waitText, waitGone, screenshot, go, createProject } = pageDriver(() => app);

const PROJECT = "西湖醋鱼工艺课题";
const invoke = (cmd, args) => app.executeScript(`return window.__MARLUNE__.invoke(${q(cmd)}, ${JSON.stringify(args)});`);
const rows = async (tableName) => (await invoke("db_list_records", { tableName })) ?? [];
const now = () => new Date().toISOString();

async function seedLiterature(record) {
  const at = now();
  await invoke("db_save_record", {
    tableName: "literatures",
    record: {
      authors: "[]", keywords: "[]", tags: "[]", external_ids: "[]", custom_fields: "[]", ai_metadata: "{}", reading_status: "unread", is_archived: 0,
      schema_version: 2, source: "user", created_at: at, updated_at: at, deleted_at: null, ...record,
    },
  });
}

async function selectCard(title) {
  await waitText(sel("literature-card"), title);
  await app.executeScript(`[...document.querySelectorAll(${q(sel("literature-card"))})].find((e) => e.textContent.includes(${q(title)})).click(); return true;`);
  await waitText(sel("literature-detail-title"), title);
}

// Clicked from the page: a toast may cover the toolbar. The button waits for the entry's detail.
const clickEdit = () => app.waitFor(`const b = document.querySelector(${q(sel("literature-edit"))}); if (!b || b.disabled) return false; b.click(); return true;`, { timeoutMs: 30000 });

test("literature: filters, create, archive, notes, path records, result item, orphaned notice and delete", async () => {
  app = await startWithRoot();
  try {
    await createProject(PROJECT);
    const projectId = await app.executeScript(`return localStorage.getItem("tessary.sharedCurrentProjectSelection");`);
    await seedLiterature({ id: "lit-seed-1", title: "糖醋汁配比研究", primary_project_id: projectId, reading_status: "summarized", importance: "core" });
    await seedLiterature({ id: "lit-seed-2", title: "草鱼肌肉质构", primary_project_id: projectId, reading_status: "reused", is_archived: 1, archived_at: now() });
    await seedLiterature({ id: "lit-orphan", title: "失联课题文献", primary_project_id: "project-deleted-long-ago" });
    await invoke("db_save_record", { tableName: "literature_links", record: {
      id: "link-1", literature_id: "lit-seed-1", target_type: "project", target_id: projectId, relation_type: "background_support", schema_version: 2,
      tags: "[]", custom_fields: "[]", ai_metadata: "{}", created_at: now(), updated_at: now(), deleted_at: null,
    } });

    await go("literature");
    await waitText(sel("literature-detail-title"), "糖醋汁配比研究");
    await waitText(sel("literature-stats-count"), "1");
    await waitText(sel("literature-stats-progress"), "0/1/0");
    await fill(sel("literature-filter-archive"), "all");
    await waitText(sel("literature-stats-progress"), "0/1/1");
    await waitText(sel("literature-card"), "草鱼肌肉质构");
    await fill(sel("literature-filter-keyword"), "配比");
    await waitGone(sel("literature-card"), "草鱼肌肉质构");
    await fill(sel("literature-filter-keyword"), "");
    await fill(sel("literature-filter-archive"), "active");

    // A blank title is refused; then an entry with three authors is created.
    await click(sel("literature-new"));
    await click(sel("literature-save"));
    await waitText(sel("literature-message"), "请先填写文献标题。");
    await fill(sel("literature-title"), "醋鱼风味物质");
    await fill(sel("literature-authors"), "张三；李四; Smith, John");
    await fill(sel("literature-year"), "2023");
    await fill(sel("literature-project"), projectId);
    await click(sel("literature-save"));
    await app.waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`);
    await waitText(sel("literature-detail-title"), "醋鱼风味物质");
    await waitText(sel("literature-detail-authors"), "张三、李四等");
    const created = (await rows("literatures")).find((row) => row.title === "醋鱼风味物质");
    assertEqual(JSON.parse(created.authors).map((a) => a.name), ["张三", "李四", "Smith, John"], "three authors, a comma kept inside a name");
    const manuscripts = (await rows("file_refs")).filter((ref) => ref.owner_id === created.id && ref.file_role === "manuscript");
    assertEqual(manuscripts.map((ref) => `${ref.manuscript_channel}:${ref.title}`).sort(), ["dedicated_notes:专属笔记", "literature_outline:文献纲要"], "manuscripts under their display names");

    // Archive from the editor, then restore from the detail toolbar.
    await clickEdit();
    await waitText(`${sel("literature-editor")} button`, "归档");
    await app.executeScript(`[...document.querySelectorAll(${q(`${sel("literature-editor")} button`)})].find((b) => b.textContent === "归档").click(); return true;`);
    await waitText(sel("literature-message"), "文献已归档");
    assertEqual((await rows("literatures")).find((row) => row.id === created.id).is_archived, 1, "archived");
    await fill(sel("literature-filter-archive"), "archived");
    await selectCard("醋鱼风味物质");
    // An archived entry keeps its detail: the outline and notes stay readable, and it says that it
    // is archived and why its editors are closed, not that something failed.
    await app.waitFor(`return !!document.querySelector(${q(sel("literature-detail"))})?.textContent.includes("归档状态");`);
    await waitText(sel("literature-degradation"), "文献已归档，文稿为只读。大纲和笔记可以查看；文献恢复后才能打开编辑器或进行 AI 分析。");
    await waitText(sel("literature-readonly-reason"), "文献已归档，不能打开编辑器或进行 AI 分析。");
    await screenshot("literature-archived-zh-CN");
    // The detail of the archived entry replaces the one shown before once its readiness is read.
    await app.waitFor(`const b = [...document.querySelectorAll(${q(`${sel("literature-detail")} button`)})].find((b) => b.textContent === "恢复"); if (!b) return false; b.click(); return true;`, { timeoutMs: 30000 });
    await waitText(sel("literature-message"), "文献已恢复，已回到活跃列表。");
    await fill(sel("literature-filter-archive"), "active");
    await selectCard("醋鱼风味物质");

    // Project notes; the editor names the entry it writes to.
    await click(sel("literature-notes-edit"));
    await waitText(`${sel("literature-notes-editor")} h2`, "编辑专属笔记：醋鱼风味物质");
    await screenshot("literature-notes-editor-zh-CN");
    await fill(sel("literature-notes-projectSummary"), "用于对比糖醋比例");
    await click(sel("literature-notes-save"));
    await waitText(sel("literature-notes-card"), "用于对比糖醋比例");

    // A path record added and deleted; the file stays.
    const file = join(tmpdir(), `marlune-literature-e2e-${process.pid}.pdf`);
    writeFileSync(file, "%PDF-1.4\n");
    await click(sel("literature-paths-toggle"));
    await click(sel("literature-path-add"));
    await fill(sel("literature-path-input"), file);
    await click(sel("literature-path-save"));
    await waitText(sel("literature-path-row"), "marlune-literature-e2e");
    await click(sel("literature-path-delete"));
    await waitText('[role="alertdialog"]', "不会删除本地真实文件。");
    await waitText('[role="alertdialog"]', "其他");
    await screenshot("literature-path-delete-zh-CN");
    await click('[role="alertdialog"] .danger-button');
    await waitText(sel("literature-message"), "路径记录已移入回收站。");
    assertEqual(existsSync(file), true, "the referenced file is untouched");

    // A result item from the outline of the seeded entry.
    await selectCard("糖醋汁配比研究");
    await click(sel("literature-generate-outline"));
    await waitText(sel("literature-result-dialog"), "糖醋汁配比研究");
    await click(sel("literature-result-confirm"));
    await waitText(sel("literature-message"), "文献纲要结果：糖醋汁配比研究");
    // The bundled demo project has records of its own: only this project's count.
    assertEqual((await rows("result_items")).filter((item) => item.source_type === "literature" && item.project_id === projectId).length, 1, "result item");
    assertEqual((await rows("output_source_links")).filter((link) => link.relation_type === "primary" && link.source_id === "lit-seed-1").length, 1, "primary source link");
    await screenshot("literature-zh-CN");

    // Delete after the preview: the entry leaves, its log and recycle entry are written, links stay.
    await clickEdit();
    await app.waitFor(`return !!document.querySelector(${q(sel("literature-editor"))});`);
    await app.executeScript(`document.querySelector(".data-clear-toggle").click(); return true;`);
    await app.executeScript(`[...document.querySelectorAll(${q(`${sel("literature-editor")} button`)})].find((b) => b.textContent === "删除").click(); return true;`);
    await waitText('[role="alertdialog"]', "文献关联关系不会级联删除。");
    await click('[role="alertdialog"] .danger-button');
    await waitGone(sel("literature-card"), "糖醋汁配比研究");
    assert(!(await rows("literatures")).some((row) => row.id === "lit-seed-1"), "entry deleted");
    assertEqual((await rows("operation_logs")).filter((log) => String(log.summary).includes("糖醋汁配比研究 moved to the literature recycle area.")).length, 1, "delete log");
    assertEqual((await rows("recycle_entries")).filter((entry) => entry.entity_type === "literature").length, 1, "recycle entry");
    assertEqual((await rows("literature_links")).filter((link) => link.literature_id === "lit-seed-1").length, 1, "links kept");

    // The orphaned project's notice, in English.
    await click(`${sel("sidebar-language-select")} option[value="en-US"]`);
    await fill(sel("literature-filter-project"), "");
    await selectCard("失联课题文献");
    await waitText(sel("literature-degradation"), "The linked project no longer exists or has been deleted.");

    // The path record's delete preview names its file type in English; cancelling keeps it.
    await fill(sel("literature-filter-project"), projectId);
    await selectCard("醋鱼风味物质");
    await clickEdit();
    await waitText(`${sel("literature-editor")} h2`, "Edit literature: 醋鱼风味物质");
    await screenshot("literature-editor-en-US");
    await click(sel("literature-editor-close"));
    await app.waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`);
    const folder = join(tmpdir(), `marlune-literature-e2e-${process.pid}-data`);
    await click(sel("literature-paths-toggle"));
    await click(sel("literature-path-add"));
    await fill(sel("literature-path-input"), folder);
    await click(sel("literature-path-save"));
    await waitText(sel("literature-path-row"), "-data");
    await click(sel("literature-path-delete"));
    await waitText('[role="alertdialog"]', "Other");
    await screenshot("literature-path-delete-en-US");
    await click('[role="alertdialog"] .secondary-button');
    await app.waitFor(`return !document.querySelector('[role="alertdialog"]');`);
    await waitText(sel("literature-path-row"), "-data");
  } finally {
    await app.stop();
  }
});
