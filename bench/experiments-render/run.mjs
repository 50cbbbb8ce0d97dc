// Render time of the Experiments page and the Settings operation center in the real window over
// large collections (500 experiments, 5,000 runs, 10,000 metrics, 2,000 file references, 2,000
// operation logs, 1,000 recycle entries): from the hash change to the list with the selected
// experiment's and run's detail, median of several runs. Target: see pageVerdict in windowBench.mjs; printed
// beside the floor, the page's own record reads timed in the same run (the Experiments page reads
// the list and the selected experiment's own rows; the whole collections' reads are printed for
// comparison).
//   node bench/experiments-render/run.mjs <build-dir> [runs]
import { resolve } from "node:path";

import { startWithRoot } from "../../e2e/lib/pages.mjs";
import { SEED_HELPERS } from "../../e2e/lib/yearSeed.mjs";
import { measureRun, median, reportPage, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 5);

// Rows go in through the record commands the collections use, a slice of experiments per script;
// without planning projects the page lists all experiments.
const SEED_SLICE = `return (async (from, to, withAudit) => {
  const projectId = "project-bench";
  ${SEED_HELPERS}
  const local = { created_local_date: "2026-01-02", created_local_time: "0900" };
  let count = 0;
  for (let e = from; e < to; e++) {
    const experimentId = "experiment-bench-" + e;
    await save("experiments", { ...row(experimentId, e), ...local, ...lists, project_id: projectId, title: "Experiment " + e, status: "running", experiment_name: "Experiment " + e,
      machine_object: "", fault_type: "unknown", sensor_config: "", data_path: "", result_summary: "", workspace_title_identity: "experiment-" + e });
    count++;
    for (let r = 0; r < 10; r++) {
      const runId = experimentId + "-run-" + r;
      await save("experiment_runs", { ...row(runId, e), ...local, ...lists, experiment_id: experimentId, project_id: projectId, title: "Run " + e + "." + r, status: "completed", workspace_title_identity: "run-" + r });
      for (let m = 0; m < 2; m++) await save("result_metrics", { ...row(runId + "-m" + m, e), run_id: runId, experiment_id: experimentId, name: "Metric " + m, value: String(m), tags: "[]", schema_version: 2, source: "user", custom_fields: "[]" });
      count += 3;
    }
    for (let f = 0; f < 4; f++) {
      const path = "/data/" + e + "/f" + f + ".csv";
      await save("file_refs", { ...row(experimentId + "-f" + f, e), owner_type: "experiment", owner_id: experimentId, manuscript_channel: "primary", resource_kind: "file", file_role: "attachment",
        location_mode: "external", file_type: "other", path, path_identity_key: path, title: "f" + f + ".csv", schema_version: 1, source: "user", custom_fields: "[]" });
      count++;
    }
    if (withAudit) {
      for (let l = 0; l < 4; l++) await save("operation_logs", { ...row("operation-log-bench-" + e + "-" + l, e), operation_type: "delete", source: "user", module: "experiment", status: "success",
        risk_level: "medium", summary: "Log " + e + "." + l, actor_id: "local_user", actor_label: "Local user", target: JSON.stringify({ entityType: "experiment", entityId: "x", title: "X" }), refresh_keys: "[]", schema_version: 1 });
      for (let b = 0; b < 2; b++) await save("recycle_entries", { ...row("recycle-entry-bench-" + e + "-" + b, e), entity_type: "resultMetric", entity_id: "gone-" + e + "-" + b, title: "Gone " + e + "." + b,
        module: "experiment", entity_deleted_at: at(e), deleted_by: "user", can_restore: 1, restore_status: "not_started", refresh_keys: "[]", known_impact_summary: "[]", schema_version: 1 });
      count += 6;
    }
  }
  return count;
})(arguments[0], arguments[1], arguments[2]).catch((error) => "seed failed: " + error.message);`;

// A long list draws only its cards in view; its end marker tells how many it holds.
const held = (list, card) => `(Number(document.querySelector('${list} [data-testid="windowed-list-end"]')?.dataset.count ?? document.querySelectorAll('${list} ${card}').length))`;
const READY = {
  experiments: `${held('[data-testid="experiment-list"]', '[data-testid="experiment-card"]')} === 500 && !!document.querySelector('[data-testid="experiment-card"]') && !!document.querySelector('[data-testid="run-detail-title"]')`,
  settings: `document.querySelectorAll('[data-testid="operation-log-entry"]').length === 12 && ${held('[data-testid="recycle-list"]', '[data-testid="recycle-entry"]')} >= 1000 && !!document.querySelector('[data-testid="recycle-entry"]')`,
};

const measure = (page) => `
  return new Promise((done) => {
    const start = performance.now();
    location.hash = "#/${page}";
    const check = () => (${READY[page]}) ? done(performance.now() - start) : performance.now() - start > 60000 ? done(-1) : requestAnimationFrame(check);
    requestAnimationFrame(check);
  });`;

// Whole collections, read back to back.
const wholeReads = (tables) => `return (async () => {
  const start = performance.now();
  for (const tableName of ${JSON.stringify(tables)}) await window.__MARLUNE__.invoke("db_list_records", { tableName });
  return performance.now() - start;
})();`;

// The floor: the record reads the page makes, timed back to back. The Experiments page lists every
// experiment, then reads the first one's runs, their metrics, its and their files, its outputs,
// and the result items.
const EXPERIMENT_READS = `return (async () => {
  const invoke = window.__MARLUNE__.invoke;
  const matching = (tableName, column, values) => invoke("db_list_matching_records", { tableName, column, values });
  const start = performance.now();
  const [first] = await invoke("db_list_records", { tableName: "experiments" });
  const runIds = (await matching("experiment_runs", "experiment_id", [first.id])).map((run) => run.id);
  await matching("result_metrics", "run_id", runIds);
  await matching("file_refs", "owner_id", [first.id, ...runIds]);
  await matching("outputs", "experiment_id", [first.id]);
  await invoke("db_list_records", { tableName: "result_items" });
  return performance.now() - start;
})();`;
const FLOOR = {
  experiments: EXPERIMENT_READS,
  settings: wholeReads(["operation_logs", "recycle_entries"]),
};
const WHOLE = { experiments: wholeReads(["experiments", "experiment_runs", "result_metrics", "file_refs"]) };

const bench = await startBenchDisplay();
let app;
let failed = false;
try {
  app = await startWithRoot();
  let seeded = 0;
  for (let from = 0; from < 500; from += 10) {
    const answer = await app.executeScript(SEED_SLICE, [from, from + 10, true]);
    if (typeof answer !== "number") throw new Error(String(answer));
    seeded += answer;
  }
  console.log(`seeded rows: ${seeded}`);
  for (const page of ["experiments", "settings"]) {
    const times = [];
    const floors = [];
    const whole = [];
    for (let i = 0; i < runs; i++) {
      await app.executeScript(`location.hash = "#/projects"; return true;`);
      await app.waitFor(`return !!document.querySelector('[data-testid="page-projects"]');`);
      times.push(await measureRun(app, measure(page), { name: page, last: i === runs - 1 }));
      floors.push(await app.executeScript(FLOOR[page]));
      if (WHOLE[page]) whole.push(await app.executeScript(WHOLE[page]));
    }
    const extra = whole.length ? ` (whole collections ${median(whole).toFixed(1)} ms)` : "";
    failed = !reportPage({ name: page, path: `${page} page (experiments-render)`, times, reads: floors, extra }) || failed;
  }
} finally {
  await bench.end(app);
}
process.exit(failed ? 1 : 0);
