// Render time of the Reviews page in the real window over a large planning store (1,000 reviews
// with their structured states, 2,000 routes and 2,000 tasks) and large collections (500
// experiments, 2,000 literature entries): from the hash change to the list with the selected
// review's detail, median of several runs. Printed beside the page's own reads, timed in the same
// run: the planning snapshot parse, the first cards' structured states, the selected review's references.
// Target: see pageVerdict in windowBench.mjs. A smaller review count serves comparisons with builds whose planning store
// does not hold 1,000 reviews within the web view's storage quota.
//   node bench/reviews-render/run.mjs <build-dir> [runs] [reviews]
import { resolve } from "node:path";

import { startWithRoot } from "../../e2e/lib/pages.mjs";
import { SEED_HELPERS } from "../../e2e/lib/yearSeed.mjs";
import { measureRun, reportPage, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 5);
const REVIEWS = Number(process.argv[4] ?? 1000);
const PROJECT = "project-bench";

// The planning store: reviews carry their type and outline, which the window moves into the
// backend's structured states when it next loads (as an older snapshot would).
const SEED_PLANNING = `
  const day = (n) => new Date(Date.UTC(2026, 0, 1) + n * 86400000).toISOString().slice(0, 10);
  const now = new Date().toISOString();
  const base = { createdAt: now, updatedAt: now, source: "user", schemaVersion: 1, tags: [] };
  const snapshot = { schemaVersion: 1, app: "Vorlix", exportedAt: now, researchDirections: [], projects: [], routeNodes: [], routeCheckpoints: [],
    taskCheckpoints: [], researchRoutines: [], routineCheckIns: [], tasks: [], reviews: [], experimentSummaries: [], entityLinks: [], changeLogs: [] };
  snapshot.projects.push({ ...base, id: ${JSON.stringify(PROJECT)}, title: "Bench project", status: "active", priority: "medium", orderIndex: 0, directionId: "direction-default-research-planning" });
  for (let r = 0; r < 2000; r++) {
    snapshot.routeNodes.push({ ...base, id: "route-bench-" + r, projectId: ${JSON.stringify(PROJECT)}, title: "Route " + r, status: "active", captureState: "scheduled", nodeType: "other",
      startDate: day(r % 300), endDate: day((r % 300) + 20), orderIndex: r, showInGantt: true });
    snapshot.tasks.push({ ...base, id: "task-bench-" + r, projectId: ${JSON.stringify(PROJECT)}, routeNodeId: "route-bench-" + r, title: "Task " + r, status: "doing", priority: "medium",
      taskType: "analysis", timeBucket: "none", captureState: "scheduled", dueDate: day(r % 300), orderIndex: r });
  }
  const types = ["stage", "periodic", "custom"];
  for (let v = 0; v < ${REVIEWS}; v++) {
    const id = "review-bench-" + v;
    const reviewType = types[v % 3];
    snapshot.reviews.push({ ...base, id, projectId: ${JSON.stringify(PROJECT)}, title: "Review " + v, periodStart: day(v % 300), periodEnd: day((v % 300) + 6),
      reviewType, outlineSections: [{ key: reviewType === "periodic" ? "period_summary" : reviewType === "custom" ? "custom_summary" : "stage_summary", content: "Summary of review " + v + "." }] });
    for (let k = 0; k < 3; k++) {
      snapshot.entityLinks.push({ ...base, id: id + "-link-" + k, sourceType: "review", sourceId: id, targetType: "routeNode", targetId: "route-bench-" + ((v + k) % 2000),
        relationType: "summarizes", description: "Review " + id + " summarizes routeNode." });
    }
  }
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.sharedCurrentProjectSelection", ${JSON.stringify(PROJECT)});
  return snapshot.reviews.length;`;

