// Render time of the Projects, Routes and Tasks pages in the real window with a large planning
// snapshot (50 projects, 2,000 routes, 5,000 tasks): from the hash change to the page showing its
// records, median of several runs per page. Target: see pageVerdict in windowBench.mjs.
//   node bench/planning-render/run.mjs <build-dir> [runs]
import { resolve } from "node:path";

import { startWithRoot } from "../../e2e/lib/pages.mjs";
import { measureRun, reportPage, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 5);

// Built in the page, stored as the planning envelope, then the page reloads onto it.
const SEED = `
  const day = (n) => new Date(Date.UTC(2026, 0, 1) + n * 86400000).toISOString().slice(0, 10);
  const now = new Date().toISOString();
  const base = { createdAt: now, updatedAt: now, source: "user", schemaVersion: 1, tags: [] };
  const snapshot = { schemaVersion: 1, app: "Vorlix", exportedAt: now, researchDirections: [], projects: [], routeNodes: [], routeCheckpoints: [],
    taskCheckpoints: [], researchRoutines: [], routineCheckIns: [], tasks: [], reviews: [], experimentSummaries: [], entityLinks: [], changeLogs: [] };
  const statuses = ["active", "planned", "completed", "paused"];
  const taskStatuses = ["todo", "doing", "done", "blocked", "delayed"];
  for (let p = 0; p < 50; p++) {
    const projectId = "project-bench-" + p;
    snapshot.projects.push({ ...base, id: projectId, title: "Project " + p, description: "Benchmark project " + p, status: "active", priority: "medium", orderIndex: p, directionId: "direction-default-research-planning" });
    for (let r = 0; r < 40; r++) {
      const id = projectId + "-route-" + r;
      snapshot.routeNodes.push({ ...base, id, projectId, title: "Route " + p + "." + r, status: statuses[r % 4], captureState: "scheduled", nodeType: "other",
        startDate: day(r * 7), endDate: day(r * 7 + 30), orderIndex: r, showInGantt: true });
      if (r < 2) snapshot.routeCheckpoints.push({ ...base, id: id + "-cp", routeNodeId: id, title: "Checkpoint", status: "completed", orderIndex: 0 });
    }
    for (let t = 0; t < 100; t++) {
      snapshot.tasks.push({ ...base, id: projectId + "-task-" + t, projectId, routeNodeId: projectId + "-route-" + (t % 40), title: "Task " + p + "." + t,
        status: taskStatuses[t % 5], priority: "medium", taskType: "analysis", timeBucket: "none", captureState: "scheduled", dueDate: day(t * 3), orderIndex: t });
    }
  }
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.sharedCurrentProjectSelection", "project-bench-0");
  return snapshot.routeNodes.length + "/" + snapshot.tasks.length;`;

const READY = {
  projects: `document.querySelectorAll('[data-testid="project-tab"]').length === 50 && !!document.querySelector('[data-testid="project-detail"]')`,
  routes: `document.querySelectorAll('[data-testid="route-card"]').length > 0 && !!document.querySelector('[data-testid="routes-progress-item"]')`,
  tasks: `document.querySelectorAll('[data-testid="task-card"]').length > 0`,
};

// Milliseconds from the hash change to the ready condition, checked every frame.
const measure = (page) => `
  return new Promise((done) => {
    const start = performance.now();
    location.hash = "#/${page}";
    const check = () => (${READY[page]}) ? done(performance.now() - start) : performance.now() - start > 20000 ? done(-1) : requestAnimationFrame(check);
    requestAnimationFrame(check);
  });`;

const bench = await startBenchDisplay();
let app;
let failed = false;
try {
  app = await startWithRoot();
  console.log(`seeded routes/tasks: ${await app.executeScript(SEED)}`);
  await app.executeScript(`location.hash = "#/settings"; location.reload(); return true;`);
  await app.waitFor(`return !!document.querySelector(".sidebar") && location.hash === "#/settings";`, { timeoutMs: 30000 });
  for (const page of ["projects", "routes", "tasks"]) {
    const times = [];
    for (let i = 0; i < runs; i++) {
      await app.executeScript(`location.hash = "#/settings"; return true;`);
      await app.waitFor(`return !!document.querySelector('[data-testid="page-settings"]');`);
      times.push(await measureRun(app, measure(page), { name: page, last: i === runs - 1 }));
    }
    failed = !reportPage({ name: page, path: `${page} page (planning-render)`, times }) || failed;
  }
} finally {
  await bench.end(app);
}
process.exit(failed ? 1 : 0);
