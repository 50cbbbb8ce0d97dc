// Repaint cost of the Outputs page with and without a blurred card shadow (the 2-px blur the cards once
// had, beside the unblurred shade they carry now), in one window:
// the page is shown with a small seed, then the whole window is repainted again and again (the
// body's background flips between two near-white tints), the frame gaps timed; the blurred shadow
// is put back through a style rule for the comparison. Alternated pairs, median of each.
//   node bench/outputs-render/paint.mjs <build-dir> [pairs]
import { resolve } from "node:path";

import { pageDriver, startWithRoot } from "../../e2e/lib/pages.mjs";
import { median, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const pairs = Number(process.argv[3] ?? 5);

const SEED = `window.__benchSeed = (async () => {
  const save = (tableName, record) => window.__MARLUNE__.invoke("db_save_record", { tableName, record });
  const envelope = JSON.parse(localStorage.getItem("vorlix.planning.v1"));
  const projectId = envelope.snapshot.projects.find((p) => !p.deletedAt).id;
  const at = (n) => new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString();
  const base = (id, n) => ({ id, project_id: projectId, created_at: at(n), updated_at: at(n), deleted_at: null, schema_version: 1, custom_fields: "[]" });
  const summary = JSON.stringify({ other: "bench" });
  let n = 0;
  for (let i = 0; i < 40; i++) {
    await save("result_items", { ...base("ri-" + i, n++), title: "Result " + i, source_type: "manual", source_id: "manual:ri-" + i, result_type: "data", status: "marked", summary: "s", structured_summary: summary, tags: "[]", is_asset: 1, usable_for: "[]" });
    await save("findings", { ...base("fi-" + i, n++), title: "Finding " + i, summary: "s", status: "confirmed", finding_type: "other", structured_summary: summary, tags: "[]" });
    await save("output_candidates", { ...base("oc-" + i, n++), title: "Candidate " + i, description: "d", status: "pending_evaluation", candidate_type: "paper", structured_summary: summary, tags: "[]" });
    await save("output_gaps", { ...base("og-" + i, n++), title: "Gap " + i, description: "d", status: "pending", gap_type: "analysis", structured_summary: summary, priority: "medium" });
    await save("outputs", { ...base("ro-" + i, n++), output_name: "Output " + i, description: "d", status: "draft", output_type: "other", structured_summary: summary, usable_for_paper: 0, provenance: "{}" });
  }
  return projectId;
})().then((id) => (window.__benchSeeded = id), (e) => (window.__benchSeeded = "failed: " + e));
return true;`;

// Milliseconds per full repaint: the mean frame gap over 12 frames, each flipping the background.
const REPAINT = `
  const blurred = arguments[0];
  let rule = document.getElementById("bench-blurred-shadow");
  if (blurred && !rule) {
    rule = document.createElement("style");
    rule.id = "bench-blurred-shadow";
    rule.textContent = ".outputs-page .page-card:not(.outputs-detail) { box-shadow: 0 1px 2px rgba(15, 23, 42, 0.04) !important; }";
    document.head.append(rule);
  }
  if (!blurred) rule?.remove();
  return new Promise((done) => {
    let frames = 0;
    let first;
    const step = (at) => {
      if (frames === 0) first = at;
      document.body.style.backgroundColor = frames % 2 ? "#fefefe" : "#fdfdfd";
      if (++frames > 12) return done((at - first) / 12);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });`;

const bench = await startBenchDisplay();
let app;
try {
  app = await startWithRoot();
  await pageDriver(() => app).createProject("Bench project");
  await app.executeScript(SEED);
  console.log(`seeded project: ${await app.waitFor("return window.__benchSeeded;", { timeoutMs: 600000 })}`);
  await app.executeScript(`location.hash = "#/outputs"; return true;`);
  await app.waitFor(`return document.querySelectorAll('[data-testid="outputs-list-card"]').length > 0;`, { timeoutMs: 60000 });
  const shadow = await app.executeScript(`return getComputedStyle(document.querySelector(".outputs-layer")).boxShadow;`);
  const cheap = [];
  const blurred = [];
  for (let i = 0; i < pairs; i++) {
    blurred.push(await app.executeScript(REPAINT, [true]));
    cheap.push(await app.executeScript(REPAINT, [false]));
  }
  console.log(`layer card shadow as built: ${shadow}`);
  console.log(`full repaint with the blurred shadow: median ${median(blurred).toFixed(1)} ms (${blurred.map((t) => t.toFixed(0)).join(", ")})`);
  console.log(`full repaint as built: median ${median(cheap).toFixed(1)} ms (${cheap.map((t) => t.toFixed(0)).join(", ")})`);
} finally {
  await bench.end(app);
}
