// The bundled demo project in the real window: the first launch onto an empty workspace imports it
// (records, planning store, manuscripts on disk) and selects it, every page shows some of it in
// Chinese and English, a restart imports nothing more, and Settings previews and imports a small
// file only after it is confirmed.
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

let app;
const page = pageDriver(() => app);

const DEMO_TITLE = "西湖醋鱼关键工艺参数与品质稳定性优化研究";
const live = (rows) => rows.filter((row) => !row.deleted_at && !row.deletedAt);
const records = async (tableName) => live((await app.executeScript(`return window.__MARLUNE__.invoke("db_list_records", { tableName: ${q(tableName)} });`)) ?? []);
const planning = async () => (await app.executeScript(`return JSON.parse(localStorage.getItem("vorlix.planning.v1")).snapshot;`));

const RECORD_COUNTS = [
  ["experiments", 5], ["experiment_runs", 6], ["literatures", 4], ["result_items", 4], ["findings", 4],
  ["output_candidates", 2], ["output_gaps", 3], ["outputs", 1],
];
const PLANNING_COUNTS = [["projects", 1], ["routeNodes", 8], ["tasks", 11], ["reviews", 3]];

async function assertDemoCounts(when) {
  for (const [table, count] of RECORD_COUNTS) assertEqual((await records(table)).length, count, `${table} ${when}`);
  const snapshot = await planning();
  for (const [list, count] of PLANNING_COUNTS) assertEqual(live(snapshot[list]).length, count, `planning ${list} ${when}`);
}

// The file's links from findings to their result items and from candidates to their findings and result item.
async function assertDemoLinks() {
  const title = new Map();
  for (const table of ["result_items", "findings", "output_candidates"]) for (const row of await records(table)) title.set(row.id, row.title);
  const links = (await records("output_conversion_relations")).filter((r) => r.relation_type !== "blocks")
    .map((r) => `${title.get(r.source_id)} ${r.relation_type} ${title.get(r.target_id)}`);
  assertEqual(links.length, 9, `demo finding and candidate links: ${links.join("; ")}`);
  const findings = await records("findings");
  const candidates = await records("output_candidates");
  for (const f of findings) assert(links.some((l) => l.endsWith(` evidence_for ${f.title}`)), `finding ${f.title} has its evidence`);
  for (const c of candidates) assert(links.some((l) => l.endsWith(` supports ${c.title}`)), `candidate ${c.title} has its findings`);
  assertEqual(links.filter((l) => l.includes(" uses ")).length, 1, "the candidate that uses a result item");
}

// Each page lists at least one demo object.
const PAGES = [
  ["projects", "project-tab"], ["routes", "route-card"], ["tasks", "task-card"], ["experiments", "experiment-card"],
  ["literature", "literature-card"], ["reviews", "reviews-list-item"], ["outputs", "outputs-list-card"],
];
async function assertEveryPageShowsTheDemo(language) {
  for (const [name, card] of PAGES) {
    await page.go(name);
    await app.waitFor(`return document.querySelectorAll(${q(sel(card))}).length > 0;`, { timeoutMs: 30000 });
  }
  await page.screenshot(`demo-outputs-${language}`);
}

test("demo: the first launch imports the demo project once, selects it, and every page shows it", async () => {
  app = await startWithRoot({ demo: true });
  await assertDemoCounts("after the first launch");
  const project = live((await planning()).projects)[0];
  assertEqual(project.title, DEMO_TITLE, "the demo project");
  assertEqual(await app.executeScript(`return localStorage.getItem("tessary.sharedCurrentProjectSelection");`), project.id, "the demo project is selected");

  const manuscripts = (await records("file_refs")).filter((ref) => ref.file_role === "manuscript" && ref.location_mode === "managed");
  // Every experiment, run, review, output-layer object and both channels of every literature entry have their manuscript.
  const byOwner = {};
  for (const ref of manuscripts) byOwner[ref.owner_type] = (byOwner[ref.owner_type] ?? 0) + 1;
  for (const [owner, count] of [["experiment", 5], ["experimentRun", 6], ["literature", 2 * 4], ["review", 3], ["resultItem", 4], ["finding", 4], ["outputCandidate", 2], ["outputGap", 3], ["researchOutput", 1]]) assertEqual(byOwner[owner], count, `${owner} manuscripts`);
  for (const ref of manuscripts) assert(existsSync(ref.path), `manuscript on disk: ${ref.path}`);
  const bound = new Set((await records("manuscript_bindings")).map((binding) => binding.default_manuscript_file_ref_id));
  assert(manuscripts.every((ref) => bound.has(ref.id)), "every manuscript is bound");

  await assertDemoLinks();

  await page.waitText(sel("project-tab"), DEMO_TITLE);
  await assertEveryPageShowsTheDemo("zh-CN");

  await page.click(`${sel("sidebar-language-select")} option[value="en-US"]`);
  await app.waitFor(`return document.querySelector(${q(sel("sidebar-language-select"))}).value === "en-US";`);
  app = await app.restart();
  await app.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 30000 });
  await assertDemoCounts("after a restart");
  await assertEveryPageShowsTheDemo("en-US");
});

