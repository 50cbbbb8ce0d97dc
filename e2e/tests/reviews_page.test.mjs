// The Reviews page in the real window: refused saves that write nothing, a stage review created
// with a route target (structured state and "summarizes" link stored), an edit that changes the
// type, the filters, a path record, the review's manuscript (context insert saved to disk, an
// outside file opened beside it and saved in place after the question), and delete and restore
// through the review lifecycle; then the page's texts in English.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { caretToEnd, clickEditorFooter, editorRegion } from "../lib/manuscripts.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

const KEY = "vorlix.planning.v1";
const PROJECT = "复盘课题";
let app;
const { click, fill, waitText, waitGone, go, createProject, createRoute, screenshot } = pageDriver(() => app);

const editorError = () => app.executeScript(`return document.querySelector(${q(sel("review-editor-error"))})?.textContent ?? "";`);
// A create provisions the review's manuscript on disk, which takes a while on a loaded machine.
const waitEditorClosed = () => app.waitFor(`return !document.querySelector(${q(sel("review-editor"))});`, { timeoutMs: 45000 });
// The review's detail is read once it is selected, and what it draws (its objects, content and
// manuscript buttons) pushes the path records' toggle far down: a pointer click aimed at the toggle
// before that lands on whatever took its place. Clicks below the detail wait for all of it.
const detailDrawn = (route) => app.waitFor(`
  const edit = document.querySelector(${q(sel("reviews-edit"))});
  const manuscript = document.querySelector(${q(sel("reviews-open-editor"))});
  return !!edit && !edit.disabled && !!manuscript && !manuscript.disabled
    && !!document.querySelector(${q(sel("reviews-objects-routeNode"))})?.textContent.includes(${q(route)});`, { timeoutMs: 20000 });
// The bundled demo project has reviews of its own: only this test's project counts.
const reviewsInSnapshot = () => app.executeScript(`
  const snapshot = JSON.parse(localStorage.getItem(${q(KEY)})).snapshot;
  const project = snapshot.projects.find((p) => p.title === ${q(PROJECT)});
  return snapshot.reviews.filter((r) => r.projectId === project?.id);`);

const regionOf = editorRegion;
const clickFooter = (kind, text) => clickEditorFooter(app, kind, text);
const caretAtEnd = (kind) => caretToEnd(app, editorRegion(kind));
const answerChoice = (title) => app.waitFor(`
  const dialog = document.querySelector(".markdown-editor-confirm-backdrop [role=dialog]");
  if (!dialog || !dialog.textContent.includes(${q(title)})) return false;
  dialog.querySelector(".primary-button").click();
  return true;`);
const waitFile = async (path, wanted) => {
  for (let i = 0; i < 150 && !wanted(readFileSync(path, "utf8")); i++) await new Promise((r) => setTimeout(r, 100));
  return readFileSync(path, "utf8");
};

// The first review of a project is selected while its manuscript is still being set up; once the
// setup ended, "打开编辑器" is on and no setup notice stays.
async function firstReviewReady(language) {
  await app.waitFor(`const b = document.querySelector(${q(sel("reviews-open-editor"))}); return !!b && !b.disabled;`, { timeoutMs: 20000 });
  assert(!(await app.executeScript(`return !!document.querySelector(${q(sel("reviews-manuscript-issue"))});`)), `no setup notice (${language})`);
  const { width, height } = await app.session.command("GET", "/window/rect");
  await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
  await app.executeScript(`document.querySelector(${q(sel("reviews-open-editor"))}).scrollIntoView({ block: "center" }); return true;`);
  await screenshot(`reviews-first-review-ready-${language}`);
  await app.session.command("POST", "/window/rect", { width, height });
}

async function confirmOperation() {
  await app.waitFor(`return !!document.querySelector(".operation-confirm-dialog");`);
  // The dialog's first button goes ahead; the last one cancels.
  await click(".operation-confirm-dialog .danger-button");
  await app.waitFor(`return !document.querySelector(".operation-confirm-dialog");`);
}

