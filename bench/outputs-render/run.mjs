// Render time of the Outputs page in the real window with one large project: 2,000 objects (400
// per layer), 3,000 conversion relations, 2,000 source links and 1,000 file references. Measured
// from the hash change to the five lists shown with one object selected in each layer, median of
// several runs; printed beside the floor, the page's own record reads timed in the same run.
// Target: see pageVerdict in windowBench.mjs.
//   node bench/outputs-render/run.mjs <build-dir> [runs]
import { resolve } from "node:path";

import { pageDriver, startWithRoot } from "../../e2e/lib/pages.mjs";
import { OUTPUT_LAYER_FIELDS } from "../../e2e/lib/yearSeed.mjs";
import { measureRun, reportPage, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 5);
const PER_LAYER = 400;

// Stored through the record commands, in the page; the project is the first of the planning store.
const SEED = `window.__benchSeed = (async () => {
  const save = (tableName, record) => window.__MARLUNE__.invoke("db_save_record", { tableName, record });
  const envelope = JSON.parse(localStorage.getItem("vorlix.planning.v1"));
  const projectId = envelope.snapshot.projects.find((p) => !p.deletedAt).id;
  const at = (n) => new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString();
  const base = (id, n) => ({ id, project_id: projectId, created_at: at(n), updated_at: at(n), deleted_at: null, schema_version: 1, custom_fields: "[]" });
  ${OUTPUT_LAYER_FIELDS}
  const ids = {};
  let n = 0;
  for (const [table, layer, fields] of layers) {
    ids[layer] = [];
    for (let i = 0; i < ${PER_LAYER}; i++) {
      const id = layer + "-bench-" + i;
      ids[layer].push(id);
      await save(table, { ...base(id, n++), ...fields(id, i) });
    }
  }
  const pairs = [["resultItem", "finding", "evidence_for"], ["finding", "outputCandidate", "supports"], ["outputGap", "outputCandidate", "blocks"]];
  for (let r = 0; r < 3000; r++) {
    const [s, t, type] = pairs[r % 3];
    const k = Math.floor(r / 3);
    await save("output_conversion_relations", { id: "rel-bench-" + r, project_id: projectId, source_type: s, source_id: ids[s][k % ${PER_LAYER}], target_type: t,
      target_id: ids[t][(k * 7 + Math.floor(k / ${PER_LAYER})) % ${PER_LAYER}], relation_type: type, note: null, schema_version: 1, created_at: at(n), updated_at: at(n++), deleted_at: null });
  }
  for (let l = 0; l < 2000; l++) {
    await save("output_source_links", { id: "src-bench-" + l, project_id: projectId, owner_type: "finding", owner_id: ids.finding[l % ${PER_LAYER}], source_type: "other",
      source_id: null, source_title_snapshot: "Source " + l, source_summary_snapshot: null, source_note: null, relation_type: "manual", order_index: Math.floor(l / ${PER_LAYER}),
      schema_version: 1, created_at: at(n), updated_at: at(n++), deleted_at: null });
  }
  for (let f = 0; f < 1000; f++) {
    const layer = ["resultItem", "finding", "outputCandidate", "outputGap", "researchOutput"][f % 5];
    await save("file_refs", { id: "file-bench-" + f, owner_type: layer, owner_id: ids[layer][f % ${PER_LAYER}], manuscript_channel: "primary", resource_kind: "file",
      file_role: "attachment", location_mode: "external", file_type: "other", path: "/data/bench/file-" + f + ".csv", path_identity_key: "/data/bench/file-" + f + ".csv", title: "file-" + f + ".csv",
      description: null, candidate_request_id: null, candidate_occurred_at: null, schema_version: 1, source: "user", custom_fields: "[]", created_at: at(n), updated_at: at(n++), deleted_at: null });
  }
  return projectId;
})().then((id) => (window.__benchSeeded = id), (e) => (window.__benchSeeded = "failed: " + e));
return true;`;

const LAYERS = ["resultItem", "finding", "outputCandidate", "outputGap", "researchOutput"];

// Milliseconds from the hash change to the five lists, then on to one selected detail per layer.
const MEASURE = `
  return new Promise((done) => {
    const start = performance.now();
    location.hash = "#/outputs";
    const layers = ${JSON.stringify(LAYERS)};
    const cards = (layer) => document.querySelectorAll('[data-testid="outputs-layer-' + layer + '"] [data-testid="outputs-list-card"]');
    // A long list draws only its cards in view; its end marker tells how many it holds.
    const held = (layer) => Number(document.querySelector('[data-testid="outputs-layer-' + layer + '"] [data-testid="windowed-list-end"]')?.dataset.count ?? cards(layer).length);
    const listed = () => layers.every((layer) => held(layer) === ${PER_LAYER} && cards(layer).length > 0);
    const detailed = () => layers.every((layer) => !!document.querySelector('[data-testid="outputs-detail-' + layer + '"]'));
    let clicked = false;
    const check = () => {
      const elapsed = performance.now() - start;
      if (elapsed > 20000) return done(-1);
      if (!clicked && listed()) {
        clicked = true;
        for (const layer of layers) cards(layer)[0].click();
      }
      if (clicked && detailed()) return done(elapsed);
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });`;

// The floor: the record reads the page cannot do without, the five layers' records (a chosen
// object's relations, references and sources are read for it alone).
const FLOOR = `
  return (async () => {
    const start = performance.now();
    await Promise.all(["result_items", "findings", "output_candidates", "output_gaps", "outputs"]
      .map((tableName) => window.__MARLUNE__.invoke("db_list_records", { tableName })));
    return performance.now() - start;
  })();`;

const bench = await startBenchDisplay();
let app;
let failed = false;
try {
  app = await startWithRoot();
  // One project through the Projects page, then the records.
  await pageDriver(() => app).createProject("Bench project");
  await app.executeScript(SEED);
  console.log(`seeded project: ${await app.waitFor("return window.__benchSeeded;", { timeoutMs: 600000 })}`);
  const times = [];
  const floors = [];
  for (let i = 0; i < runs; i++) {
    await app.executeScript(`location.hash = "#/settings"; return true;`);
    await app.waitFor(`return !!document.querySelector('[data-testid="page-settings"]');`);
    floors.push(await app.executeScript(FLOOR));
    times.push(await measureRun(app, MEASURE, { name: "outputs", last: i === runs - 1 }));
  }
  failed = !reportPage({ name: "outputs", path: "outputs page (outputs-render)", times, reads: floors });
} finally {
  await bench.end(app);
}
process.exit(failed ? 1 : 0);
