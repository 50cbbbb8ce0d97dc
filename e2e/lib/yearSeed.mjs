// A profile with about a year of a researcher's work: the planning store (projects, routes, tasks,
// reviews with their links) written into the page's storage, and the records (experiments with runs
// and metrics, literature with links and files, the five output layers, operation logs and recycle
// entries) saved through the record command, from marlune-headless so that seeding costs seconds.
// Every record belongs to the first project, which is made the selected one, so each page shows
// them on its first visit. `scale` shrinks every count (1 = a full year).
import { startHeadless } from "./headless.mjs";

export const PROJECT = "project-bench";

export function yearCounts(scale = 1) {
  const n = (count, least = 1) => Math.max(least, Math.round(count * scale));
  return {
    projects: n(40, 2), routes: n(2000, 4), tasks: n(2000, 4), reviews: n(900, 3),
    experiments: n(500, 2), runsPerExperiment: scale >= 1 ? 10 : 2, literature: n(2000, 4), outputsPerLayer: n(400, 2),
    operationLogs: n(2000, 4), recycleEntries: n(1000, 2),
  };
}

// Script text the seeds share (the benchmarks' too): \`save\` (a refused row stops the seeding with
// the table and the backend's text), \`at(n)\` n minutes ago, a record's \`row\` fields and the
// experiment and run \`lists\`.
export const SEED_HELPERS = `
  const save = (tableName, record) => window.__MARLUNE__.invoke("db_save_record", { tableName, record }).catch((error) => {
    throw new Error(tableName + ": " + (error?.message ?? String(error)));
  });
  const now = Date.now();
  const at = (n) => new Date(now - n * 60000).toISOString();
  const row = (id, n) => ({ id, created_at: at(n), updated_at: at(n), deleted_at: null });
  const lists = { tags: "[]", condition_items: "[]", method_steps: "[]", variables: "[]", materials: "[]", custom_fields: "[]", schema_version: 2, source: "user" };`;

// Script text: \`layers\`, each output layer's table, layer name and the fields of its i-th record.
export const OUTPUT_LAYER_FIELDS = `
  const summary = JSON.stringify({ other: "bench" });
  const layers = [
    ["result_items", "resultItem", (id, i) => ({ title: "Result " + i, source_type: "manual", source_id: "manual:" + id, result_type: "data", status: "marked", summary: "s", structured_summary: summary, tags: "[]", is_asset: 1, usable_for: "[]" })],
    ["findings", "finding", (id, i) => ({ title: "Finding " + i, summary: "s", status: "confirmed", finding_type: "other", structured_summary: summary, tags: "[]" })],
    ["output_candidates", "outputCandidate", (id, i) => ({ title: "Candidate " + i, description: "d", status: "pending_evaluation", candidate_type: "paper", structured_summary: summary, tags: "[]" })],
    ["output_gaps", "outputGap", (id, i) => ({ title: "Gap " + i, description: "d", status: "pending", gap_type: "analysis", structured_summary: summary, priority: "medium" })],
    ["outputs", "researchOutput", (id, i) => ({ output_name: "Output " + i, description: "d", status: "draft", output_type: "other", structured_summary: summary, usable_for_paper: 0, provenance: "{}" })],
  ];`;

