// A new review saved in the real window while another process holds the database's write lock as
// its content (the structured state) is written: the review's record is already in the planning
// store, so the dialog says the basic information was saved and the content was not, keeps what was
// typed and goes on as that review's edit. Once the lock is gone, saving again stores the content
// and the chosen route on that review: one review, not two. In Chinese and English.
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { holdWriteLock } from "../lib/app.mjs";
import { pageDriver, q, sel, startWithRoot } from "../lib/pages.mjs";
import { assertEqual, test } from "../lib/runner.mjs";

let app;
const { click, fill, go, chooseLanguage, createProject, createRoute, screenshot } = pageDriver(() => app);

const HELD = "provision_review_structured_state";
const SAID = {
  "zh-CN": ["数据库正忙，复盘的基本信息已保存，正文内容未保存；请稍后重试。", "编辑复盘"],
  "en-US": ["The database is busy; the review's basic information was saved, its content was not. Please try again in a moment.", "Edit review"],
};

const liveReviews = (title) => app.executeScript(`
  return JSON.parse(localStorage.getItem("vorlix.planning.v1")).snapshot.reviews.filter((r) => !r.deletedAt && r.title === ${q(title)}).map((r) => r.id);`);
const routeLinks = (reviewId) => app.executeScript(`
  return JSON.parse(localStorage.getItem("vorlix.planning.v1")).snapshot.entityLinks
    .filter((l) => l.sourceId === ${q(reviewId)} && l.relationType === "summarizes").map((l) => l.targetType);`);
// The structured state as the database holds it, read by a connection that cannot write.
const storedOutline = (reviewId) => {
  const path = join(app.dataHome, "data", "local.vorlix.desktop", "vorlix.sqlite3");
  const sql = `SELECT outline_sections_json FROM review_structured_states WHERE review_id = '${reviewId.replace(/'/g, "''")}';`;
  const out = spawnSync("sqlite3", ["-readonly", "-cmd", ".timeout 5000", path, sql], { encoding: "utf8" });
  if (out.status !== 0) throw new Error(`sqlite3: ${out.stderr}`);
  return out.stdout.trim();
};

async function pass(language) {
  const title = `锁下复盘 ${language}`;
  const content = `采样完成 ${language}`;
  await chooseLanguage(language);
  await go("reviews");
  await click(sel("reviews-new"));
  await fill(sel("review-title"), title);
  await app.waitFor(`return !document.querySelector(${q(`${sel("review-editor")} .planning-hint`)});`, { timeoutMs: 15000 });
  await click(`${sel("review-picker-routes")} button`);
  await app.executeScript(`[...document.querySelectorAll(${q(`${sel("review-picker-routes")} input[type="checkbox"]`)})].at(-1).click(); return true;`);
  await fill(sel("review-outline-stage_summary"), content);

  // The content's write is held until the lock is taken, then meets it.
  await app.executeScript(`window.__held = [];
    window.__marluneBridgeGate = (cmd) => (cmd === ${q(HELD)} ? new Promise((go) => window.__held.push(go)) : undefined);
    return true;`);
  await click(sel("review-save"));
  await app.waitFor(`return window.__held.length > 0;`);
  const release = await holdWriteLock(app.dataHome);
  let seen;
  try {
    await app.executeScript(`delete window.__marluneBridgeGate; for (const go of window.__held) go(); return true;`);
    await app.waitFor(`return (document.querySelector(${q(sel("review-editor-error"))})?.textContent ?? "") !== "";`, { timeoutMs: 20000 });
    const { width, height } = await app.session.command("GET", "/window/rect");
    await app.session.command("POST", "/window/rect", { width: 1024, height: 700 });
    await app.executeScript(`document.querySelector(${q(sel("review-editor-error"))}).scrollIntoView({ block: "center" }); return true;`);
    await screenshot(`review-create-db-locked-${language}`);
    await app.session.command("POST", "/window/rect", { width, height });
    seen = await app.executeScript(`return [
      document.querySelector(${q(sel("review-editor-error"))}).textContent,
      document.querySelector(${q(`${sel("review-editor")} h2`)}).textContent,
      document.querySelector(${q(sel("review-title"))}).value,
      document.querySelector(${q(sel("review-outline-stage_summary"))}).value];`);
  } finally {
    await release();
  }
  assertEqual(seen, [...SAID[language], title, content], `the refusal, the heading and the text kept (${language})`);
  const [stored, ...more] = await liveReviews(title);
  assertEqual(more.length, 0, `one review stored before the retry (${language})`);
  // The review and its route go in one planning commit; only the content waits for the database.
  assertEqual([storedOutline(stored).includes(content), await routeLinks(stored)], [false, ["routeNode"]], `the route stored with the review, no content before the retry (${language})`);

  await click(sel("review-save"));
  await app.waitFor(`return !document.querySelector(${q(sel("review-editor"))});`, { timeoutMs: 45000 });
  assertEqual(await liveReviews(title), [stored], `the retry finished the same review (${language})`);
  assertEqual([storedOutline(stored).includes(content), await routeLinks(stored)], [true, ["routeNode"]], `its content and route stored once (${language})`);
}

test("reviews: a new review whose content meets a locked database is finished on the same review once the lock is gone, in both languages", async () => {
  app = await startWithRoot();
  try {
    await createProject("锁下复盘课题");
    await createRoute("采样路线");
    for (const language of ["zh-CN", "en-US"]) await pass(language);
  } finally {
    await app.stop();
  }
});
