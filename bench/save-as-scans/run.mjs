// The two start-up scans of save-as operations in the real window: 100 finalizations left waiting
// for presentation and 250 commits of unknown outcome, all written by the real save-as commands of
// a marlune-headless process that was then killed. Each run puts the database back into that state,
// times both scans together in the page (the commands they send recorded on the way), then sends the
// same commands, one after another, through marlune-headless on a copy of the same database: the
// floor. Also timed: the Literature page with its notice, from the hash change to the notice shown.
// Targets: the scans within 1.5× of the floor, the page under 300 ms.
//   node bench/save-as-scans/run.mjs <build-dir> [runs]
import { spawnSync } from "node:child_process";
import { copyFileSync, cpSync, mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { performance } from "node:perf_hooks";

import { freshDataHome, appEnvironment, startApp } from "../../e2e/lib/app.mjs";
import { pageDriver, startWithRoot } from "../../e2e/lib/pages.mjs";
import { driveSaveAs, startHeadless } from "../../e2e/lib/saveAsRoad.mjs";
import { tableRow } from "../table.mjs";
import { median, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 5);
const RATIO_TARGET = 1.5;
const PAGE_TARGET = 300;
const FINALIZATIONS = 100;
const UNKNOWN_COMMITS = 250;
const ENTRIES = 10;

const databaseOf = (dataHome) => join(dataHome, "data", "local.vorlix.desktop", "vorlix.sqlite3");

function sqlite(path, sql) {
  const out = spawnSync("sqlite3", ["-cmd", ".timeout 10000", path, sql], { encoding: "utf8" });
  if (out.status !== 0) throw new Error(`sqlite3: ${out.stderr}`);
  return out.stdout.trim();
}

// The save-as rows of the seeded state, copied back over whatever the scans made of them.
const SAVE_AS_TABLES = [
  "save_as_reconciliation_audit_events", "save_as_reconciliation_action_receipts", "manuscript_save_as_finalizations",
  "manuscript_save_as_candidate_custody", "manuscript_save_as_operations",
];
function restoreSeed(database, template) {
  const rows = [...SAVE_AS_TABLES.map((t) => [t, "1"]), ["file_refs", "id LIKE 'save-as-d2-%'"], ["operation_logs", "id LIKE 'save-as-%'"]];
  sqlite(database, `PRAGMA foreign_keys=OFF; ATTACH ${JSON.stringify(template)} AS seed; BEGIN IMMEDIATE;
    ${rows.map(([t, where]) => `DELETE FROM main.${t} WHERE ${where};`).join("\n")}
    ${[...rows].reverse().map(([t, where]) => `INSERT INTO main.${t} SELECT * FROM seed.${t} WHERE ${where};`).join("\n")}
    COMMIT;`);
}

// Both scans as the window starts them, timed in the page, with the commands they sent; the
// answer is left in the page and waited for there.
const SCANS = `
  const scans = window.__marluneSaveAsScans;
  const sent = [];
  window.__benchScans = undefined;
  window.__marluneBridgeTap = (cmd, payload) => sent.push([cmd, JSON.parse(JSON.stringify(payload ?? {}))]);
  const started = performance.now();
  const timed = (scan) => scan.then((state) => ({ state, at: performance.now() - started }));
  Promise.all([timed(scans.interrupted.scan("startup")), timed(scans.d2.scan())]).then(([interrupted, d2]) => {
    delete window.__marluneBridgeTap;
    window.__benchScans = { elapsed: performance.now() - started, interruptedAt: interrupted.at, d2At: d2.at, sent,
      incidents: interrupted.state.incidents.length, d2: d2.state.incidents.length, error: interrupted.state.lastError ?? d2.state.error };
  }, (error) => { window.__benchScans = { error: String(error) }; });
  return true;`;

// A scan's "detected" logs are written after it publishes its incidents: idle means no scan promise is pending.
const IDLE = `const s = window.__marluneSaveAsScans; return !!s && !s.interrupted.running && !s.d2.getSnapshot().scanning;`;

// Milliseconds from the hash change to the selected entry's detail with its notice.
const PAGE = `
  return new Promise((done) => {
    const start = performance.now();
    location.hash = "#/literature";
    const check = () => {
      const elapsed = performance.now() - start;
      if (elapsed > 20000) return done(-1);
      if (document.querySelector('[data-testid="literature-detail-title"]') && document.querySelector('[data-testid="interrupted-save-as-notice"]')) return done(elapsed);
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });`;

const bench = await startBenchDisplay();
let app;
let headless;
let failed = false;
try {
  // The profile: a root, a project and the literature entries that own the finalizations.
  app = await startWithRoot();
  await pageDriver(() => app).createProject("Save-as bench project");
  const projectId = await app.executeScript(`return localStorage.getItem("tessary.sharedCurrentProjectSelection");`);
  await app.executeScript(
    `const [projectId, count] = arguments; const at = new Date().toISOString();
     return (async () => { for (let i = 0; i < count; i++) await window.__MARLUNE__.invoke("db_save_record", { tableName: "literatures", record: {
       id: "lit-bench-" + i, title: "Bench literature " + i, authors: "[]", keywords: "[]", tags: "[]", external_ids: "[]", custom_fields: "[]", ai_metadata: "{}",
       reading_status: "unread", is_archived: 0, primary_project_id: projectId, schema_version: 2, source: "user", created_at: at, updated_at: at, deleted_at: null } });
       return true; })();`,
    [projectId, ENTRIES],
  );
  await app.stop();

  // The operations, through the real commands of a process that is then killed. The unknown
  // commits come first, so the scan's list of 250 reconcilable operations holds all of them.
  const copies = join(app.dataHome, "copies");
  mkdirSync(copies);
  headless = startHeadless(app.env);
  const seedStarted = performance.now();
  for (let i = 0; i < UNKNOWN_COMMITS; i++) {
    await driveSaveAs(headless.invoke, {
      operationId: `save-as-bench-d2-${i}`, owner: { ownerType: "experiment", ownerId: `experiment-bench-${i}`, channel: "primary" },
      source: { fileRefId: `source-d2-${i}`, pathIdentityKey: `/bench/sources/d2-${i}.md`, text: `# Unknown commit ${i}\n` },
      targetPath: join(copies, `d2-${i}.md`), until: "d2_unknown",
    });
  }
  for (let i = 0; i < FINALIZATIONS; i++) {
    await driveSaveAs(headless.invoke, {
      operationId: `save-as-bench-fin-${i}`, owner: { ownerType: "literature", ownerId: `lit-bench-${i % ENTRIES}`, channel: "literature_outline" },
      source: { fileRefId: `source-fin-${i}`, pathIdentityKey: `/bench/sources/fin-${i}.md`, text: `# Finalization ${i}\n` },
      targetPath: join(copies, `fin-${i}.md`), until: "presented",
    });
  }
  await headless.kill();
  headless = undefined;
  console.log(`seeded ${UNKNOWN_COMMITS} unknown commits and ${FINALIZATIONS} finalizations in ${((performance.now() - seedStarted) / 1000).toFixed(1)} s`);
  const template = join(app.dataHome, "seed.sqlite3");
  copyFileSync(databaseOf(app.dataHome), template);

  // The floor's profile: a copy of the window's, for marlune-headless alone.
  const floorHome = freshDataHome();
  cpSync(join(app.dataHome, "data"), join(floorHome, "data"), { recursive: true });
  const floorEnv = appEnvironment(floorHome);

  app = await startApp({ dataHome: app.dataHome });
  await app.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 30000 });
  const page = pageDriver(() => app);
  const windowTimes = [];
  const floorTimes = [];
  const pageTimes = [];
  for (let run = 0; run < runs; run++) {
    // The page the window opens on; no page of operation logs reloads while the scans write theirs.
    await page.go("projects");
    await app.waitFor(IDLE, { timeoutMs: 120000 });
    restoreSeed(databaseOf(app.dataHome), template);
    await app.executeScript(SCANS);
    const scanned = await app.waitFor(`return window.__benchScans;`, { timeoutMs: 300000, intervalMs: 500 });
    if (scanned.error || scanned.incidents !== FINALIZATIONS || scanned.d2 !== UNKNOWN_COMMITS)
      throw new Error(`the window's scans found ${scanned.incidents} and ${scanned.d2} (${scanned.error ?? "no error"})`);
    windowTimes.push(scanned.elapsed);
    {
      const counts = {};
      for (const [cmd, payload] of scanned.sent) { const key = payload.tableName ? `${cmd}:${payload.tableName}` : cmd; counts[key] = (counts[key] ?? 0) + 1; }
      console.log(`commands of one scan pair: ${JSON.stringify(counts)}`);
    }

    // The same commands through marlune-headless on the seeded state.
    copyFileSync(template, databaseOf(floorHome));
    headless = startHeadless(floorEnv);
    await headless.invoke("app_health");
    const started = performance.now();
    for (const [cmd, payload] of scanned.sent) await headless.invoke(cmd, payload).catch(() => undefined);
    floorTimes.push(performance.now() - started);
    await headless.kill();
    headless = undefined;

    // The Literature page with the selected entry's notice, after the scans.
    pageTimes.push(await app.executeScript(PAGE));
    console.log(`run ${run + 1}: window ${windowTimes.at(-1).toFixed(0)} ms (interrupted ${scanned.interruptedAt.toFixed(0)}, d2 ${scanned.d2At.toFixed(0)}), headless ${floorTimes.at(-1).toFixed(0)} ms (${scanned.sent.length} commands), literature page ${pageTimes.at(-1).toFixed(0)} ms`);
  }
  const w = median(windowTimes);
  const f = median(floorTimes);
  const ratio = w / f;
  const p = median(pageTimes);
  const scansOk = ratio <= RATIO_TARGET;
  const pageOk = p >= 0 && p < PAGE_TARGET;
  failed = !scansOk || !pageOk;
  console.log(`save-as start-up scans: window ${w.toFixed(1)} ms vs headless ${f.toFixed(1)} ms (medians of ${runs}): ratio ${ratio.toFixed(2)}x (target ${RATIO_TARGET}x) ${scansOk ? "OK" : "OVER"}`);
  console.log(`literature page with its notice: median ${p.toFixed(1)} ms (target < ${PAGE_TARGET} ms) ${pageOk ? "OK" : "OVER"}`);
  tableRow({ path: "save-as start-up scans (save-as-scans)", measured: w, floor: f, target: `≤ ${RATIO_TARGET}×`, ok: scansOk });
  tableRow({ path: "literature page with its save-as notice (save-as-scans)", measured: p, target: `< ${PAGE_TARGET} ms`, ok: pageOk });
} finally {
  await headless?.kill().catch(() => {});
  await bench.end(app);
}
process.exit(failed ? 1 : 0);