// The planning store as one envelope; the page is reloaded onto it afterwards.
const PLANNING = `
  const c = arguments[0];
  const project = ${JSON.stringify(PROJECT)};
  const day = (n) => new Date(Date.now() + (n - 300) * 86400000).toISOString().slice(0, 10);
  const now = new Date().toISOString();
  const base = { createdAt: now, updatedAt: now, source: "user", schemaVersion: 1, tags: [] };
  const snapshot = { schemaVersion: 1, app: "Vorlix", exportedAt: now, researchDirections: [], projects: [], routeNodes: [], routeCheckpoints: [],
    taskCheckpoints: [], researchRoutines: [], routineCheckIns: [], tasks: [], reviews: [], experimentSummaries: [], entityLinks: [], changeLogs: [] };
  const projectId = (i) => (i === 0 ? project : project + "-" + i);
  for (let p = 0; p < c.projects; p++) {
    snapshot.projects.push({ ...base, id: projectId(p), title: p === 0 ? "Bench project" : "Bench project " + p, description: "Benchmark project " + p, status: "active",
      priority: "medium", orderIndex: p, directionId: "direction-default-research-planning" });
  }
  // Half the routes and tasks in the selected project, the rest spread over the others.
  const owner = (i) => (i % 2 === 0 ? project : projectId(1 + (i % (c.projects - 1))));
  const statuses = ["active", "planned", "completed", "paused"];
  const taskStatuses = ["todo", "doing", "done", "blocked", "delayed"];
  for (let r = 0; r < c.routes; r++) {
    snapshot.routeNodes.push({ ...base, id: "route-bench-" + r, projectId: owner(r), title: "Route " + r, status: statuses[r % 4], captureState: "scheduled", nodeType: "other",
      startDate: day(r % 300), endDate: day((r % 300) + 30), orderIndex: r, showInGantt: true });
  }
  for (let t = 0; t < c.tasks; t++) {
    snapshot.tasks.push({ ...base, id: "task-bench-" + t, projectId: owner(t), routeNodeId: "route-bench-" + t % c.routes, title: "Task " + t, status: taskStatuses[t % 5],
      priority: "medium", taskType: "analysis", timeBucket: "none", captureState: "scheduled", dueDate: day(t % 360), orderIndex: t });
  }
  const types = ["stage", "periodic", "custom"];
  for (let v = 0; v < c.reviews; v++) {
    const id = "review-bench-" + v;
    const reviewType = types[v % 3];
    snapshot.reviews.push({ ...base, id, projectId: project, title: "Review " + v, periodStart: day(v % 300), periodEnd: day((v % 300) + 6), reviewType,
      outlineSections: [{ key: reviewType === "periodic" ? "period_summary" : reviewType === "custom" ? "custom_summary" : "stage_summary", content: "Summary of review " + v + "." }] });
    for (let k = 0; k < 3; k++) {
      // An even route: one of the selected project's.
      const routeIndex = (2 * (v + k)) % (c.routes - (c.routes % 2));
      snapshot.entityLinks.push({ ...base, id: id + "-link-" + k, sourceType: "review", sourceId: id, targetType: "routeNode", targetId: "route-bench-" + routeIndex,
        relationType: "summarizes", description: "Review " + id + " summarizes routeNode." });
    }
  }
  localStorage.setItem("vorlix.planning.v1", JSON.stringify({ envelopeVersion: 1, repositoryEpoch: crypto.randomUUID(), revision: "1", snapshot }));
  localStorage.setItem("tessary.sharedCurrentProjectSelection", project);
  return snapshot.projects.length + snapshot.routeNodes.length + snapshot.tasks.length + snapshot.reviews.length;`;

