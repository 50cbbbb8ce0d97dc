// The save-as tables: operations with their reconciliation receipts and audit events (42, also
// recording 49), the drops of the per-owner tables (43, 44), candidate custody (46) and the
// finalization table that migration 47 creates.
#include "db/schema/tables_save_as.h"

#include "db/schema/catalog_reads.h"
#include "db/schema/migrations.h"
#include "db/schema/save_as_vocabulary.h"
#include "db/schema/schema_sql_text.h"
#include "db/schema/steps.h"

namespace db::schema {
namespace save_as_tables {
namespace {

namespace vocab = save_as_vocabulary;

// Generates the SQL for save-as operations and for the custody and finalization rows that hang off
// them, and runs it as migration steps. Small helpers write the repeated CHECK fragments, the
// table builders join them with word lists from the shared vocabulary, and the batch functions add
// indexes and ledger rows. Custody and finalization use the operation's id as their own key and
// are deleted with it, so the operations table is the root of the set. The rules live in table
// CHECKs, which SQLite tests on every insert and update, so columns that depend on each other must
// change in one statement.
std::string in(std::span<const std::string_view> words) { return sql_literal_list(words, ", "); }
// Means the same to SQLite as the list with spaces, but sqlite_master keeps the text as written.
// Swapping one helper for the other would change the stored definition of newly created tables,
// which matters to anything that compares that text.
std::string in_tight(std::span<const std::string_view> words) { return sql_literal_list(words, ","); }

// Accepts exactly 64 lowercase hex digits. The GLOB half only rejects a character outside 0-9a-f,
// so an empty string would pass it, and the length test closes that gap. GLOB is case-sensitive,
// so a digest written with 'A' to 'F' is refused and writers must use lowercase. The argument goes
// into the SQL unquoted, so it has to be a plain column name.
std::string hex64(std::string_view c) {
  return "length(" + std::string(c) + ") = 64 AND " + std::string(c) + " NOT GLOB '*[^0-9a-f]*'";
}
// For digests that are not known when the row is first written. The parentheses keep the two hex
// tests together as the alternative to null.
std::string nullable_hex64(std::string_view c) { return std::string(c) + " IS NULL OR (" + hex64(c) + ")"; }

// Has one digit class per position and no '*', so it matches only the shape
// YYYY-MM-DDTHH:MM:SS.mmmZ, with exactly three fractional digits and a literal Z. It tests digits,
// not calendar ranges.
const char* const timestamp_glob =
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'";
// The length 24 is 10 for the date, 1 for the T, 8 for the time, 4 for the dot and milliseconds,
// and 1 for the Z. Because the width is fixed and the largest unit comes first, comparing these
// values as text also orders them by time, which the index on updated_at relies on.
std::string timestamp(std::string_view c) {
  return "length(" + std::string(c) + ") = 24 AND " + std::string(c) + " GLOB " + timestamp_glob;
}

// Leaves the parenthesis open: the caller adds columns and constraints and must close with ");".
// Without if_not_exists, the statement fails when the name is already taken instead of keeping the
// existing table.
std::string create(std::string_view name, bool if_not_exists) {
  return std::string("CREATE TABLE ") + (if_not_exists ? "IF NOT EXISTS " : "") + std::string(name) + " (\n";
}

}  // namespace

// Names the 45 columns in the same order as operations_table_sql declares them. A column added to,
// removed from or moved in one of the two needs the same edit in the other, or a statement that
// pairs this list with the table by position would put values in the wrong columns.
std::string operation_columns() {
  return "operation_id, revision, commit_fence_revision, operation_generation, producer_process_generation, "
         "owner_type, owner_id, channel, source_window_role, source_file_ref_id, source_path_identity_key, "
         "source_revision, source_runtime_generation, snapshot_sha256, snapshot_byte_length, "
         "encoding_contract_version, newline_contract_version, target_display_path, target_path_identity_key, "
         "target_location_mode, target_parent_path_identity_key, target_parent_physical_identity_hash, "
         "d1_physical_identity_hash, d1_readback_sha256, d1_readback_revision, d1_byte_length, d1_proof_generation, "
         "target_file_ref_id, d2_readback_revision, containment_fence_token, reconciliation_result_code, "
         "reconciliation_resolved_at, stage, d1_commit_state, d2_commit_state, reconciliation_state, blocking_code, "
         "claim_token, claim_revision, claim_process_generation, observation_generation, observation_revision, "
         "created_at, updated_at, terminal_at";
}

// The 28 custody columns, in the order custody_table_sql declares them; keep the two in step in
// the same way as the operations list.
std::string custody_columns() {
  return "operation_id, revision, receipt_version, receipt_id, operation_generation, process_generation, owner_type, "
         "owner_id, channel, candidate_file_ref_id, candidate_role, runtime_handle, runtime_consumer_id, "
         "runtime_generation, activation_authority, current_custody_authority, custody_state, cleanup_claim_token, "
         "initial_automatic_attempt_count, explicit_cleanup_cycle_count, total_close_attempt_count, last_attempt_at, "
         "last_error_code, final_close_result, resolved_reason, created_at, updated_at, resolved_at";
}

// Takes the name as a parameter so that the same definition can be created under another table
// name. The text contains no index, so a table made this way has only the indexes its primary key
// brings until the caller adds more.
std::string operations_table_sql(std::string_view name, bool if_not_exists) {
  // The large CHECK lists the allowed combinations of stage, both commit states and reconciliation
  // state, and a row must fit one branch. Moving from 'd1_confirmed' to 'd2_commit_unknown'
  // therefore has to set d2_commit_state to 'unknown' and reconciliation_state to 'pending',
  // 'claimed' or 'blocked' in the same UPDATE; changing the stage alone is refused. A stage added
  // to the vocabulary also needs a branch here, or no row can ever hold it. The three claim
  // columns are set or cleared together, and 'pre_d1_claimed' cannot exist without a claim.
  return create(name, if_not_exists) +
         "  operation_id TEXT PRIMARY KEY CHECK (operation_id <> '' AND operation_id NOT GLOB '*[^A-Za-z0-9:_-]*'),\n"
         "  revision INTEGER NOT NULL CHECK (revision >= 0),\n"
         "  commit_fence_revision INTEGER NOT NULL DEFAULT 0 CHECK (commit_fence_revision >= 0),\n"
         "  operation_generation INTEGER NOT NULL CHECK (operation_generation > 0),\n"
         "  producer_process_generation TEXT NOT NULL,\n"
         "  owner_type TEXT NOT NULL,\n"
         "  owner_id TEXT NOT NULL,\n"
         "  channel TEXT NOT NULL CHECK (channel IN ('primary', 'literature_outline', 'dedicated_notes')),\n"
         "  source_window_role TEXT NOT NULL CHECK (source_window_role IN ('current', 'independent')),\n"
         "  source_file_ref_id TEXT,\n"
         "  source_path_identity_key TEXT NOT NULL,\n"
         "  source_revision TEXT NOT NULL,\n"
         "  source_runtime_generation INTEGER NOT NULL CHECK (source_runtime_generation >= 0),\n"
         "  snapshot_sha256 TEXT NOT NULL CHECK (" + hex64("snapshot_sha256") + "),\n"
         "  snapshot_byte_length INTEGER NOT NULL CHECK (snapshot_byte_length >= 0),\n"
         "  encoding_contract_version TEXT NOT NULL,\n"
         "  newline_contract_version TEXT NOT NULL,\n"
         "  target_display_path TEXT NOT NULL,\n"
         "  target_path_identity_key TEXT NOT NULL,\n"
         "  target_location_mode TEXT NOT NULL CHECK (target_location_mode IN ('managed', 'external')),\n"
         "  target_parent_path_identity_key TEXT NOT NULL,\n"
         "  target_parent_physical_identity_hash TEXT NOT NULL CHECK (" +
         hex64("target_parent_physical_identity_hash") + "),\n"
         "  d1_physical_identity_hash TEXT CHECK (" + nullable_hex64("d1_physical_identity_hash") + "),\n"
         "  d1_readback_sha256 TEXT CHECK (" + nullable_hex64("d1_readback_sha256") + "),\n"
         "  d1_readback_revision TEXT,\n"
         "  d1_byte_length INTEGER CHECK (d1_byte_length IS NULL OR d1_byte_length >= 0),\n"
         "  d1_proof_generation INTEGER CHECK (d1_proof_generation IS NULL OR d1_proof_generation > 0),\n"
         "  target_file_ref_id TEXT,\n"
         "  d2_readback_revision TEXT,\n"
         "  containment_fence_token TEXT,\n"
         "  reconciliation_result_code TEXT CHECK (reconciliation_result_code IS NULL OR reconciliation_result_code "
         "NOT IN (" + in(vocab::forbidden_reconciliation_result_code) + ")),\n"
         "  reconciliation_resolved_at TEXT,\n"
         "  stage TEXT NOT NULL CHECK (stage IN (" + in(vocab::stage) + ")),\n"
         "  d1_commit_state TEXT NOT NULL CHECK (d1_commit_state IN (" + in(vocab::commit_state) + ")),\n"
         "  d2_commit_state TEXT NOT NULL CHECK (d2_commit_state IN (" + in(vocab::commit_state) + ")),\n"
         "  reconciliation_state TEXT NOT NULL CHECK (reconciliation_state IN (" + in(vocab::reconciliation_state) +
         ")),\n"
         "  blocking_code TEXT CHECK (blocking_code IS NULL OR blocking_code IN (" + in(vocab::failure_code) + ")),\n"
         "  claim_token TEXT,\n"
         "  claim_revision INTEGER CHECK (claim_revision IS NULL OR claim_revision >= 0),\n"
         "  claim_process_generation TEXT,\n"
         "  observation_generation INTEGER CHECK (observation_generation IS NULL OR observation_generation >= 0),\n"
         "  observation_revision INTEGER CHECK (observation_revision IS NULL OR observation_revision >= 0),\n"
         "  created_at TEXT NOT NULL CHECK (" + timestamp("created_at") + "),\n"
         "  updated_at TEXT NOT NULL CHECK (" + timestamp("updated_at") + "),\n"
         "  terminal_at TEXT CHECK (terminal_at IS NULL OR (" + timestamp("terminal_at") + ")),\n"
         "  CHECK (\n"
         "    (stage = 'pre_d1_claimed' AND d1_commit_state = 'not_started' AND d2_commit_state = 'not_started'"
         " AND reconciliation_state = 'not_required')\n"
         "    OR (stage = 'd1_commit_unknown' AND d1_commit_state = 'unknown' AND d2_commit_state = 'not_started'"
         " AND reconciliation_state IN ('pending', 'claimed', 'blocked'))\n"
         "    OR (stage = 'd1_confirmed' AND d1_commit_state = 'confirmed' AND d2_commit_state = 'not_started'"
         " AND reconciliation_state IN ('not_required', 'resolved'))\n"
         "    OR (stage = 'd2_commit_unknown' AND d1_commit_state = 'confirmed' AND d2_commit_state = 'unknown'"
         " AND reconciliation_state IN ('pending', 'claimed', 'blocked'))\n"
         "    OR (stage IN ('d2_confirmed', 'r3_activation_pending', 'p4_presentation_pending', 'completed',"
         " 'finalization_compensated') AND d1_commit_state = 'confirmed' AND d2_commit_state = 'confirmed'"
         " AND reconciliation_state IN ('not_required', 'resolved'))\n"
         "    OR (stage = 'pre_d1_closed' AND d1_commit_state = 'not_started' AND d2_commit_state = 'not_started'"
         " AND reconciliation_state = 'not_required')\n"
         "    OR (stage = 'reconciliation_blocked' AND d1_commit_state = 'blocked' AND d2_commit_state = 'not_started'"
         " AND reconciliation_state = 'blocked' AND blocking_code IS NOT NULL)\n"
         "    OR (stage = 'reconciliation_blocked' AND d1_commit_state = 'confirmed'"
         " AND d2_commit_state IN ('blocked', 'confirmed') AND reconciliation_state = 'blocked'"
         " AND blocking_code IS NOT NULL)\n"
         "    OR (stage = 'd2_reconciliation_contained' AND d1_commit_state = 'confirmed'"
         " AND d2_commit_state = 'unknown' AND reconciliation_state = 'pending'"
         " AND containment_fence_token IS NOT NULL AND blocking_code IS NULL)\n"
         "    OR (stage = 'd2_reconciliation_conflict' AND d1_commit_state = 'confirmed'"
         " AND d2_commit_state = 'blocked' AND reconciliation_state = 'blocked'"
         " AND containment_fence_token IS NOT NULL AND blocking_code IS NOT NULL)\n"
         "    OR (stage = 'd2_reconciled_terminal' AND d1_commit_state = 'confirmed' AND d2_commit_state = 'confirmed'"
         " AND reconciliation_state = 'resolved' AND target_file_ref_id IS NOT NULL"
         " AND reconciliation_resolved_at IS NOT NULL"
         " AND reconciliation_result_code = 'file_ref_reconciled_non_success')\n"
         "  ),\n"
         "  CHECK ((claim_token IS NULL AND claim_revision IS NULL AND claim_process_generation IS NULL)"
         " OR (claim_token IS NOT NULL AND claim_revision IS NOT NULL AND claim_process_generation IS NOT NULL)),\n"
         "  CHECK (stage != 'pre_d1_claimed' OR claim_token IS NOT NULL),\n"
         "  CHECK (stage != 'd2_reconciled_terminal' OR terminal_at IS NOT NULL)\n"
         ");\n";
}

// Creates the operations table, its indexes and the two reconciliation tables, then records
// versions 42 and 49 together. IF NOT EXISTS only tests the name: a table that already exists
// keeps its old columns and CHECKs, so editing the definition does not alter databases that have
// it.
std::string operations_batch() {
  // The CREATE takes its name from the operations constant while the indexes and references spell
  // it out, so the two must agree. The active-target index allows one operation per target path
  // while its stage is in live_stage; once the stage leaves that list, the same target can be used
  // again. A receipt is unique per operation, action type and action id, so repeating an action
  // cannot add a second one. Audit events without an action id are unique per operation, fence
  // revision and event type; those with an action id are not limited by that index.
  return operations_table_sql(operations, true) +
         "CREATE UNIQUE INDEX IF NOT EXISTS uq_manuscript_save_as_operations_active_target\n"
         "  ON manuscript_save_as_operations(target_path_identity_key)\n"
         "  WHERE stage IN (" + in(vocab::live_stage) + ");\n"
         "CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_active_owner_channel_stage\n"
         "  ON manuscript_save_as_operations(owner_type, owner_id, channel, stage);\n"
         "CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_reconcilable_order\n"
         "  ON manuscript_save_as_operations(updated_at, operation_id)\n"
         "  WHERE reconciliation_state IN ('pending', 'claimed');\n"
         "CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_target_file_ref\n"
         "  ON manuscript_save_as_operations(target_file_ref_id)\n"
         "  WHERE target_file_ref_id IS NOT NULL;\n"
         "CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_unresolved_source\n"
         "  ON manuscript_save_as_operations(owner_type, owner_id, channel, source_file_ref_id, stage)\n"
         "  WHERE source_file_ref_id IS NOT NULL"
         " AND stage IN ('d2_commit_unknown','d2_reconciliation_contained','d2_reconciliation_conflict');\n"
         "CREATE TABLE IF NOT EXISTS save_as_reconciliation_action_receipts (\n"
         "  operation_id TEXT NOT NULL REFERENCES manuscript_save_as_operations(operation_id) ON DELETE CASCADE,\n"
         "  action_type TEXT NOT NULL CHECK (action_type IN (" + in_tight(vocab::reconciliation_action_type) + ")),\n"
         "  action_id TEXT NOT NULL,\n"
         "  expected_operation_revision INTEGER NOT NULL CHECK (expected_operation_revision >= 0),\n"
         "  expected_fence_revision INTEGER NOT NULL CHECK (expected_fence_revision >= 0),\n"
         "  actor_process_generation TEXT NOT NULL,\n"
         "  result_code TEXT NOT NULL,\n"
         "  resulting_operation_stage TEXT NOT NULL,\n"
         "  resulting_operation_revision INTEGER NOT NULL CHECK (resulting_operation_revision >= 0),\n"
         "  resulting_fence_revision INTEGER NOT NULL CHECK (resulting_fence_revision >= 0),\n"
         "  target_file_ref_id TEXT,\n"
         "  created_at TEXT NOT NULL,\n"
         "  UNIQUE(operation_id, action_type, action_id)\n"
         ");\n"
         "CREATE INDEX IF NOT EXISTS idx_save_as_reconciliation_receipts_operation\n"
         "  ON save_as_reconciliation_action_receipts(operation_id, created_at);\n"
         "CREATE TABLE IF NOT EXISTS save_as_reconciliation_audit_events (\n"
         "  event_id TEXT PRIMARY KEY,\n"
         "  operation_id TEXT NOT NULL REFERENCES manuscript_save_as_operations(operation_id) ON DELETE CASCADE,\n"
         "  event_type TEXT NOT NULL,\n"
         "  action_type TEXT CHECK (action_type IS NULL OR action_type IN (" +
         in_tight(vocab::reconciliation_action_type) + ")),\n"
         "  action_id TEXT,\n"
         "  resulting_fence_revision INTEGER NOT NULL CHECK (resulting_fence_revision >= 0),\n"
         "  actor_process_generation TEXT NOT NULL,\n"
         "  created_at TEXT NOT NULL\n"
         ");\n"
         "CREATE UNIQUE INDEX IF NOT EXISTS uq_save_as_reconciliation_system_event\n"
         "  ON save_as_reconciliation_audit_events(operation_id, resulting_fence_revision, event_type)\n"
         "  WHERE action_id IS NULL;\n"
         "INSERT OR IGNORE INTO schema_migrations(version, name)"
         " VALUES (42, 'typed_owner_neutral_manuscript_save_as_operations');\n"
         "INSERT OR IGNORE INTO schema_migrations(version, name)"
         " VALUES (49, 'bare_d2_commit_unknown_durable_containment_protocol');\n";
}

// One custody row at most for each operation, because operation_id is both the primary key and the
// reference to its parent. SQLite carries out the ON DELETE CASCADE only on connections where
// foreign key enforcement is switched on.
std::string custody_table_sql(std::string_view name, bool if_not_exists) {
  // Resolution is all or nothing. The states 'cleanup_resolved' and 'process_generation_retired'
  // need authority 'resolved', a resolved_at, a final_close_result, and no runtime handle or
  // cleanup claim; every other state forbids both that authority and a resolved_at. Closing a row
  // therefore takes one UPDATE that sets all of these. A row in 'activation_planned' has no
  // runtime yet, so its handle and generation must be null. The automatic attempt count stops at
  // 2, so an update to 3 fails, while the explicit cycle and total counts have no upper bound.
  return create(name, if_not_exists) +
         "  operation_id TEXT PRIMARY KEY REFERENCES manuscript_save_as_operations(operation_id) ON DELETE CASCADE,\n"
         "  revision INTEGER NOT NULL CHECK (revision >= 0),\n"
         "  receipt_version INTEGER NOT NULL CHECK (receipt_version = 1),\n"
         "  receipt_id TEXT NOT NULL UNIQUE CHECK (receipt_id <> ''),\n"
         "  operation_generation INTEGER NOT NULL CHECK (operation_generation > 0),\n"
         "  process_generation TEXT NOT NULL CHECK (process_generation <> ''),\n"
         "  owner_type TEXT NOT NULL CHECK (owner_type <> ''),\n"
         "  owner_id TEXT NOT NULL CHECK (owner_id <> ''),\n"
         "  channel TEXT NOT NULL CHECK (channel IN ('primary','literature_outline','dedicated_notes')),\n"
         "  candidate_file_ref_id TEXT NOT NULL CHECK (candidate_file_ref_id <> ''),\n"
         "  candidate_role TEXT NOT NULL CHECK (candidate_role = 'save_as_target'),\n"
         "  runtime_handle TEXT,\n"
         "  runtime_consumer_id TEXT NOT NULL CHECK (runtime_consumer_id <> ''),\n"
         "  runtime_generation INTEGER CHECK (runtime_generation IS NULL OR runtime_generation > 0),\n"
         "  activation_authority TEXT NOT NULL CHECK (activation_authority = 'r3_authority'),\n"
         "  current_custody_authority TEXT NOT NULL CHECK (current_custody_authority IN (" +
         in_tight(vocab::custody_authority) + ")),\n"
         "  custody_state TEXT NOT NULL CHECK (custody_state IN (" + in_tight(vocab::custody_state) + ")),\n"
         "  cleanup_claim_token TEXT,\n"
         "  initial_automatic_attempt_count INTEGER NOT NULL DEFAULT 0"
         " CHECK (initial_automatic_attempt_count BETWEEN 0 AND 2),\n"
         "  explicit_cleanup_cycle_count INTEGER NOT NULL DEFAULT 0 CHECK (explicit_cleanup_cycle_count >= 0),\n"
         "  total_close_attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (total_close_attempt_count >= 0),\n"
         "  last_attempt_at TEXT,\n"
         "  last_error_code TEXT,\n"
         "  final_close_result TEXT,\n"
         "  resolved_reason TEXT,\n"
         "  created_at TEXT NOT NULL,\n"
         "  updated_at TEXT NOT NULL,\n"
         "  resolved_at TEXT,\n"
         "  CHECK (\n"
         "    (custody_state IN ('cleanup_resolved','process_generation_retired')"
         " AND current_custody_authority = 'resolved' AND runtime_handle IS NULL AND cleanup_claim_token IS NULL"
         " AND resolved_at IS NOT NULL AND final_close_result IS NOT NULL)\n"
         "    OR (custody_state NOT IN ('cleanup_resolved','process_generation_retired')"
         " AND current_custody_authority <> 'resolved' AND resolved_at IS NULL)\n"
         "  ),\n"
         "  CHECK (custody_state <> 'activation_planned' OR (runtime_handle IS NULL AND runtime_generation IS NULL))\n"
         ");\n";
}

// Uses the custody constant for the table but the literal name in the index, so the constant has
// to equal 'manuscript_save_as_candidate_custody' for the second statement to find its table.
std::string custody_batch() {
  // The index leads with custody_state and then updated_at, so rows in one state can be read
  // oldest update first without a sort, and operation_id gives equal times a fixed order.
  return custody_table_sql(custody, true) +
         "CREATE INDEX IF NOT EXISTS idx_save_as_candidate_custody_state\n"
         "  ON manuscript_save_as_candidate_custody(custody_state, updated_at, operation_id);\n"
         "INSERT OR IGNORE INTO schema_migrations(version, name)"
         " VALUES (46, 'save_as_candidate_custody_receipt_and_exact_cleanup');\n";
}

// Creates the finalization table and its indexes, and records versions 47 and 48 in one batch.
// Each operation has at most one finalization, keyed by the operation's id.
std::string finalization_batch() {
  // These states decide which rows the pending index holds. 'finalized' and 'compensated' are left
  // out, while 'finalization_blocked' is in, although the table requires a terminal_at for it.
  // SQLite uses a partial index only when the query's own condition implies the index condition,
  // so a query meant to use it should filter on the same states.
  const std::string pending_states =
      "'presentation_completed','lifecycle_install_pending','lifecycle_prepared','lifecycle_installed',"
      "'finalization_pending','lifecycle_rejected','revoke_pending','revoked','compensation_pending',"
      "'finalization_blocked'";
  // The request id, nonce, three tokens and two generations start out null together, and that is
  // allowed only in 'presentation_completed'. Moving to another state means filling all seven no
  // later than the same UPDATE. terminal_at is set exactly when the state is 'finalized',
  // 'compensated' or 'finalization_blocked', so entering or leaving these states must set or clear
  // it at once. The UNIQUE pair on process generation and permit id lets a permit id recur under
  // another process generation but not within the same one.
  return "CREATE TABLE IF NOT EXISTS manuscript_save_as_finalizations (\n"
         "  operation_id TEXT PRIMARY KEY REFERENCES manuscript_save_as_operations(operation_id) ON DELETE CASCADE,\n"
         "  revision INTEGER NOT NULL CHECK (revision >= 0),\n"
         "  finalization_state TEXT NOT NULL CHECK (finalization_state IN (" +
         in_tight(vocab::finalization_state) + ")),\n"
         "  receipt_id TEXT NOT NULL CHECK (receipt_id <> ''),\n"
         "  owner_type TEXT NOT NULL CHECK (owner_type <> ''),\n"
         "  owner_id TEXT NOT NULL CHECK (owner_id <> ''),\n"
         "  channel TEXT NOT NULL CHECK (channel IN ('primary','literature_outline','dedicated_notes')),\n"
         "  candidate_file_ref_id TEXT NOT NULL CHECK (candidate_file_ref_id <> ''),\n"
         "  p4_permit_id TEXT NOT NULL CHECK (p4_permit_id <> ''),\n"
         "  p4_operation_generation INTEGER NOT NULL CHECK (p4_operation_generation > 0),\n"
         "  p4_process_generation TEXT NOT NULL CHECK (p4_process_generation <> ''),\n"
         "  terminal_outcome_id TEXT NOT NULL CHECK (terminal_outcome_id <> ''),\n"
         "  terminal_outcome_code TEXT NOT NULL CHECK (terminal_outcome_code IN (" +
         in_tight(vocab::terminal_outcome_code) + ")),\n"
         "  terminal_outcome_revision INTEGER NOT NULL CHECK (terminal_outcome_revision > 0),\n"
         "  finalization_request_id TEXT UNIQUE,\n"
         "  acknowledgement_nonce TEXT UNIQUE,\n"
         "  owner_instance_token TEXT,\n"
         "  mount_token TEXT,\n"
         "  lease_token TEXT,\n"
         "  mount_generation INTEGER CHECK (mount_generation IS NULL OR mount_generation > 0),\n"
         "  replacement_generation INTEGER CHECK (replacement_generation IS NULL OR replacement_generation >= 0),\n"
         "  provisional_install_id TEXT UNIQUE,\n"
         "  lifecycle_decision_id TEXT UNIQUE,\n"
         "  lifecycle_decision TEXT CHECK (lifecycle_decision IS NULL OR lifecycle_decision IN (" +
         in_tight(vocab::lifecycle_decision) + ")),\n"
         "  lifecycle_decision_created_at TEXT,\n"
         "  revoke_decision_id TEXT UNIQUE,\n"
         "  revoke_decision_created_at TEXT,\n"
         "  claim_token TEXT,\n"
         "  claim_revision INTEGER CHECK (claim_revision IS NULL OR claim_revision >= 0),\n"
         "  claim_process_generation TEXT,\n"
         "  claim_generation INTEGER CHECK (claim_generation IS NULL OR claim_generation > 0),\n"
         "  claim_namespace TEXT CHECK (claim_namespace IS NULL OR claim_namespace = 'save_as_finalization'),\n"
         "  custody_at_finalization TEXT CHECK (custody_at_finalization IS NULL"
         " OR custody_at_finalization = 'outputs_lifecycle'),\n"
         "  created_at TEXT NOT NULL,\n"
         "  updated_at TEXT NOT NULL,\n"
         "  terminal_at TEXT,\n"
         "  CHECK (\n"
         "    (finalization_request_id IS NULL AND acknowledgement_nonce IS NULL AND owner_instance_token IS NULL"
         " AND mount_token IS NULL AND lease_token IS NULL AND mount_generation IS NULL"
         " AND replacement_generation IS NULL AND finalization_state = 'presentation_completed')\n"
         "    OR (finalization_request_id IS NOT NULL AND acknowledgement_nonce IS NOT NULL"
         " AND owner_instance_token IS NOT NULL AND mount_token IS NOT NULL AND lease_token IS NOT NULL"
         " AND mount_generation IS NOT NULL AND replacement_generation IS NOT NULL)\n"
         "  ),\n"
         "  CHECK (\n"
         "    (claim_token IS NULL AND claim_revision IS NULL AND claim_process_generation IS NULL"
         " AND claim_generation IS NULL AND claim_namespace IS NULL)\n"
         "    OR (claim_token IS NOT NULL AND claim_revision IS NOT NULL AND claim_process_generation IS NOT NULL"
         " AND claim_generation IS NOT NULL AND claim_namespace = 'save_as_finalization')\n"
         "  ),\n"
         "  CHECK ((terminal_at IS NOT NULL) = (finalization_state IN ('finalized','compensated',"
         "'finalization_blocked'))),\n"
         "  UNIQUE (p4_process_generation, p4_permit_id)\n"
         ");\n"
         "CREATE INDEX IF NOT EXISTS idx_save_as_finalizations_pending_order\n"
         "  ON manuscript_save_as_finalizations(updated_at, operation_id)\n"
         "  WHERE finalization_state IN (" + pending_states + ");\n"
         "CREATE INDEX IF NOT EXISTS idx_save_as_finalizations_claim\n"
         "  ON manuscript_save_as_finalizations(claim_namespace, claim_process_generation, operation_id)\n"
         "  WHERE claim_token IS NOT NULL;\n"
         "INSERT OR IGNORE INTO schema_migrations(version, name)"
         " VALUES (47, 'save_as_lifecycle_finalization_atomicity');\n"
         "INSERT OR IGNORE INTO schema_migrations(version, name)"
         " VALUES (48, 'save_as_p4_exact_outcome_acceptance');\n";
}

}  // namespace save_as_tables

// Creates the shared operations table that later tables in this group refer to, so it has to run
// before rows can be stored in any of them.
StepResult migration_42(Connection& conn) {
  // The label here uses hyphens and the singular, while the ledger name in the batch uses
  // underscores and the plural; they are separate strings, and the ledger one is what gets stored
  // in schema_migrations.
  const Step step{"typed-owner-neutral-manuscript-save-as-operation", 42, "manuscript_save_as_operations"};
  return run_step_batch(conn, step, save_as_tables::operations_batch());
}

// Deletes the table along with its rows and indexes. Nothing in this step copies the rows, so
// anything still needed has to be moved before it runs.
StepResult migration_43(Connection& conn) {
  const Step step{"drop-experiment-private-save-as-operation", 43, "experiment_manuscript_save_as_operations"};
  // There is no IF EXISTS, so the DROP raises an error when the table is absent instead of passing
  // silently.
  return run_step_batch(conn, step,
                        "DROP TABLE experiment_manuscript_save_as_operations;\n"
                        "INSERT OR IGNORE INTO schema_migrations(version, name)"
                        " VALUES (43, 'drop_experiment_private_save_as_operations');\n");
}

// Does for the run table what migration 43 does for the experiment table, with the same loss of
// rows.
StepResult migration_44(Connection& conn) {
  const Step step{"drop-run-private-save-as-operation", 44, "experiment_run_manuscript_save_as_operations"};
  // Unlike the CREATE batches, this one cannot simply be repeated: a second run would fail on the
  // DROP, since the table is already gone.
  return run_step_batch(conn, step,
                        "DROP TABLE experiment_run_manuscript_save_as_operations;\n"
                        "INSERT OR IGNORE INTO schema_migrations(version, name)"
                        " VALUES (44, 'drop_run_private_save_as_operations');\n");
}

// Its table refers to manuscript_save_as_operations, so migration 42 has to come first for custody
// rows to have a parent.
StepResult migration_46(Connection& conn) {
  const Step step{"save-as-candidate-custody-receipt-and-exact-cleanup", 46, "manuscript_save_as_candidate_custody"};
  return run_step_batch(conn, step, save_as_tables::custody_batch());
}

// Looks for the table, its state index and the ledger row by name. It does not examine columns or
// CHECKs, so a true result says that the objects exist, not that their definition matches
// custody_table_sql.
std::expected<bool, DbError> inspect_save_as_candidate_custody_schema(Connection& conn) {
  // The names must stay equal to those custody_batch writes. If the ledger name were changed only
  // there, the third count would be 0 instead of 1 on a newly migrated database.
  return counts_match(conn, {{"SELECT COUNT(*) FROM sqlite_master\n"
                              "WHERE type='table' AND name='manuscript_save_as_candidate_custody'",
                              1},
                             {"SELECT COUNT(*) FROM sqlite_master\n"
                              "WHERE type='index' AND name='idx_save_as_candidate_custody_state'",
                              1},
                             {"SELECT COUNT(*) FROM schema_migrations\n"
                              "WHERE version=46 AND name='save_as_candidate_custody_receipt_and_exact_cleanup'",
                              1}});
}

}  // namespace db::schema
