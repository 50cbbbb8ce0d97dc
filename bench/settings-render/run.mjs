// Render time of the Settings page in the real window: with 10,000 operation logs, from the hash
// change to the operation center listing the newest logs; and the preview of a 2,000,000-byte
// import file, from the file input's change to the preview shown. Each a median of several runs,
// printed beside its floor timed in the same run (the read of the newest logs the page shows, with
// the full db_list_records read printed for comparison; JSON.parse of the file's text in the page).
// Target: see pageVerdict in windowBench.mjs.
//   node bench/settings-render/run.mjs <build-dir> [runs]
import { writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

import { startWithRoot } from "../../e2e/lib/pages.mjs";
import { measureRun, median, reportPage, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 5);
const LOGS = 10000;
const FILE_BYTES = 2000000;

// Logs go in through the record command the collection uses, a slice per script.
const SEED_SLICE = `return (async (from, to) => {
  const now = Date.now();
  for (let i = from; i < to; i++) {
    const at = new Date(now - i * 60000).toISOString();
    await window.__MARLUNE__.invoke("db_save_record", { tableName: "operation_logs", record: {
      id: "operation-log-bench-" + i, operation_type: "update", source: "user", module: "experiment", status: "success", risk_level: "low",
      summary: "Bench log " + i, actor_id: "local_user", actor_label: "Local user", target: JSON.stringify({ entityType: "experiment", entityId: "x" + i, title: "X " + i }),
      refresh_keys: "[]", schema_version: 1, created_at: at, updated_at: at, deleted_at: null } });
  }
  return to - from;
})(arguments[0], arguments[1]).catch((error) => "seed failed: " + (error?.message ?? String(error)));`;

const LOG_LIST = `
  return new Promise((done) => {
    const start = performance.now();
    location.hash = "#/settings";
    const check = () => {
      const elapsed = performance.now() - start;
      if (elapsed > 20000) return done(-1);
      const first = document.querySelector('[data-testid="operation-log-entry"]');
      if (first && first.textContent.includes("Bench log 0")) return done(elapsed);
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });`;

const LOG_FLOOR = `return (async () => {
  const start = performance.now();
  await window.__MARLUNE__.invoke("db_list_newest_records", { tableName: "operation_logs", limit: 12 });
  return performance.now() - start;
})();`;

const LOG_FULL_READ = `return (async () => {
  const start = performance.now();
  await window.__MARLUNE__.invoke("db_list_records", { tableName: "operation_logs" });
  return performance.now() - start;
})();`;

// A valid import of one project and as many experiments as fit in FILE_BYTES bytes, padded with
// trailing white space to exactly that size.
function importText() {
  const filler = "火候与糖醋比例的记录。".repeat(20);
  const experiments = [];
  const wrap = () => JSON.stringify({ schema: "marlune.project-import", version: 1, project: { ref: "p", title: "Bench import" }, objects: { experiments } });
  let size = Buffer.byteLength(wrap());
  for (let i = 0; ; i++) {
    const experiment = { ref: `e${i}`, title: `Bench experiment ${i}`, conditionSummary: filler, methodSummary: filler };
    const added = Buffer.byteLength(JSON.stringify(experiment)) + 1;
    if (size + added > FILE_BYTES) break;
    experiments.push(experiment);
    size += added;
  }
  const text = wrap();
  return text + " ".repeat(FILE_BYTES - Buffer.byteLength(text));
}

// Armed before the file is chosen: the change event starts the clock, the preview stops it.
const ARM_PREVIEW = `
  const input = document.querySelector('[data-testid="data-import-file"]');
  input.hidden = false;
  window.__previewTime = undefined;
  input.addEventListener("change", () => {
    const start = performance.now();
    const check = () => {
      const elapsed = performance.now() - start;
      if (elapsed > 20000) return void (window.__previewTime = -1);
      if (document.querySelector('[data-testid="data-import-preview"]')) return void (window.__previewTime = elapsed);
      if (document.querySelector('[data-testid="data-import-issues"]')) return void (window.__previewTime = "issues: " + document.querySelector('[data-testid="data-import-issues"]').textContent);
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  }, { capture: true, once: true });
  return true;`;

const PARSE_FLOOR = `const text = arguments[0]; const start = performance.now(); JSON.parse(text); return performance.now() - start;`;


const bench = await startBenchDisplay();
let app;
let failed = false;
try {
  app = await startWithRoot();
  for (let from = 0; from < LOGS; from += 500) {
    const answer = await app.executeScript(SEED_SLICE, [from, from + 500]);
    if (typeof answer !== "number") throw new Error(String(answer));
  }
  console.log(`seeded operation logs: ${LOGS}`);

  const times = [];
  const floors = [];
  const fullReads = [];
  for (let i = 0; i < runs; i++) {
    await app.executeScript(`location.hash = "#/projects"; return true;`);
    await app.waitFor(`return !!document.querySelector('[data-testid="page-projects"]');`);
    floors.push(await app.executeScript(LOG_FLOOR));
    fullReads.push(await app.executeScript(LOG_FULL_READ));
    times.push(await measureRun(app, LOG_LIST, { name: "settings", last: i === runs - 1 }));
  }
  failed = !reportPage({ name: "settings with 10,000 operation logs", path: "settings with 10,000 operation logs (settings-render)", times, reads: floors }) || failed;
  console.log(`  every log through db_list_records: median ${median(fullReads).toFixed(1)} ms`);

  const text = importText();
  const previews = [];
  const parses = [];
  for (let i = 0; i < runs; i++) {
    // A new name each run, so the input sees a change every time.
    const file = join(app.dataHome, `bench-import-${i}.json`);
    writeFileSync(file, text);
    await app.waitFor(`return !!document.querySelector('[data-testid="data-import-file"]') && !document.querySelector('[data-testid="data-import-file"]').disabled;`);
    await app.executeScript(ARM_PREVIEW);
    await app.sendKeys(await app.findElement('[data-testid="data-import-file"]'), file);
    const elapsed = await app.waitFor(`return window.__previewTime;`, { timeoutMs: 30000 });
    if (typeof elapsed !== "number") throw new Error(`preview: ${elapsed}`);
    previews.push(elapsed);
    parses.push(await app.executeScript(PARSE_FLOOR, [text]));
    await app.executeScript(`document.querySelector('[data-testid="data-import-cancel"]').click(); return true;`);
  }
  const preview = `preview of a ${FILE_BYTES.toLocaleString("en-US")}-byte import file`;
  failed = !reportPage({ name: preview, path: `${preview} (settings-render)`, times: previews, reads: parses, readsLabel: "JSON.parse of its text" }) || failed;
} finally {
  await bench.end(app);
}
process.exit(failed ? 1 : 0);