// The records, saved through marlune-headless on the window's profile with the record command the
// pages use: the body of an async function of the counts \`c\` and \`put(tableName, record)\`.
const RECORD_SAVES = `
    const project = ${JSON.stringify(PROJECT)};
    ${SEED_HELPERS}
    const local = { created_local_date: "2026-01-02", created_local_time: "0900" };
    const fileRef = (id, n, ownerType, ownerId, channel, path) => ({ ...row(id, n), owner_type: ownerType, owner_id: ownerId, manuscript_channel: channel, resource_kind: "file",
      file_role: "attachment", location_mode: "external", file_type: "other", path, path_identity_key: path, title: path.split("/").pop(), schema_version: 1, source: "user", custom_fields: "[]" });
    let count = 0;
    for (let e = 0; e < c.experiments; e++) {
      const experimentId = "experiment-bench-" + e;
      await put("experiments", { ...row(experimentId, e), ...local, ...lists, project_id: project, title: "Experiment " + e, status: "running", experiment_name: "Experiment " + e,
        machine_object: "", fault_type: "unknown", sensor_config: "", data_path: "", result_summary: "", workspace_title_identity: "experiment-" + e });
      for (let r = 0; r < c.runsPerExperiment; r++) {
        const runId = experimentId + "-run-" + r;
        await put("experiment_runs", { ...row(runId, e), ...local, ...lists, experiment_id: experimentId, project_id: project, title: "Run " + e + "." + r, status: "completed", workspace_title_identity: "run-" + r });
        for (let m = 0; m < 2; m++) await put("result_metrics", { ...row(runId + "-m" + m, e), run_id: runId, experiment_id: experimentId, name: "Metric " + m, value: String(m), tags: "[]", schema_version: 2, source: "user", custom_fields: "[]" });
        count += 3;
      }
      for (let f = 0; f < 4; f++) await put("file_refs", fileRef(experimentId + "-f" + f, e, "experiment", experimentId, "primary", "/data/" + e + "/f" + f + ".csv"));
      count += 5;
    }
    for (let i = 0; i < c.literature; i++) {
      const id = "lit-bench-" + i;
      await put("literatures", { ...row(id, i), title: "Literature " + i, authors: JSON.stringify([{ name: "Author " + i }, { name: "Second" }]), year: 2000 + (i % 25), venue: "Venue",
        keywords: JSON.stringify(["k" + (i % 7)]), tags: "[]", external_ids: "[]", custom_fields: "[]", ai_metadata: "{}", reading_status: ["unread", "reading", "summarized", "reused"][i % 4],
        importance: "useful", primary_project_id: i % 4 === 3 ? project + "-" + (1 + (i % (c.projects - 1))) : project, is_archived: 0, schema_version: 2, source: "user" });
      for (let k = 0; k < 3; k++) {
        await put("literature_links", { ...row("link-bench-" + i + "-" + k, i), literature_id: id, target_type: "project", target_id: k === 0 ? project : project + "-" + (1 + ((i + k) % (c.projects - 1))),
          project_id: null, relation_type: ["background_support", "method_reference", "baseline"][k], schema_version: 2, tags: "[]", custom_fields: "[]", ai_metadata: "{}" });
      }
      await put("file_refs", { ...fileRef("file-bench-" + i, i, "literature", id, "literature_outline", "/data/bench/paper-" + i + ".pdf"), file_type: "pdf" });
      count += 5;
    }
    ${OUTPUT_LAYER_FIELDS}
    for (const [table, layer, fields] of layers) {
      for (let i = 0; i < c.outputsPerLayer; i++) {
        const id = layer + "-bench-" + i;
        await put(table, { ...row(id, i), project_id: project, schema_version: 1, custom_fields: "[]", ...fields(id, i) });
        if (i % 2 === 0) await put("file_refs", fileRef("file-" + id, i, layer, id, "primary", "/data/bench/" + id + ".csv"));
        count += 1 + (i % 2 === 0 ? 1 : 0);
      }
    }
    for (let l = 0; l < c.operationLogs; l++) {
      await put("operation_logs", { ...row("operation-log-bench-" + l, l), operation_type: "update", source: "user", module: "experiment", status: "success", risk_level: "low",
        summary: "Bench log " + l, actor_id: "local_user", actor_label: "Local user", target: JSON.stringify({ entityType: "experiment", entityId: "x" + l, title: "X " + l }), refresh_keys: "[]", schema_version: 1 });
      count++;
    }
    for (let b = 0; b < c.recycleEntries; b++) {
      await put("recycle_entries", { ...row("recycle-entry-bench-" + b, b), entity_type: "resultMetric", entity_id: "gone-" + b, title: "Gone " + b, module: "experiment",
        entity_deleted_at: at(b), deleted_by: "user", can_restore: 1, restore_status: "not_started", refresh_keys: "[]", known_impact_summary: "[]", schema_version: 1 });
      count++;
    }
    return count;`;
const saveRecords = new (async () => {}).constructor("c", "put", RECORD_SAVES);

// Saves sent at once: the shell answers them in order, so the pipe never runs dry.
const SAVES_IN_FLIGHT = 256;

/**
 * Seeds `app` (started on a chosen root, shell shown): the planning store in the page, then, the
 * window closed, the records through marlune-headless; answers the window started again on the data
 * and the counts.
 */
export async function seedYear(app, { scale = 1 } = {}) {
  const counts = yearCounts(scale);
  await app.executeScript(PLANNING, [counts]);
  // The window holds the profile's lock; its page storage reaches the disk when it stops.
  await app.stop();
  const headless = startHeadless(app.env);
  let saved;
  try {
    // A refused row stops the seeding with the table and the backend's text.
    let refused;
    const sent = [];
    const settle = async () => {
      await Promise.all(sent.splice(0));
      if (refused) throw refused;
    };
    const put = async (tableName, record) => {
      sent.push(headless.invoke("db_save_record", { tableName, record }).catch((error) => {
        refused ??= new Error(`${tableName}: ${error.rejection?.message ?? error.message}`);
      }));
      if (sent.length >= SAVES_IN_FLIGHT) await settle();
    };
    saved = await saveRecords(counts, put);
    await settle();
  } finally {
    await headless.stop();
  }
  const seededApp = await app.restart();
  await seededApp.waitFor(`return !!document.querySelector(".sidebar");`, { timeoutMs: 60000 });
  return { app: seededApp, seeded: { ...counts, records: saved } };
}
