// The web view's message bridge against its floor, in the real window: a small command's round
// trip from the page, and a read of 20,000 records from invoke to the page holding them, each
// beside the same command sent through marlune-headless (request written to reply line read) plus,
// for the large read, the page's own JSON.parse of the reply's text.
// Targets: the small command within the headless round trip + 0.5 ms; the large read within 1.5×
// of its floor.
//   node bench/bridge/run.mjs <build-dir> [runs]
import { spawnSync } from "node:child_process";
import { join, resolve } from "node:path";
import { performance } from "node:perf_hooks";

import { startApp } from "../../e2e/lib/app.mjs";
import { startHeadless } from "../../e2e/lib/saveAsRoad.mjs";
import { tableRow } from "../table.mjs";
import { median, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 5);
const ROWS = 20000;
const SMALL_CALLS = 300;
const SMALL_SLACK_MS = 0.5;
const LARGE_TARGET = 1.5;

const databaseOf = (dataHome) => join(dataHome, "data", "local.vorlix.desktop", "vorlix.sqlite3");

// Rows shaped like a year's tasks, written straight into the database while no process holds it.
function seed(database) {
  const sql = `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS - 1})
    INSERT INTO tasks (id, project_id, title, description, task_type, priority, status, acceptance_criteria, created_at, updated_at)
    SELECT 'task-bench-' || i, 'project-bench', 'Task ' || i || ' — 任务', 'A task of the bridge benchmark, with a line of text.\nAnd a second.',
      'task', 'medium', 'todo', '', strftime('%Y-%m-%dT%H:%M:%fZ', 1700000000 + i, 'unixepoch'), strftime('%Y-%m-%dT%H:%M:%fZ', 1700000000 + i, 'unixepoch') FROM n;`;
  const out = spawnSync("sqlite3", ["-cmd", ".timeout 10000", database, sql], { encoding: "utf8" });
  if (out.status !== 0) throw new Error(`sqlite3: ${out.stderr}`);
}

const IN_PAGE = `
  const [smallCalls] = arguments;
  return (async () => {
    const invoke = window.__MARLUNE__.invoke;
    await invoke("app_health");
    let started = performance.now();
    for (let i = 0; i < smallCalls; i++) await invoke("app_health");
    const small = (performance.now() - started) / smallCalls;
    started = performance.now();
    const rows = await invoke("db_list_records", { tableName: "tasks" });
    const large = performance.now() - started;
    const text = JSON.stringify(rows);
    started = performance.now();
    const parsed = JSON.parse(text);
    const parse = performance.now() - started;
    return { small, large, parse, rows: rows.length, same: parsed.length === rows.length, bytes: text.length };
  })();`;

// The restarted window's own start-up reads share its first seconds with the bench: small commands
// are sent until they have ended, and the round trip is measured after them.
const SETTLE = `return (async () => {
  const until = performance.now() + 3000;
  while (performance.now() < until) await window.__MARLUNE__.invoke("app_health");
  return true;
})();`;

const bench = await startBenchDisplay();
let app;
let headless;
let failed = false;
try {
  app = await startApp();
  await app.executeScript(`return window.__MARLUNE__.invoke("app_health");`);
  await app.stop();
  seed(databaseOf(app.dataHome));
  app = await startApp({ dataHome: app.dataHome });
  await app.executeScript(SETTLE);

  const page = { small: [], large: [], parse: [] };
  const floor = { small: [], large: [] };
  let bytes = 0;
  for (let run = 0; run < runs; run++) {
    const r = await app.executeScript(IN_PAGE, [SMALL_CALLS]);
    if (r.rows !== ROWS || !r.same) throw new Error(`the page read ${r.rows} rows`);
    page.small.push(r.small);
    page.large.push(r.large);
    page.parse.push(r.parse);
    bytes = r.bytes;
  }
  const env = app.env;
  await app.stop();
  app = undefined;

  headless = startHeadless(env);
  await headless.invoke("app_health");
  for (let run = 0; run < runs; run++) {
    let started = performance.now();
    for (let i = 0; i < SMALL_CALLS; i++) await headless.invoke("app_health");
    floor.small.push((performance.now() - started) / SMALL_CALLS);
    started = performance.now();
    await headless.invoke("db_list_records", { tableName: "tasks" });
    floor.large.push(performance.now() - started);
  }

  const small = median(page.small);
  const smallFloor = median(floor.small);
  const large = median(page.large);
  const largeFloor = median(floor.large) + median(page.parse);
  const smallOk = small <= smallFloor + SMALL_SLACK_MS;
  const largeOk = large / largeFloor <= LARGE_TARGET;
  failed = !smallOk || !largeOk;
  console.log(`bridge small command: window ${(small * 1000).toFixed(0)} µs vs headless ${(smallFloor * 1000).toFixed(0)} µs (medians of ${runs} × ${SMALL_CALLS}) ${smallOk ? "OK" : "OVER"}`);
  console.log(`bridge ${ROWS} rows (${(bytes / 1e6).toFixed(1)} MB): window ${large.toFixed(1)} ms vs headless ${median(floor.large).toFixed(1)} ms + page JSON.parse ${median(page.parse).toFixed(1)} ms: ratio ${(large / largeFloor).toFixed(2)}x (target ${LARGE_TARGET}x) ${largeOk ? "OK" : "OVER"}`);
  tableRow({ path: "bridge small command (bridge)", measured: small, floor: smallFloor, target: `≤ floor + ${SMALL_SLACK_MS} ms`, ok: smallOk });
  tableRow({ path: `bridge read of ${ROWS} rows (bridge)`, measured: large, floor: largeFloor, target: `≤ ${LARGE_TARGET}×`, ok: largeOk });
} finally {
  await headless?.kill().catch(() => {});
  await bench.end(app);
}
process.exit(failed ? 1 : 0);