// Edits of demo records store what the form shows: an emptied field stays empty after a reload (in
// English, where the first test left the window), and a title-only edit of an entry whose authors
// carry affiliations leaves its stored authors, keywords and tags byte for byte (in Chinese).
test("demo: an emptied experiment field stays empty, a title edit keeps the literature's authors", async () => {
  const EXPERIMENT = "汆煮时间对鱼肉嫩度的影响";
  const PURPOSE = "在固定水温下比较不同汆煮时间的鱼肉嫩度与完整度。";
  const storedExperiment = async () => (await records("experiments")).find((row) => row.title === EXPERIMENT);
  await page.go("experiments");
  await page.openCard(sel("experiment-card"), EXPERIMENT);
  await page.waitText(sel("experiment-summary"), PURPOSE);
  await page.click(sel("experiment-edit"));
  await page.fill(sel("experiment-form-purposeAndQuestion"), "");
  await page.click(sel("experiment-form-save"));
  await app.waitFor(`return !document.querySelector(${q(sel("experiment-form"))});`);
  assertEqual((await storedExperiment()).purpose_and_question ?? "", "", "the emptied purpose is stored empty");
  await app.executeScript(`location.reload(); return true;`);
  await app.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 30000 });
  await page.go("experiments");
  await page.openCard(sel("experiment-card"), EXPERIMENT);
  await page.waitText(sel("experiment-detail-title"), EXPERIMENT);
  await page.waitGone(sel("experiment-summary"), PURPOSE);
  assertEqual((await storedExperiment()).purpose_and_question ?? "", "", "still empty after the reload");
  await page.screenshot("demo-experiment-emptied-en-US");

  const ENTRY = "杭帮菜传统火候经验的整理与比较（示例）";
  await page.click(`${sel("sidebar-language-select")} option[value="zh-CN"]`);
  await page.go("literature");
  await page.openCard(sel("literature-card"), ENTRY);
  await page.waitText(sel("literature-detail-title"), ENTRY);
  const before = (await records("literatures")).find((row) => row.title === ENTRY);
  assert(JSON.parse(before.authors).every((author) => author.affiliation), "the demo authors carry affiliations");
  await page.click(sel("literature-edit"));
  await page.fill(sel("literature-title"), `${ENTRY}（修订）`);
  await page.click(sel("literature-save"));
  await app.waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`);
  await page.waitText(sel("literature-detail-title"), `${ENTRY}（修订）`);
  const after = (await records("literatures")).find((row) => row.id === before.id);
  for (const column of ["authors", "keywords", "tags", "year", "venue", "abstract", "importance", "publication_type"]) assertEqual(after[column], before[column], `stored ${column} unchanged`);
  await page.screenshot("demo-literature-title-edit-zh-CN");
  // The editor says how authors are separated, in both languages.
  for (const [language, hint] of [["zh-CN", "多位作者用分号分隔"], ["en-US", "Separate authors with semicolons"]]) {
    await page.click(`${sel("sidebar-language-select")} option[value="${language}"]`);
    await page.click(sel("literature-new"));
    await app.waitFor(`return document.querySelector(${q(sel("literature-authors"))})?.placeholder === ${q(hint)};`);
    await page.screenshot(`literature-editor-authors-${language}`);
    await page.click(`${sel("literature-editor")} .planning-dialog__close`);
    await app.waitFor(`return !document.querySelector(${q(sel("literature-editor"))});`);
  }
});

test("demo: Settings previews a small import file and creates it only after confirming", async () => {
  const file = join(app.dataHome, "small.json");
  writeFileSync(file, JSON.stringify({
    schema: "marlune.project-import", version: 1, project: { ref: "p", title: "导入的小课题" },
    objects: { experiments: [{ ref: "e", title: "导入的实验" }] },
  }));
  await page.go("settings");
  await app.waitFor(`return !!document.querySelector(${q(sel("data-import-file"))});`);
  await app.executeScript(`document.querySelector(${q(sel("data-import-file"))}).hidden = false; return true;`);
  await app.sendKeys(await app.findElement(sel("data-import-file")), file);
  await app.waitFor(`return !!document.querySelector(${q(sel("data-import-preview"))});`);
  assertEqual((await records("experiments")).length, 5, "a preview writes nothing");
  await page.click(sel("data-import-confirm"));
  await app.waitFor(`return (document.querySelector(${q(sel("data-import-status"))})?.textContent ?? "").startsWith("SUCCESS");`, { timeoutMs: 60000 });
  assertEqual((await records("experiments")).length, 6, "the file's experiment was created");
  assertEqual(live((await planning()).projects).length, 2, "the file's project was created");
});

test("demo: closing the application", async () => {
  await app.stop();
});
