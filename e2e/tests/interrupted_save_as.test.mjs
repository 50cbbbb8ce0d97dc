// A save-as whose process ended after its presentation outcome was recorded is contained by the
// next start: the operation is blocked, its custody retired and one "detected" log written.
import { spawnSync } from "node:child_process";
import { join } from "node:path";

import { startWithRoot } from "../lib/pages.mjs";
import { assertEqual, test } from "../lib/runner.mjs";

function sqlite(dataHome, sql) {
  const path = join(dataHome, "data", "local.vorlix.desktop", "vorlix.sqlite3");
  // The running application writes while the test polls: wait for its lock like the app does.
  const out = spawnSync("sqlite3", ["-cmd", ".timeout 5000", path, sql], { encoding: "utf8" });
  if (out.status !== 0) throw new Error(`sqlite3: ${out.stderr}`);
  return out.stdout.trim();
}

const earlier = "22222222-2222-4222-8222-222222222222";
const at = "2026-01-01T00:00:00.000Z";
const hash = "a".repeat(64);

test("a finalization left by another process is contained at start", async () => {
  // The shell, and with it the start-up scan, mounts only once a workspace root is chosen.
  let app = await startWithRoot();
  try {
    sqlite(
      app.dataHome,
      `INSERT INTO file_refs (id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, file_type, path,
         path_identity_key, title, created_at, updated_at)
       VALUES ('src-ref','experiment','e1','primary','file','manuscript','md','/nowhere/s.md','key:s','S','${at}','${at}'),
              ('tgt-ref','experiment','e1','primary','file','manuscript','md','/nowhere/t.md','key:t','T','${at}','${at}');
       INSERT INTO manuscript_save_as_operations (operation_id, revision, commit_fence_revision, operation_generation,
         producer_process_generation, owner_type, owner_id, channel, source_window_role, source_file_ref_id,
         source_path_identity_key, source_revision, source_runtime_generation, snapshot_sha256, snapshot_byte_length,
         encoding_contract_version, newline_contract_version, target_display_path, target_path_identity_key,
         target_location_mode, target_parent_path_identity_key, target_parent_physical_identity_hash,
         target_file_ref_id, stage, d1_commit_state, d2_commit_state, reconciliation_state, created_at, updated_at)
       VALUES ('op-left','6','6','3','${earlier}','experiment','e1','primary','current','src-ref','key:s','r','1','${hash}',
         '5','u','l','/nowhere/t.md','key:t','external','key:/nowhere','${hash}','tgt-ref','p4_presentation_pending',
         'confirmed','confirmed','resolved','${at}','${at}');
       INSERT INTO manuscript_save_as_candidate_custody (operation_id, revision, receipt_version, receipt_id,
         operation_generation, process_generation, owner_type, owner_id, channel, candidate_file_ref_id, candidate_role,
         runtime_handle, runtime_consumer_id, runtime_generation, activation_authority, current_custody_authority,
         custody_state, created_at, updated_at)
       VALUES ('op-left','2','1','receipt-left','3','${earlier}','experiment','e1','primary','tgt-ref','save_as_target',
         'h','c','4','r3_authority','outputs_adapter','transferred','${at}','${at}');
       INSERT INTO manuscript_save_as_finalizations (operation_id, revision, finalization_state, receipt_id, owner_type,
         owner_id, channel, candidate_file_ref_id, p4_permit_id, p4_operation_generation, p4_process_generation,
         terminal_outcome_id, terminal_outcome_code, terminal_outcome_revision, created_at, updated_at)
       VALUES ('op-left',0,'presentation_completed','receipt-left','experiment','e1','primary','tgt-ref','permit','3',
         '${earlier}','outcome','TERMINAL_SUCCESS',1,'${at}','${at}');`,
    );
    app = await app.restart();
    // The start-up scan contains the operation, then writes its "detected" log.
    const deadline = Date.now() + 15000;
    const logs = () => sqlite(app.dataHome, "SELECT COUNT(*) FROM operation_logs WHERE id = 'save-as-interrupted-op-left';");
    while (logs() !== "1") {
      if (Date.now() > deadline) throw new Error("no detected log after the start-up scan");
      await new Promise((r) => setTimeout(r, 200));
    }
    assertEqual(
      sqlite(app.dataHome, `SELECT stage || '/' || reconciliation_state || '/' || blocking_code
         FROM manuscript_save_as_operations WHERE operation_id = 'op-left';`),
      "reconciliation_blocked/blocked/SAVE_AS_OPERATION_STALE", "operation");
    assertEqual(
      sqlite(app.dataHome, `SELECT current_custody_authority || '/' || custody_state
         FROM manuscript_save_as_candidate_custody WHERE operation_id = 'op-left';`),
      "resolved/process_generation_retired", "custody");
    assertEqual(
      sqlite(app.dataHome, `SELECT finalization_state FROM manuscript_save_as_finalizations WHERE operation_id = 'op-left';`),
      "presentation_completed", "finalization");
    assertEqual(sqlite(app.dataHome, `SELECT COUNT(*) FROM operation_logs WHERE id LIKE 'save-as-interrupted-%';`), "1", "logs");
  } finally {
    await app.stop();
  }
});
