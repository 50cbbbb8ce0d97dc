// Migration 40: the four provisioning operation-state tables, and the check that a database holds
// exactly them.
#include <algorithm>
#include <string>
#include <vector>

#include "db/schema/catalog_reads.h"
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/provisioning_vocabulary.h"
#include "db/schema/schema_sql_text.h"
#include "db/schema/steps.h"

namespace db::schema {
namespace {

namespace vocab = provisioning_vocabulary;

// Turns a word list into quoted SQL literals joined by a comma and a space. The separator matters
// beyond looks: the check in v40_tables searches the stored table text for lists spelt that way,
// such as the three default_readiness values.
std::string vocab_list(std::span<const std::string_view> words) { return sql_literal_list(words, ", "); }

// Takes the first active_phase_count entries of vocab::phase, so the active phases must stay
// together at the front of that array. A new active phase placed among them needs the count raised
// as well, or the last active one falls out of the CHECK rules built here.
std::string active_phases() {
  return vocab_list(std::span<const std::string_view>(vocab::phase.data(), vocab::active_phase_count));
}

// The scope / owner / channel rule shared by attempts and claims.
const char* const channel_scope_rule =
    "(scope_kind = 'channel' AND manuscript_channel IS NOT NULL AND (\n"
    "      (owner_type = 'literature' AND manuscript_channel IN ('literature_outline', 'dedicated_notes'))\n"
    "      OR (owner_type <> 'literature' AND manuscript_channel = 'primary')))\n"
    "    OR (scope_kind = 'literature-aggregate' AND owner_type = 'literature' AND manuscript_channel IS NULL";

// Ties each classification to its one action, so 'retryable' with 'repair' does not satisfy it.
// The outer brackets are needed because the text is pasted between AND terms; without them the OR
// would split the whole condition.
const char* const retry_or_repair = "((result_classification = 'retryable' AND next_action = 'retry')"
                                    " OR (result_classification = 'repair-required' AND next_action = 'repair'))";

// The long CHECK on operation_status works as a state table: each status fixes the phases,
// classification and next action that may go with it. An active row has no classification, next
// action or terminal_at, while 'terminal-completed' needs phase 'completed', action 'none',
// verification 'passed' and a terminal_at. An update that ends an attempt must therefore change
// these columns in one statement, since a half-changed row matches no branch. Each intent likewise
// goes with exactly one trigger_kind, for example 'retry' with 'explicit-retry'.
std::string attempts_sql() {
  // previous_operation_id and root_operation_id are both null or both set, and neither may name
  // the row itself. A chain can thus run A with null and null, B with A and A, then C with B and
  // A. Only 'literature-child' rows carry an aggregate_operation_id. The two UNIQUE lists look
  // redundant beside the primary key, but the composite foreign keys of the child states table
  // need a unique key over exactly those parent columns; without them SQLite reports a foreign key
  // mismatch when child state rows are written.
  return "CREATE TABLE IF NOT EXISTS manuscript_provisioning_operation_attempts (\n"
         "  operation_id TEXT PRIMARY KEY,\n"
         "  scope_kind TEXT NOT NULL CHECK (scope_kind IN (" + vocab_list(vocab::scope_kind) + ")),\n"
         "  owner_type TEXT NOT NULL CHECK (owner_type IN (" + vocab_list(vocab::owner_type) + ")),\n"
         "  owner_id TEXT NOT NULL CHECK (length(owner_id) > 0),\n"
         "  manuscript_channel TEXT CHECK (manuscript_channel IS NULL OR manuscript_channel IN (" +
         vocab_list(vocab::manuscript_channel) + ")),\n"
         "  aggregate_operation_id TEXT,\n"
         "  intent TEXT NOT NULL CHECK (intent IN (" + vocab_list(vocab::intent) + ")),\n"
         "  trigger_kind TEXT NOT NULL CHECK (trigger_kind IN (" + vocab_list(vocab::trigger_kind) + ")),\n"
         "  phase TEXT NOT NULL CHECK (phase IN (" + vocab_list(vocab::phase) + ")),\n"
         "  operation_status TEXT NOT NULL CHECK (operation_status IN (" + vocab_list(vocab::operation_status) + ")),\n"
         "  result_classification TEXT CHECK (result_classification IS NULL OR result_classification IN (" +
         vocab_list(vocab::result_classification) + ")),\n"
         "  next_action TEXT CHECK (next_action IS NULL OR next_action IN (" + vocab_list(vocab::next_action) + ")),\n"
         "  original_cause_code TEXT,\n"
         "  partial_kind TEXT CHECK (partial_kind IS NULL OR partial_kind IN (" + vocab_list(vocab::partial_kind) + ")),\n"
         "  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),\n"
         "  previous_operation_id TEXT,\n"
         "  root_operation_id TEXT,\n"
         "  folder_effect TEXT NOT NULL DEFAULT 'none' CHECK (folder_effect IN (" + vocab_list(vocab::resource_effect) + ")),\n"
         "  manuscript_effect TEXT NOT NULL DEFAULT 'none' CHECK (manuscript_effect IN (" +
         vocab_list(vocab::resource_effect) + ")),\n"
         "  file_ref_effect TEXT NOT NULL DEFAULT 'none' CHECK (file_ref_effect IN (" + vocab_list(vocab::resource_effect) +
         ")),\n"
         "  binding_effect TEXT NOT NULL DEFAULT 'none' CHECK (binding_effect IN (" + vocab_list(vocab::binding_effect) +
         ")),\n"
         "  default_folder_file_ref_id TEXT,\n"
         "  default_manuscript_file_ref_id TEXT,\n"
         "  binding_id TEXT,\n"
         "  final_verification_outcome TEXT NOT NULL DEFAULT 'not-run' CHECK (final_verification_outcome IN (" +
         vocab_list(vocab::final_verification_outcome) + ")),\n"
         "  inspector_version TEXT,\n"
         "  verifier_version TEXT,\n"
         "  facts_schema_version INTEGER NOT NULL DEFAULT 1 CHECK (facts_schema_version = 1),\n"
         "  started_at TEXT NOT NULL,\n"
         "  updated_at TEXT NOT NULL,\n"
         "  terminal_at TEXT,\n"
         "  CHECK (\n"
         "    (scope_kind = 'channel' AND aggregate_operation_id IS NULL AND manuscript_channel IS NOT NULL AND (\n"
         "      (owner_type = 'literature' AND manuscript_channel IN ('literature_outline', 'dedicated_notes'))\n"
         "      OR (owner_type <> 'literature' AND manuscript_channel = 'primary')))\n"
         "    OR (scope_kind = 'literature-aggregate' AND owner_type = 'literature' AND manuscript_channel IS NULL"
         " AND aggregate_operation_id IS NULL)\n"
         "    OR (scope_kind = 'literature-child' AND owner_type = 'literature'"
         " AND manuscript_channel IN ('literature_outline', 'dedicated_notes') AND aggregate_operation_id IS NOT NULL)\n"
         "  ),\n"
         "  CHECK (\n"
         "    (intent = 'create-default' AND trigger_kind = 'owner-create')\n"
         "    OR (intent = 'retry' AND trigger_kind = 'explicit-retry')\n"
         "    OR (intent = 'repair' AND trigger_kind = 'explicit-repair')\n"
         "    OR (intent = 'recover' AND trigger_kind = 'explicit-recovery')\n"
         "  ),\n"
         "  CHECK ((previous_operation_id IS NULL AND root_operation_id IS NULL)"
         " OR (previous_operation_id IS NOT NULL AND root_operation_id IS NOT NULL)),\n"
         "  CHECK (previous_operation_id IS NULL OR previous_operation_id <> operation_id),\n"
         "  CHECK (root_operation_id IS NULL OR root_operation_id <> operation_id),\n"
         "  CHECK (aggregate_operation_id IS NULL OR aggregate_operation_id <> operation_id),\n"
         "  CHECK (\n"
         "    (operation_status = 'active' AND phase IN (" + active_phases() + ")"
         " AND result_classification IS NULL AND next_action IS NULL AND terminal_at IS NULL)\n"
         "    OR (operation_status = 'terminal-completed' AND phase = 'completed' AND result_classification = 'completed'"
         " AND next_action = 'none' AND final_verification_outcome = 'passed' AND terminal_at IS NOT NULL)\n"
         "    OR (operation_status = 'terminal-failed' AND phase = 'failed' AND " + retry_or_repair +
         " AND terminal_at IS NOT NULL)\n"
         "    OR (operation_status = 'terminal-partial' AND phase = 'partial' AND " + retry_or_repair +
         " AND partial_kind IS NOT NULL AND terminal_at IS NOT NULL)\n"
         "    OR (operation_status = 'terminal-recovery-required' AND phase IN ('failed', 'partial')"
         " AND result_classification = 'provisioning-recovery-required' AND next_action = 'recover'"
         " AND partial_kind IS NOT NULL AND terminal_at IS NOT NULL)\n"
         "    OR (operation_status = 'terminal-lifecycle-required' AND phase IN ('blocked', 'failed')"
         " AND result_classification = 'lifecycle-decision-required' AND next_action = 'lifecycle-decision'"
         " AND terminal_at IS NOT NULL)\n"
         "    OR (operation_status = 'terminal-blocked' AND (\n"
         "      (phase = 'blocked' AND result_classification = 'repair-required' AND next_action = 'repair')\n"
         "      OR (phase IN ('blocked', 'failed') AND result_classification = 'blocked' AND next_action = 'stop'))"
         " AND terminal_at IS NOT NULL)\n"
         "  ),\n"
         "  UNIQUE (operation_id, owner_type, owner_id, scope_kind),\n"
         "  UNIQUE (operation_id, owner_type, owner_id, scope_kind, manuscript_channel, aggregate_operation_id),\n"
         "  FOREIGN KEY (previous_operation_id) REFERENCES manuscript_provisioning_operation_attempts(operation_id)"
         " ON DELETE RESTRICT,\n"
         "  FOREIGN KEY (root_operation_id) REFERENCES manuscript_provisioning_operation_attempts(operation_id)"
         " ON DELETE RESTRICT,\n"
         "  FOREIGN KEY (aggregate_operation_id) REFERENCES manuscript_provisioning_operation_attempts(operation_id)"
         " ON DELETE RESTRICT\n"
         ");\n";
}

// A claim can be of scope 'channel' or 'literature-aggregate', not 'literature-child', so child
// attempts have no claim of their own. operation_id is unique, which gives an attempt at most one
// claim. That an owner has only one claim per scope is not enforced in this text but by the two
// partial unique indexes in v40_index_sql. ON DELETE RESTRICT keeps an attempt from being deleted
// while its claim exists.
std::string claims_sql() {
  // channel_scope_rule ends with its last bracket still open, and the bracket added right after it
  // closes the aggregate branch; the next line closes the CHECK itself. The two stale columns must
  // be set and cleared together, so a stale mark always names the token that observed it.
  return "CREATE TABLE IF NOT EXISTS manuscript_provisioning_active_claims (\n"
         "  claim_id TEXT PRIMARY KEY,\n"
         "  scope_kind TEXT NOT NULL CHECK (scope_kind IN ('channel', 'literature-aggregate')),\n"
         "  owner_type TEXT NOT NULL CHECK (owner_type IN (" + vocab_list(vocab::owner_type) + ")),\n"
         "  owner_id TEXT NOT NULL CHECK (length(owner_id) > 0),\n"
         "  manuscript_channel TEXT CHECK (manuscript_channel IS NULL OR manuscript_channel IN (" +
         vocab_list(vocab::manuscript_channel) + ")),\n"
         "  operation_id TEXT NOT NULL UNIQUE,\n"
         "  claim_owner_token TEXT NOT NULL CHECK (length(claim_owner_token) > 0),\n"
         "  claim_revision INTEGER NOT NULL DEFAULT 0 CHECK (claim_revision >= 0),\n"
         "  claimed_at TEXT NOT NULL,\n"
         "  last_heartbeat_at TEXT NOT NULL,\n"
         "  last_progress_at TEXT NOT NULL,\n"
         "  stale_observed_at TEXT,\n"
         "  stale_observed_by_token TEXT,\n"
         "  CHECK (\n"
         "    " + std::string(channel_scope_rule) + ")\n"
         "  ),\n"
         "  CHECK ((stale_observed_at IS NULL AND stale_observed_by_token IS NULL)"
         " OR (stale_observed_at IS NOT NULL AND stale_observed_by_token IS NOT NULL)),\n"
         "  FOREIGN KEY (operation_id) REFERENCES manuscript_provisioning_operation_attempts(operation_id)"
         " ON DELETE RESTRICT\n"
         ");\n";
}

// Holds at most two rows per aggregate, one for each channel the CHECK allows. owner_type and the
// two scope columns can hold only one value each; they are stored because a foreign key can
// compare columns but not constants. Through them the first key accepts only a
// 'literature-aggregate' attempt of the same owner, and the second only a 'literature-child'
// attempt with the same owner, channel and aggregate.
std::string child_states_v40_sql() {
  // A row may start with no child: current_child_operation_id and the four state columns are then
  // all null, and SQLite does not check a composite key that has a null in it. Once a child is
  // named, phase and status must be set with it. Deleting the aggregate attempt removes these rows
  // by cascade, but the attempts table restricts that delete while child attempts still name the
  // aggregate. A child attempt cannot be deleted while it is the current one.
  return "CREATE TABLE IF NOT EXISTS manuscript_provisioning_literature_child_states (\n"
         "  aggregate_operation_id TEXT NOT NULL,\n"
         "  owner_type TEXT NOT NULL DEFAULT 'literature' CHECK (owner_type = 'literature'),\n"
         "  owner_id TEXT NOT NULL CHECK (length(owner_id) > 0),\n"
         "  aggregate_scope_kind TEXT NOT NULL DEFAULT 'literature-aggregate'"
         " CHECK (aggregate_scope_kind = 'literature-aggregate'),\n"
         "  manuscript_channel TEXT NOT NULL CHECK (manuscript_channel IN ('literature_outline', 'dedicated_notes')),\n"
         "  current_child_operation_id TEXT,\n"
         "  current_child_scope_kind TEXT NOT NULL DEFAULT 'literature-child'"
         " CHECK (current_child_scope_kind = 'literature-child'),\n"
         "  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),\n"
         "  phase TEXT CHECK (phase IS NULL OR phase IN (" + vocab_list(vocab::phase) + ")),\n"
         "  operation_status TEXT CHECK (operation_status IS NULL OR operation_status IN (" +
         vocab_list(vocab::operation_status) + ")),\n"
         "  result_classification TEXT CHECK (result_classification IS NULL OR result_classification IN (" +
         vocab_list(vocab::result_classification) + ")),\n"
         "  next_action TEXT CHECK (next_action IS NULL OR next_action IN (" + vocab_list(vocab::next_action) + ")),\n"
         "  default_readiness TEXT NOT NULL DEFAULT 'not-verified' CHECK (default_readiness IN (" +
         vocab_list(vocab::default_readiness) + ")),\n"
         "  final_verification_outcome TEXT NOT NULL DEFAULT 'not-run' CHECK (final_verification_outcome IN (" +
         vocab_list(vocab::final_verification_outcome) + ")),\n"
         "  original_cause_code TEXT,\n"
         "  updated_at TEXT NOT NULL,\n"
         "  PRIMARY KEY (aggregate_operation_id, manuscript_channel),\n"
         "  CHECK (\n"
         "    (current_child_operation_id IS NULL AND phase IS NULL AND operation_status IS NULL"
         " AND result_classification IS NULL AND next_action IS NULL)\n"
         "    OR (current_child_operation_id IS NOT NULL AND phase IS NOT NULL AND operation_status IS NOT NULL AND (\n"
         "      (operation_status = 'active' AND phase IN (" + active_phases() + ")"
         " AND result_classification IS NULL AND next_action IS NULL)\n"
         "      OR (operation_status = 'terminal-completed' AND phase = 'completed'"
         " AND result_classification = 'completed' AND next_action = 'none')\n"
         "      OR (operation_status = 'terminal-failed' AND phase = 'failed' AND " + retry_or_repair + ")\n"
         "      OR (operation_status = 'terminal-partial' AND phase = 'partial'"
         " AND result_classification IN ('retryable', 'repair-required') AND next_action IN ('retry', 'repair'))\n"
         "      OR (operation_status = 'terminal-recovery-required' AND phase IN ('failed', 'partial')"
         " AND result_classification = 'provisioning-recovery-required' AND next_action = 'recover')\n"
         "      OR (operation_status = 'terminal-lifecycle-required' AND phase IN ('blocked', 'failed')"
         " AND result_classification = 'lifecycle-decision-required' AND next_action = 'lifecycle-decision')\n"
         "      OR (operation_status = 'terminal-blocked' AND phase IN ('blocked', 'failed') AND (\n"
         "        (result_classification = 'repair-required' AND next_action = 'repair')\n"
         "        OR (result_classification = 'blocked' AND next_action = 'stop')))\n"
         "    ))\n"
         "  ),\n"
         "  FOREIGN KEY (\n"
         "    aggregate_operation_id, owner_type, owner_id, aggregate_scope_kind\n"
         "  ) REFERENCES manuscript_provisioning_operation_attempts(operation_id, owner_type, owner_id, scope_kind)"
         " ON DELETE CASCADE,\n"
         "  FOREIGN KEY (\n"
         "    current_child_operation_id, owner_type, owner_id, current_child_scope_kind, manuscript_channel,"
         " aggregate_operation_id\n"
         "  ) REFERENCES manuscript_provisioning_operation_attempts(operation_id, owner_type, owner_id, scope_kind,"
         " manuscript_channel, aggregate_operation_id) ON DELETE RESTRICT\n"
         ");\n";
}

// With operation_id as primary key, an operation has one outbox row that is updated through its
// delivery, not one row per try. 'delivered' needs a log id and a delivered_at and forbids an
// error code; 'failed' needs an error code and forbids the other two. 'pending' says nothing about
// error_code, so a failed row can return to pending and keep its last error.
const char* const outbox_sql =
    "CREATE TABLE IF NOT EXISTS manuscript_provisioning_audit_outbox (\n"
    "  operation_id TEXT PRIMARY KEY,\n"
    "  delivery_status TEXT NOT NULL DEFAULT 'pending' CHECK (delivery_status IN ('pending', 'delivered', 'failed')),\n"
    "  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),\n"
    "  delivery_attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (delivery_attempt_count >= 0),\n"
    "  operation_log_id TEXT,\n"
    "  error_code TEXT,\n"
    "  created_at TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL,\n"
    "  delivered_at TEXT,\n"
    "  CHECK (\n"
    "    (delivery_status = 'pending' AND operation_log_id IS NULL AND delivered_at IS NULL)\n"
    "    OR (delivery_status = 'delivered' AND operation_log_id IS NOT NULL AND error_code IS NULL"
    " AND delivered_at IS NOT NULL)\n"
    "    OR (delivery_status = 'failed' AND operation_log_id IS NULL AND error_code IS NOT NULL"
    " AND delivered_at IS NULL)\n"
    "  ),\n"
    "  FOREIGN KEY (operation_id) REFERENCES manuscript_provisioning_operation_attempts(operation_id)"
    " ON DELETE RESTRICT\n"
    ");\n";

using vocab::attempts_table;
using vocab::child_states_table;
using vocab::claims_table;
using vocab::outbox_table;

// Describes one index as the verification expects to find it in the catalogue. The table name also
// decides whether the entry is left out when the child states table is not being checked.
struct IndexShape {
  std::string_view name;
  std::string_view table;
  // Compared in order, since the same columns in another sequence make a different index.
  std::vector<std::string_view> columns;
  bool unique;
  // Must be written in the folded form, in lower case with single spaces, because it is searched
  // for in text that has been through fold_schema_sql.
  std::string_view where;  // the folded WHERE text a partial index must hold; empty when plain
};

// Lists the three unique partial indexes and the seven plain ones that v40_index_sql creates. The
// two are separate texts, so an index changed in one must be changed in the other, or verification
// returns false right after the migration. Indexes that SQLite makes for PRIMARY KEY and UNIQUE
// are not listed and do no harm, as entries are looked up by name.
const std::vector<IndexShape>& v40_indexes() {
  static const std::vector<IndexShape> shapes = {
      {"uq_manuscript_provisioning_channel_claim", claims_table, {"owner_type", "owner_id", "manuscript_channel"}, true,
       "where scope_kind = 'channel'"},
      {"uq_manuscript_provisioning_literature_aggregate_claim", claims_table, {"owner_type", "owner_id"}, true,
       "where scope_kind = 'literature-aggregate'"},
      {"uq_manuscript_provisioning_current_child_operation", child_states_table, {"current_child_operation_id"}, true,
       "where current_child_operation_id is not null"},
      {"idx_manuscript_provisioning_attempt_resource_history", attempts_table,
       {"owner_type", "owner_id", "manuscript_channel", "started_at"}, false, ""},
      {"idx_manuscript_provisioning_attempt_status_updated", attempts_table, {"operation_status", "updated_at"}, false, ""},
      {"idx_manuscript_provisioning_attempt_previous", attempts_table, {"previous_operation_id"}, false, ""},
      {"idx_manuscript_provisioning_attempt_root", attempts_table, {"root_operation_id"}, false, ""},
      {"idx_manuscript_provisioning_attempt_aggregate", attempts_table, {"aggregate_operation_id"}, false, ""},
      {"idx_manuscript_provisioning_claim_progress", claims_table, {"last_progress_at"}, false, ""},
      {"idx_manuscript_provisioning_outbox_delivery", outbox_table, {"delivery_status", "updated_at"}, false, ""},
  };
  return shapes;
}

// Aggregate claims need their own unique index because their channel is null and SQLite treats
// nulls in a unique index as distinct: a single index over owner and channel would accept two
// aggregate claims for one owner. The third unique index lets an attempt be the current child of
// only one row and leaves out rows without a child. The batch ends with the ledger row, where OR
// IGNORE keeps an existing version 40 row, so running the text again changes nothing.
const char* const v40_index_sql =
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_manuscript_provisioning_channel_claim\n"
    "  ON manuscript_provisioning_active_claims(owner_type, owner_id, manuscript_channel)\n"
    "  WHERE scope_kind = 'channel';\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_manuscript_provisioning_literature_aggregate_claim\n"
    "  ON manuscript_provisioning_active_claims(owner_type, owner_id)\n"
    "  WHERE scope_kind = 'literature-aggregate';\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_manuscript_provisioning_current_child_operation\n"
    "  ON manuscript_provisioning_literature_child_states(current_child_operation_id)\n"
    "  WHERE current_child_operation_id IS NOT NULL;\n"
    "CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_attempt_resource_history\n"
    "  ON manuscript_provisioning_operation_attempts(owner_type, owner_id, manuscript_channel, started_at);\n"
    "CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_attempt_status_updated\n"
    "  ON manuscript_provisioning_operation_attempts(operation_status, updated_at);\n"
    "CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_attempt_previous\n"
    "  ON manuscript_provisioning_operation_attempts(previous_operation_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_attempt_root\n"
    "  ON manuscript_provisioning_operation_attempts(root_operation_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_attempt_aggregate\n"
    "  ON manuscript_provisioning_operation_attempts(aggregate_operation_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_claim_progress\n"
    "  ON manuscript_provisioning_active_claims(last_progress_at);\n"
    "CREATE INDEX IF NOT EXISTS idx_manuscript_provisioning_outbox_delivery\n"
    "  ON manuscript_provisioning_audit_outbox(delivery_status, updated_at);\n"
    "INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (40, 'manuscript_provisioning_operation_state');\n";

// Holds two kinds of demand on one table: the column list must match in full, while the fragments
// only have to occur somewhere in its stored CREATE text.
struct TableExpectation {
  std::string_view table;
  std::vector<std::string_view> columns;
  // A fragment that occurs several times is satisfied by one occurrence. The attempts table has
  // 'on delete restrict' on three keys, for instance, and the check does not tell which of them
  // matched.
  std::vector<std::string_view> fragments;
};

// The columns stand in the order of the CREATE statements, because the comparison is by position.
// The fragments cover rules that a column list cannot show, such as checks and foreign keys, but
// only a selection of them. Some have a space inside the brackets, as in 'foreign key (
// aggregate_operation_id', because the statement breaks the line there and folding leaves one
// space in its place.
const std::vector<TableExpectation>& v40_tables() {
  static const std::vector<TableExpectation> shapes = {
      {attempts_table,
       {"operation_id", "scope_kind", "owner_type", "owner_id", "manuscript_channel", "aggregate_operation_id",
        "intent", "trigger_kind", "phase", "operation_status", "result_classification", "next_action",
        "original_cause_code", "partial_kind", "revision", "previous_operation_id", "root_operation_id",
        "folder_effect", "manuscript_effect", "file_ref_effect", "binding_effect", "default_folder_file_ref_id",
        "default_manuscript_file_ref_id", "binding_id", "final_verification_outcome", "inspector_version",
        "verifier_version", "facts_schema_version", "started_at", "updated_at", "terminal_at"},
       {"check (revision >= 0)", "facts_schema_version = 1", "foreign key (previous_operation_id)",
        "foreign key (root_operation_id)", "foreign key (aggregate_operation_id)", "on delete restrict"}},
      {claims_table,
       {"claim_id", "scope_kind", "owner_type", "owner_id", "manuscript_channel", "operation_id", "claim_owner_token",
        "claim_revision", "claimed_at", "last_heartbeat_at", "last_progress_at", "stale_observed_at",
        "stale_observed_by_token"},
       {"check (claim_revision >= 0)", "stale_observed_at is null and stale_observed_by_token is null",
        "foreign key (operation_id)", "on delete restrict"}},
      {child_states_table,
       {"aggregate_operation_id", "owner_type", "owner_id", "aggregate_scope_kind", "manuscript_channel",
        "current_child_operation_id", "current_child_scope_kind", "revision", "phase", "operation_status",
        "result_classification", "next_action", "default_readiness", "final_verification_outcome",
        "original_cause_code", "updated_at"},
       {"check (revision >= 0)", "default_readiness in ('ready', 'not-ready', 'not-verified')",
        "foreign key ( aggregate_operation_id, owner_type, owner_id, aggregate_scope_kind )", "on delete cascade",
        "on delete restrict"}},
      {outbox_table,
       {"operation_id", "delivery_status", "revision", "delivery_attempt_count", "operation_log_id", "error_code",
        "created_at", "updated_at", "delivered_at"},
       {"delivery_status in ('pending', 'delivered', 'failed')", "check (revision >= 0)",
        "check (delivery_attempt_count >= 0)", "foreign key (operation_id)", "on delete restrict"}},
  };
  return shapes;
}

}  // namespace

// Every create has IF NOT EXISTS and the ledger insert has OR IGNORE, so a repeated run leaves
// existing objects as they are. It does not compare them with the definitions;
// verify_provisioning_operation_state_schema does that.
StepResult migration_40(Connection& conn) {
  const Step step{"manuscript-provisioning-operation-state", 40, attempts_table};
  // The attempts table comes first, as the other three refer to it, and the index text must come
  // last because it names all four tables and ends with the ledger row.
  std::string batch = attempts_sql() + claims_sql() + child_states_v40_sql() + outbox_sql + v40_index_sql;
  return run_step_batch(conn, step, batch);
}

// Gives three answers: an error when the catalogue cannot be read, false at the first difference,
// and true when everything matches. It checks column lists, then table text, then indexes, then
// the ledger, and it changes nothing. A caller that passes false for
// include_literature_child_table gets an answer about the other three tables only.
std::expected<bool, DbError> verify_provisioning_operation_state_schema(Connection& conn,
                                                                        bool include_literature_child_table) {
  // Used by all three loops, so leaving out the child states table also leaves out its unique
  // index. The ledger check at the end does not depend on it.
  auto skip = [&](std::string_view table) { return !include_literature_child_table && table == child_states_table; };
  for (const auto& want : v40_tables()) {
    if (skip(want.table)) continue;
    auto names = pragma_texts(conn, "table_info", want.table, 1);
    if (!names) return std::unexpected(names.error());
    // Length and order both count: a column added to or moved within one of these tables makes the
    // result false, even if all the expected names are present.
    if (!std::ranges::equal(*names, want.columns)) return false;
  }
  for (const auto& want : v40_tables()) {
    if (skip(want.table)) continue;
    auto sql = read_object_sql(conn, "table", want.table);
    if (!sql) return std::unexpected(sql.error());
    // The result has two layers. The outer one, tested just before, tells whether the read worked;
    // this inner one tells whether an object of that name exists, and its absence is a mismatch,
    // not an error.
    if (!*sql) return false;
    // Folding removes differences of case and line breaks, so the stored text can be compared with
    // fragments written in lower case on one line.
    const std::string folded = fold_schema_sql(**sql);
    for (auto fragment : want.fragments)
      if (!contains(folded, fragment)) return false;
  }
  for (const auto& want : v40_indexes()) {
    if (skip(want.table)) continue;
    auto list = read_index_list(conn, want.table);
    if (!list) return std::unexpected(list.error());
    auto entry = std::ranges::find(*list, want.name, &IndexListEntry::name);
    // The end test must come first, since the other two read through entry. An index with the
    // right name still fails if it is unique where it should not be, or if it is partial while no
    // WHERE text is expected, and the other way round.
    if (entry == list->end() || entry->unique != want.unique || entry->partial != !want.where.empty()) return false;
    // Field 2 of an index_info row is the column name, where table_info has it in field 1.
    auto columns = pragma_texts(conn, "index_info", want.name, 2);
    if (!columns) return std::unexpected(columns.error());
    if (!std::ranges::equal(*columns, want.columns)) return false;
    // The index list tells only that an index is partial, not under which condition, so the WHERE
    // clause has to be read from the stored CREATE INDEX text. Plain indexes have been fully
    // compared by this point and skip the extra read.
    if (!want.where.empty()) {
      auto sql = read_object_sql(conn, "index", want.name);
      if (!sql) return std::unexpected(sql.error());
      if (!*sql || !contains(fold_schema_sql(**sql), want.where)) return false;
    }
  }
  // Both version and name must match. As version is the primary key the count is 0 or 1, and a
  // version 40 row recorded under another name counts as 0, which makes the result false.
  auto ledger = conn.query_int(
      "SELECT COUNT(*) FROM schema_migrations WHERE version=40 AND name='manuscript_provisioning_operation_state'");
  if (!ledger) return std::unexpected(ledger.error());
  return *ledger == 1;
}

}  // namespace db::schema
