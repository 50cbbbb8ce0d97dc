// Render time of the Literature page in the real window: 2,000 literature entries over 40
// projects, 6,000 literature links and 2,000 file references. Measured from the hash change to the
// list shown with the first entry's detail loaded, median of several runs; printed beside the
// floor, the page's own record reads timed in the same run. Target: see pageVerdict in windowBench.mjs.
//   node bench/literature-render/run.mjs <build-dir> [runs]
import { resolve } from "node:path";

import { pageDriver, startWithRoot } from "../../e2e/lib/pages.mjs";
import { measureRun, reportPage, startBenchDisplay } from "../windowBench.mjs";

process.env.MARLUNE_E2E_BUILD = resolve(process.argv[2] ?? "build");
const runs = Number(process.argv[3] ?? 5);
const ENTRIES = 2000;
const PROJECTS = 40;

// 39 more projects beside the one made through the Projects page, written into the planning
// store the page reads at start; the page is then reloaded.
const MORE_PROJECTS = `
  const envelope = JSON.parse(localStorage.getItem("vorlix.planning.v1"));
  const first = envelope.snapshot.projects.find((p) => !p.deletedAt && p.title === "Bench project");
  for (let i = 1; i < ${PROJECTS}; i++) envelope.snapshot.projects.push({ ...first, id: "project-bench-" + i, title: "Bench project " + i });
  envelope.revision = String(Number(envelope.revision) + 1);
  localStorage.setItem("vorlix.planning.v1", JSON.stringify(envelope));
  location.reload();
  return true;`;

// Stored through the record commands, in the page.
const SEED = `window.__benchSeed = (async () => {
  const save = (tableName, record) => window.__MARLUNE__.invoke("db_save_record", { tableName, record });
  const envelope = JSON.parse(localStorage.getItem("vorlix.planning.v1"));
  // The bench's own projects, not the demo project of the first launch.
  const projects = envelope.snapshot.projects.filter((p) => !p.deletedAt && p.title.startsWith("Bench project")).map((p) => p.id);
  const at = (n) => new Date(Date.UTC(2026, 0, 1) + n * 60000).toISOString();
  let n = 0;
  for (let i = 0; i < ${ENTRIES}; i++) {
    await save("literatures", { id: "lit-bench-" + i, title: "Literature " + i, authors: JSON.stringify([{ name: "Author " + i }, { name: "Second" }]), year: 2000 + (i % 25),
      venue: "Venue", keywords: JSON.stringify(["k" + (i % 7)]), tags: "[]", external_ids: "[]", custom_fields: "[]", ai_metadata: "{}", reading_status: ["unread", "reading", "summarized", "reused"][i % 4],
      importance: "useful", primary_project_id: projects[i % projects.length], is_archived: 0, schema_version: 2, source: "user", created_at: at(n), updated_at: at(n++), deleted_at: null });
  }
  for (let l = 0; l < 3 * ${ENTRIES}; l++) {
    const i = l % ${ENTRIES};
    await save("literature_links", { id: "link-bench-" + l, literature_id: "lit-bench-" + i, target_type: "project", target_id: projects[(i + Math.floor(l / ${ENTRIES})) % projects.length],
      project_id: null, relation_type: ["background_support", "method_reference", "baseline"][Math.floor(l / ${ENTRIES})], schema_version: 2, tags: "[]", custom_fields: "[]", ai_metadata: "{}",
      created_at: at(n), updated_at: at(n++), deleted_at: null });
  }
  for (let f = 0; f < ${ENTRIES}; f++) {
    await save("file_refs", { id: "file-bench-" + f, owner_type: "literature", owner_id: "lit-bench-" + f, manuscript_channel: "literature_outline", resource_kind: "file",
      file_role: "attachment", location_mode: "external", file_type: "pdf", path: "/data/bench/paper-" + f + ".pdf", path_identity_key: "/data/bench/paper-" + f + ".pdf", title: "paper-" + f + ".pdf",
      description: null, candidate_request_id: null, candidate_occurred_at: null, schema_version: 1, source: "user", custom_fields: "[]", created_at: at(n), updated_at: at(n++), deleted_at: null });
  }
  return projects.length + " projects";
})().then((id) => (window.__benchSeeded = id), (e) => (window.__benchSeeded = "failed: " + e));
return true;`;

// Milliseconds from the hash change to the list and the first entry's detail.
const MEASURE = `
  return new Promise((done) => {
    const start = performance.now();
    location.hash = "#/literature";
    const check = () => {
      const elapsed = performance.now() - start;
      if (elapsed > 20000) return done(-1);
      const cards = document.querySelectorAll('[data-testid="literature-card"]').length;
      const title = document.querySelector('[data-testid="literature-detail-title"]');
      const outline = document.querySelector('[data-testid="literature-outline-card"]');
      if (cards === ${ENTRIES / PROJECTS} && title && outline) return done(elapsed);
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });`;

// The floor: the page's own record reads for its first screen, timed back to back: the chosen
// project's entries, then the first entry's links and file references.
const FLOOR = `
  return (async () => {
    const invoke = window.__MARLUNE__.invoke;
    const matching = (tableName, column, values) => invoke("db_list_matching_records", { tableName, column, values });
    // The page's project: the shared choice, which its first visit makes when none was made yet.
    const envelope = JSON.parse(localStorage.getItem("vorlix.planning.v1"));
    const project = localStorage.getItem("tessary.sharedCurrentProjectSelection")?.trim() || envelope.snapshot.projects.find((p) => !p.deletedAt).id;
    const start = performance.now();
    const [first] = await matching("literatures", "primary_project_id", [project]);
    const id = first?.id ?? "";
    await Promise.all([matching("literature_links", "literature_id", [id]), matching("file_refs", "owner_id", [id])]);
    return performance.now() - start;
  })();`;

const bench = await startBenchDisplay();
let app;
let failed = false;
try {
  app = await startWithRoot();
  // One project through the Projects page, then the records.
  await pageDriver(() => app).createProject("Bench project");
  await app.executeScript(MORE_PROJECTS);
  await app.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 30000 });
  await app.executeScript(SEED);
  console.log(`seeded project: ${await app.waitFor("return window.__benchSeeded;", { timeoutMs: 600000 })}`);
  const times = [];
  const floors = [];
  for (let i = 0; i < runs; i++) {
    await app.executeScript(`location.hash = "#/settings"; return true;`);
    await app.waitFor(`return !!document.querySelector('[data-testid="page-settings"]');`);
    floors.push(await app.executeScript(FLOOR));
    times.push(await measureRun(app, MEASURE, { name: "literature", last: i === runs - 1 }));
  }
  failed = !reportPage({ name: "literature", path: "literature page (literature-render)", times, reads: floors });
} finally {
  await bench.end(app);
}
process.exit(failed ? 1 : 0);