test("reviews: refused saves, create with targets, edit, filters, path records, delete and restore", async () => {
  let outside;
  app = await startWithRoot({ laterAnswers: (dataHome) => [(outside = join(dataHome, "外部复盘.md"))] });
  try {
    writeFileSync(outside, "外部内容\n");
    await createProject(PROJECT);
    await createRoute("采样路线");
    await go("reviews");
    await waitText(sel("reviews-empty"), "暂无复盘记录");

    // Refused: nothing is written and the dialog keeps the input.
    await click(sel("reviews-new"));
    await fill(sel("review-title"), "第一季度复盘");
    await fill(sel("review-type"), "periodic");
    await app.waitFor(`return !document.querySelector(".planning-hint");`, { timeoutMs: 15000 });
    await click(sel("review-save"));
    await app.waitFor(`return (document.querySelector(${q(sel("review-editor-error"))})?.textContent ?? "") !== "";`);
    assertEqual(await editorError(), "周期复盘需要填写开始时间和结束时间。", "periodic without dates");
    await fill(sel("review-type"), "experiment_comparison");
    await click(sel("review-save"));
    await app.waitFor(`return document.querySelector(${q(sel("review-editor-error"))})?.textContent === "实验对比复盘至少需要选择 2 个实验或 Run。";`);
    assertEqual((await reviewsInSnapshot()).length, 0, "nothing written");
    assertEqual(await app.executeScript(`return document.querySelector(${q(sel("review-title"))}).value;`), "第一季度复盘", "input kept");

    // A stage review with the route ticked.
    await fill(sel("review-type"), "stage");
    await click(`${sel("review-picker-routes")} button`);
    await app.executeScript(`[...document.querySelectorAll(${q(`${sel("review-picker-routes")} input[type="checkbox"]`)})].at(-1).click(); return true;`);
    await fill(sel("review-outline-stage_summary"), "完成了采样。后续分析");
    await click(sel("review-save"));
    await waitEditorClosed();
    await waitText(sel("reviews-list-item"), "第一季度复盘");
    await waitText(sel("reviews-objects-routeNode"), "采样路线");
    await firstReviewReady("zh-CN");
    const [stored] = await reviewsInSnapshot();
    const states = await app.executeScript(`return window.__MARLUNE__.invoke("read_review_structured_states", { reviewIds: [${q(stored.id)}] });`);
    assertEqual(states[0]?.reviewType, "stage", "structured state stored");
    assert(states[0].outlineSections.some((s) => s.content === "完成了采样。后续分析"), "outline stored");
    const links = await app.executeScript(`return JSON.parse(localStorage.getItem(${q(KEY)})).snapshot.entityLinks.filter((l) => l.sourceId === ${q(stored.id)});`);
    assert(links.some((l) => l.relationType === "summarizes" && l.targetType === "routeNode"), "summarizes link stored");

    // Edit with a type change; the shared key keeps its content.
    await click(sel("reviews-edit"));
    await fill(sel("review-type"), "custom");
    await app.waitFor(`return !document.querySelector(".planning-hint");`, { timeoutMs: 15000 });
    await click(sel("review-save"));
    await waitEditorClosed();
    await waitText(sel("reviews-list-item"), "自定义");
    const edited = await app.executeScript(`return window.__MARLUNE__.invoke("read_review_structured_states", { reviewIds: [${q(stored.id)}] });`);
    assertEqual(edited[0].reviewType, "custom", "type changed");

    // Filters: another type hides it, all shows it again.
    await fill(sel("reviews-type-filter"), "periodic");
    await waitText(sel("reviews-empty"), "暂无复盘记录");
    await fill(sel("reviews-type-filter"), "all");
    await waitText(sel("reviews-list-item"), "第一季度复盘");

    // A path record: metadata only.
    await detailDrawn("采样路线");
    await click(`${sel("review-path-records")} .route-group__toggle`);
    await click(sel("review-path-add"));
    await fill(sel("review-path-input"), "/srv/data/run-7/table.csv");
    await click(sel("review-path-save"));
    await waitText(sel("review-path-card"), "…/run-7/table.csv");

    // The manuscript: the context insert lands in the current editor and is saved to review.md.
    await click(sel("reviews-open-editor"));
    await app.waitFor(`return !!document.querySelector(${q(regionOf("current"))});`, { timeoutMs: 30000 });
    const held = await app.executeScript(`const root = document.getElementById("root"); return [root.contains(document.querySelector(".manuscript-editor-window")), root.hasAttribute("inert")];`);
    assertEqual(held, [false, true], "the editor is drawn outside the page, which is inert behind it");
    await caretAtEnd("current");
    await app.waitFor(`
      const button = [...document.querySelectorAll(".manuscript-editor-window--current .manuscript-editor-toolbar button")].find((b) => b.textContent === "插入上下文结构" && !b.disabled);
      if (!button) return false;
      button.click();
      return true;`);
    await app.waitFor(`return document.querySelector(${q(regionOf("current"))}).textContent.includes("## 复盘上下文摘要\\n\\n- 复盘：第一季度复盘");`);
    await clickFooter("current", "保存文稿");
    const refs = await app.invoke("db_list_records", { tableName: "file_refs" });
    const reviewRef = (refs.ok ?? refs).find((r) => r.owner_id === stored.id && r.file_role === "manuscript");
    assertEqual(reviewRef.title, "复盘文稿", "the provisioned manuscript is registered under its display name");
    const reviewMd = reviewRef.path;
    assert((await waitFile(reviewMd, (t) => t.includes("- 类型：自定义复盘"))).includes("- 关联路线：采样路线"), "the context insert is saved to review.md");

    // An outside file opens beside it after its registration is confirmed; its save asks first.
    await clickFooter("current", "打开文稿");
    await answerChoice("是否登记并打开“外部复盘.md”");
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))})?.textContent === "外部内容\\n";`, { timeoutMs: 30000 });
    await caretAtEnd("independent");
    await app.sendKeys(await app.findElement(regionOf("independent")), "改");
    await app.waitFor(`return document.querySelector(${q(regionOf("independent"))}).textContent.endsWith("改");`);
    await clickFooter("independent", "保存文稿");
    await answerChoice("该操作将更新原外部 Markdown 文件；不会改变当前稿。是否继续？");
    assertEqual(await waitFile(outside, (t) => t.endsWith("改")), "外部内容\n改", "the outside file is saved in place");
    await waitText(".write-feedback-panel", "目标文稿已保存；当前稿未改变。");
    await click(".manuscript-editor-window--independent .manuscript-editor-close");
    await click(".manuscript-editor-window--current .manuscript-editor-close");
    await app.waitFor(`return !document.querySelector(".manuscript-editor-window");`);

    // Delete through the footer, then restore from the operation center.
    await click(sel("reviews-edit"));
    // The editor grows as its options come in, which moves its footer: the footer is used once they are in.
    await app.waitFor(`return !!document.querySelector(${q(sel("review-editor"))}) && !document.querySelector(".planning-hint");`);
    await click(".data-clear-toggle");
    await app.waitFor(`return document.querySelector(".danger-button.data-clear-action")?.disabled === false;`);
    await click(".danger-button.data-clear-action");
    await confirmOperation();
    await waitEditorClosed();
    await waitGone(sel("reviews-list-item"), "第一季度复盘");
    assert(!!(await reviewsInSnapshot())[0].deletedAt, "review soft-deleted");
    await go("settings");
    await waitText(sel("review-recycle-entry"), "第一季度复盘");
    // Listed, the review's entry is never under a line that calls the bin empty, in either language.
    for (const [language, empty] of [["en-US", "The recycle bin is empty"], ["zh-CN", "回收站为空"]]) {
      await fill(sel("sidebar-language-select"), language);
      await waitText(sel("review-recycle-entry"), "第一季度复盘");
      assert(!(await app.executeScript(`return document.querySelector(${q(sel("operation-center"))}).textContent;`)).includes(empty), `no empty line beside a listed review (${language})`);
      await app.executeScript(`document.querySelector(${q(sel("review-recycle-entry"))}).scrollIntoView({ block: "center" }); return true;`);
      await app.screenshot(`reviews-recycle-${language}`);
    }
    await click(sel("review-recycle-restore"));
    await confirmOperation();
    await waitText(".write-feedback-panel", "第一季度复盘 restored.");
    await app.waitFor(`return !(${q(KEY)} in localStorage) || !JSON.parse(localStorage.getItem(${q(KEY)})).snapshot.reviews[0].deletedAt;`, { timeoutMs: 20000 });
    await go("reviews");
    await waitText(sel("reviews-list-item"), "第一季度复盘");

    // English.
    await fill(sel("sidebar-language-select"), "en-US");
    await waitText(sel("reviews-list-item"), "Custom");
    await waitText(".page-header", "Periodic review of research progress");

    // The first review of another project, made in English, is as ready as the first one was.
    await createProject("Second review project");
    await go("reviews");
    await waitText(sel("reviews-empty"), "No review records");
    await click(sel("reviews-new"));
    await fill(sel("review-title"), "First English review");
    await fill(sel("review-type"), "custom");
    await app.waitFor(`return !document.querySelector(".planning-hint");`, { timeoutMs: 15000 });
    await click(sel("review-save"));
    await waitEditorClosed();
    await waitText(sel("reviews-list-item"), "First English review");
    await firstReviewReady("en-US");
  } finally {
    await app.stop();
  }
});
