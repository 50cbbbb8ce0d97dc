// The metadata lifecycle through the page's bridge: a soft-deleted run is inspected, gets a
// one-time token and is removed; presenting the token again is refused with a plain text.
import { sqlite as sqliteOf, startApp } from "../lib/app.mjs";
import { assert, assertEqual, test } from "../lib/runner.mjs";

// Seeded rows carry placeholder values.
const sqlite = (dataHome, sql) => sqliteOf(dataHome, "PRAGMA ignore_check_constraints = ON;" + sql);

test("a soft-deleted run is inspected, gets a token and is hard-deleted through the bridge", async () => {
  const app = await startApp();
  try {
    sqlite(
      app.dataHome,
      `INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, data_path,
         result_summary, created_local_date, created_local_time, created_at, updated_at, workspace_title_identity)
       VALUES ('e1','p','n','m','f','s','d','r','2026-01-01','00:00:00','t','t','w');
       INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, created_local_time,
         created_at, updated_at, deleted_at, workspace_title_identity)
       VALUES ('r1','e1','p','运行 1','s','2026-01-01','00:00:00','t','t','2026-01-02T00:00:00.000Z','w');
       INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, path_identity_key, title, created_at, updated_at)
       VALUES ('f1','experimentRun','r1','md','/nowhere/m.md','/nowhere/m.md','t','t','t');
       INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, current_file_ref_id, created_at, updated_at)
       VALUES ('b1','experimentRun','r1','primary','f1','t','t');`,
    );
    const owner = { ownerType: "experimentRun", ownerId: "r1" };
    const report = await app.invoke("db_inspect_experiment_run_lifecycle", { input: owner });
    assert(report.ok, `inspect: ${JSON.stringify(report)}`);
    assertEqual([report.ok.deleted, report.ok.blockingDependencies, report.ok.bindingIds, report.ok.fileRefIds],
      [true, [], ["b1"], ["f1"]], "report");

    const issued = await app.invoke("db_issue_experiment_run_lifecycle_preflight_token", {
      input: { ...owner, expectedStateDigest: report.ok.stateDigest, sessionDigest: "", externalDependencyDigest: "" },
    });
    assert(/^[0-9a-f]{16}$/.test(issued.ok?.preflightToken ?? ""), `issue: ${JSON.stringify(issued)}`);

    const input = { preflightToken: issued.ok.preflightToken, occurredAt: "2026-02-01T00:00:00.000Z", operationId: "e2e-1" };
    const done = await app.invoke("db_confirm_experiment_run_hard_metadata_delete", { input });
    assertEqual(done, { ok: { status: "success", ownerType: "experimentRun", ownerId: "r1", changed: true,
      operationLogId: "operation-log-e2e-1", physicalFileActionCount: 0 } }, "confirm");
    assertEqual(sqlite(app.dataHome, "SELECT (SELECT COUNT(*) FROM experiment_runs) || ',' || (SELECT COUNT(*) FROM file_refs);"),
      "0,0", "rows left");

    const again = await app.invoke("db_confirm_experiment_run_hard_metadata_delete", { input: { ...input, operationId: "e2e-2" } });
    assertEqual(again, { err: "LIFECYCLE_PREFLIGHT_CONSUMED" }, "second presentation");
  } finally {
    await app.stop();
  }
});