// Experiments and literature through the record commands the collections use. 2,500 saves take
// longer than one script may run, so the page seeds on its own and the bench waits for the mark.
const SEED_RECORDS = `window.__benchSeed = (async () => {
  ${SEED_HELPERS}
  for (let e = 0; e < 500; e++) {
    await save("experiments", { ...row("experiment-bench-" + e, e), created_local_date: "2026-01-02", created_local_time: "0900", ...lists, project_id: ${JSON.stringify(PROJECT)},
      title: "Experiment " + e, status: "running", experiment_name: "Experiment " + e, machine_object: "", fault_type: "unknown", sensor_config: "", data_path: "",
      result_summary: "", workspace_title_identity: "experiment-" + e });
  }
  for (let l = 0; l < 2000; l++) {
    await save("literatures", { ...row("literature-bench-" + l, l), title: "Paper " + l, authors: "[]", reading_status: "unread", primary_project_id: ${JSON.stringify(PROJECT)},
      tags: "[]", schema_version: 2, source: "user", custom_fields: "[]" });
  }
  return 2500;
})().then((count) => (window.__benchSeeded = count), (error) => (window.__benchSeeded = "seed failed: " + error.message));
return true;`;

// A long list draws only its cards in view; its end marker tells how many it holds.
const READY = `document.querySelectorAll('[data-testid="reviews-list-item"]').length > 0
  && Number(document.querySelector('.reviews-list [data-testid="windowed-list-end"]')?.dataset.count ?? document.querySelectorAll('[data-testid="reviews-list-item"]').length) === ${REVIEWS}
  && (document.querySelector('[data-testid="reviews-objects-routeNode"]')?.textContent ?? "").includes("Route")`;

const measurePage = `
  return new Promise((done) => {
    const start = performance.now();
    location.hash = "#/reviews";
    const check = () => (${READY}) ? done(performance.now() - start) : performance.now() - start > 20000 ? done(-1) : requestAnimationFrame(check);
    requestAnimationFrame(check);
  });`;

// The page's own reads before its first screen, timed in the same window: the snapshot parse and the
// structured states of the cards the list draws first (28; every review's follow once it is drawn),
// then the selected review's state and file references for its detail.
const FIRST_SCREEN_CARDS = 28;
const measureReads = `return (async () => {
  const start = performance.now();
  const envelope = JSON.parse(localStorage.getItem("vorlix.planning.v1"));
  const ids = envelope.snapshot.reviews.map((review) => review.id);
  // Any 28 reviews' states, and any one review's detail reads, cost the same.
  await window.__MARLUNE__.invoke("read_review_structured_states", { reviewIds: ids.slice(0, ${FIRST_SCREEN_CARDS}) });
  const selected = ids[0];
  await Promise.all([
    window.__MARLUNE__.invoke("read_review_structured_states", { reviewIds: [selected] }),
    window.__MARLUNE__.invoke("db_list_matching_records", { tableName: "file_refs", column: "owner_id", values: [selected] }),
  ]);
  return performance.now() - start;
})();`;

const bench = await startBenchDisplay();
let app;
let failed = false;
try {
  // A fresh profile with its managed root chosen through the first-launch screen.
  app = await startWithRoot();
  console.log(`seeded reviews: ${await app.executeScript(SEED_PLANNING)}`);
  await app.executeScript(SEED_RECORDS);
  console.log(`seeded records: ${await app.waitFor("return window.__benchSeeded;", { timeoutMs: 600000 })}`);
  await app.executeScript(`location.hash = "#/settings"; location.reload(); return true;`);
  await app.waitFor(`return !!document.querySelector(".sidebar") && location.hash === "#/settings";`, { timeoutMs: 30000 });
  // The first visit moves the outlines into the structured states; it is not measured.
  await app.executeScript(`location.hash = "#/reviews"; return true;`);
  await app.waitFor(`return ${READY};`, { timeoutMs: 120000 });
  const pageTimes = [];
  const readTimes = [];
  for (let i = 0; i < runs; i++) {
    await app.executeScript(`location.hash = "#/settings"; return true;`);
    await app.waitFor(`return !!document.querySelector('[data-testid="page-settings"]');`);
    pageTimes.push(await measureRun(app, measurePage, { name: "reviews", last: i === runs - 1 }));
    readTimes.push(await app.executeScript(measureReads));
  }
  failed = !reportPage({ name: "reviews", path: `reviews page, ${REVIEWS} reviews (reviews-render)`, times: pageTimes, reads: readTimes,
    readsLabel: "its own first-screen reads (snapshot parse, the first cards' structured states, the selected review's state and references)" });
} finally {
  await bench.end(app);
}
process.exit(failed ? 1 : 0);
