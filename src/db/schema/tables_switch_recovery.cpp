// Migrations 32 to 37: the switch-recovery tables of experiments and runs, and the per-owner
// save-as tables that later migrations drop again.
#include <string>

#include "db/schema/experiment_custom_fields.h"
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/schema_sql_text.h"
#include "db/schema/steps.h"
#include "db/schema/table_def.h"

namespace db::schema {
namespace {

// Column blocks both switch-recovery tables hold, in the order they stand there.
constexpr std::string_view recovery_identity_sql =
    R"sql(  manuscript_channel TEXT NOT NULL CHECK (manuscript_channel = 'primary'),
  phase TEXT NOT NULL CHECK (phase IN ('prepared', 'writeback_unknown', 'writeback_applied', 'db_commit_unknown', 'db_committed', 'activation_pending', 'resolved', 'blocked', 'cancelled_safe')),
  binding_id TEXT NOT NULL,
)sql";
// Three files are described, each by the same four columns: the old current one, the default and
// the target. All thirteen columns are NOT NULL, so a row cannot be stored until all three are
// known. Like the other column blocks except the closing one, the text starts at its first column
// and ends with a comma and newline, so pieces join with nothing between them; losing that last
// comma would break both CREATE TABLE statements.
constexpr std::string_view recovery_file_refs_sql = R"sql(  expected_binding_updated_at TEXT NOT NULL,
  old_current_file_ref_id TEXT NOT NULL,
  old_current_file_ref_updated_at TEXT NOT NULL,
  old_current_path_identity TEXT NOT NULL,
  old_current_location_mode TEXT NOT NULL CHECK (old_current_location_mode IN ('managed','external')),
  default_file_ref_id TEXT NOT NULL,
  default_file_ref_updated_at TEXT NOT NULL,
  default_path_identity TEXT NOT NULL,
  default_location_mode TEXT NOT NULL CHECK (default_location_mode IN ('managed','external')),
  target_file_ref_id TEXT NOT NULL,
  target_file_ref_updated_at TEXT NOT NULL,
  target_path_identity TEXT NOT NULL,
  target_location_mode TEXT NOT NULL CHECK (target_location_mode IN ('managed','external')),
)sql";
// old_current_post_revision is the one nullable column here, so a row can be stored before that
// revision is known. A byte length of 0 passes the check, so empty content is allowed.
constexpr std::string_view recovery_writeback_sql =
    R"sql(  deterministic_writeback_version INTEGER NOT NULL CHECK (deterministic_writeback_version = 1),
  recorded_at TEXT NOT NULL,
  writeback_digest TEXT NOT NULL,
  writeback_byte_length INTEGER NOT NULL CHECK (writeback_byte_length >= 0),
  old_current_pre_revision TEXT NOT NULL,
  old_current_post_revision TEXT,
)sql";
constexpr std::string_view recovery_target_sql = R"sql(  target_physical_revision TEXT NOT NULL,
  target_digest TEXT NOT NULL,
  target_byte_length INTEGER NOT NULL CHECK (target_byte_length >= 0),
)sql";
constexpr std::string_view recovery_file_names_sql = R"sql(  old_current_file_name TEXT NOT NULL,
  target_file_name TEXT NOT NULL,
  default_file_name TEXT NOT NULL,
)sql";
// Each column here is nullable or has a default, so an INSERT may leave out the whole block;
// operation_log_observed then starts at 0.
constexpr std::string_view recovery_observation_sql = R"sql(  transaction_attempted_at TEXT,
  db_commit_observed_at TEXT,
  post_verify_status TEXT,
  operation_log_observed INTEGER NOT NULL DEFAULT 0 CHECK (operation_log_observed IN (0,1)),
  observed_current_file_ref_id TEXT,
  observed_default_file_ref_id TEXT,
  observed_outline_digest TEXT,
)sql";
// This block has to come after all other columns, because SQLite accepts table constraints such as
// the final CHECK only behind the column list. It ends without a comma or newline so that the
// caller can either close the table, as the run table does, or go on with ",\n" and foreign keys,
// as the experiment table does. The CHECK refuses a switch whose target is the file that is
// already current.
constexpr std::string_view recovery_closing_sql = R"sql(  last_error_code TEXT,
  last_diagnostic_summary TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  resolved_at TEXT,
  CHECK (old_current_file_ref_id <> target_file_ref_id))sql";

// The verifier reads these stored statements: they must spell the phase words in lower case,
// keep "operation_id TEXT PRIMARY KEY" with single blanks, and never contain the word "append".
const std::string& run_recoveries_sql() {
  // Joined once on the first call and kept for the life of the program, so the returned reference
  // stays valid. Migrations 32 and 35 both run this text. The partial unique index allows one open
  // recovery per run and channel: a run with a 'blocked' row refuses a new 'prepared' one, while
  // any number of 'resolved' or 'cancelled_safe' rows may stand beside it.
  static const std::string sql = joined_sql({
      R"sql(
CREATE TABLE IF NOT EXISTS experiment_run_manuscript_switch_recoveries (
  recovery_id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL UNIQUE,
  owner_type TEXT NOT NULL CHECK (owner_type = 'experimentRun'),
  run_id TEXT NOT NULL,
  experiment_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
)sql",
      recovery_identity_sql,
      R"sql(  expected_run_updated_at TEXT NOT NULL,
  expected_parent_updated_at TEXT NOT NULL,
)sql",
      recovery_file_refs_sql,
      R"sql(  before_condition_summary TEXT,
  before_variable_parameter_summary TEXT,
  before_method_summary TEXT,
  before_result_summary TEXT,
  before_conclusion TEXT,
  before_summary_other TEXT,
  outline_replacements_json TEXT NOT NULL,
  run_title_snapshot TEXT NOT NULL,
  parent_title_snapshot TEXT NOT NULL,
  project_title_snapshot TEXT NOT NULL,
  rating_snapshot TEXT,
  tags_json TEXT NOT NULL,
  run_date_snapshot TEXT NOT NULL,
  run_time_snapshot TEXT NOT NULL,
)sql",
      recovery_writeback_sql,
      R"sql(  writeback_verification_result TEXT,
)sql",
      recovery_target_sql,
      R"sql(  old_current_pre_digest TEXT NOT NULL,
  old_current_expected_post_digest TEXT NOT NULL,
)sql",
      recovery_file_names_sql,
      recovery_observation_sql,
      R"sql(  activation_status TEXT NOT NULL DEFAULT 'pending',
)sql",
      recovery_closing_sql,
      R"sql(
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_run_switch_recovery_unresolved_owner
  ON experiment_run_manuscript_switch_recoveries(run_id, manuscript_channel)
  WHERE phase NOT IN ('resolved','cancelled_safe');
CREATE INDEX IF NOT EXISTS idx_run_switch_recovery_operation ON experiment_run_manuscript_switch_recoveries(operation_id);
INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (32, 'experiment_run_switch_durable_recovery');
)sql",
  });
  return sql;
}

// The per-owner save-as operation tables, which a later migration drops again. Only the owner,
// the phase words, the index names and where the owner index breaks its line differ.
struct SaveAsTable {
  // The names are spliced into the SQL without quoting, so they must be plain identifiers.
  std::string_view table;
  std::string_view owner_column;
  // The quoted words separated by commas, without the surrounding parentheses. The list has to
  // keep 'resolved' and 'cancelled_safe', since the target index names these two as the closed
  // phases for both tables.
  std::string_view phases;
  std::string_view target_index;
  std::string_view owner_index;
  // Whitespace between the index name and ON; an empty value would fuse the two words. SQLite
  // keeps the text of a CREATE INDEX statement in its schema table, so the choice of blank or line
  // break stays visible there.
  std::string_view owner_index_break;
  // Goes into the ledger row together with ledger_name. The migration function repeats the number
  // in its Step, so the two must be changed together.
  int version;
  std::string_view ledger_name;
};

constexpr SaveAsTable run_save_as{"experiment_run_manuscript_save_as_operations",
                                  "run_id",
                                  "'prepared', 'file_create_unknown', 'file_created', 'metadata_commit_unknown', "
                                  "'metadata_committed', 'session_activation_pending', 'resolved', 'blocked', "
                                  "'cancelled_safe'",
                                  "idx_run_save_as_unresolved_target",
                                  "idx_run_save_as_unresolved_owner",
                                  " ",
                                  33,
                                  "experiment_run_save_as_durable_operation"};
// Four phase words differ from the run table, for example 'create_unknown' here against
// 'file_create_unknown' there. The CHECK of one table rejects the other's spelling, so phase
// values cannot be shared between them.
constexpr SaveAsTable experiment_save_as{"experiment_manuscript_save_as_operations",
                                         "experiment_id",
                                         "'prepared', 'create_unknown', 'file_created', 'metadata_unknown', "
                                         "'metadata_registered', 'activation_pending', 'resolved', 'blocked', "
                                         "'cancelled_safe'",
                                         "idx_experiment_save_as_unresolved_target",
                                         "idx_experiment_save_as_unresolved_owner",
                                         "\n  ",
                                         36,
                                         "experiment_manuscript_final_convergence"};

// Puts the table first, then its indexes, then the ledger row. Uniqueness covers owner and target
// path together, and only while the phase is open: one run may have two open operations for two
// different paths, but a second open one for the same path is refused. The index on owner and
// phase is not unique and only serves lookups.
std::string save_as_sql(const SaveAsTable& t) {
  const std::string table(t.table);
  const std::string owner(t.owner_column);
  return "\nCREATE TABLE IF NOT EXISTS " + table + " (\n  operation_id TEXT PRIMARY KEY,\n  " + owner +
         " TEXT NOT NULL,\n  target_path_identity TEXT NOT NULL,\n  phase TEXT NOT NULL CHECK (phase IN (" +
         std::string(t.phases) +
         ")),\n  record_json TEXT NOT NULL,\n  created_at TEXT NOT NULL,\n  updated_at TEXT NOT NULL\n);\n"
         "CREATE UNIQUE INDEX IF NOT EXISTS " +
         std::string(t.target_index) + "\n  ON " + table + "(" + owner +
         ", target_path_identity)\n  WHERE phase NOT IN ('resolved','cancelled_safe');\nCREATE INDEX IF NOT EXISTS " +
         std::string(t.owner_index) + std::string(t.owner_index_break) + "ON " + table + "(" + owner + ", phase);\n" +
         ledger_insert_sql(t.version, t.ledger_name);
}

// Unlike the run table, this one has no recovery_id: operation_id itself is the primary key. The
// foreign keys follow the closing block, which is why that piece begins with a comma. The batch
// carries no ledger insert, unlike the run batch, so this text alone does not record version 37.
// SQLite checks the foreign keys only on connections that have enforcement switched on.
const std::string& experiment_recoveries_sql() {
  static const std::string sql = joined_sql({
      R"sql(
CREATE TABLE IF NOT EXISTS experiment_manuscript_switch_recoveries (
  operation_id TEXT PRIMARY KEY,
  owner_type TEXT NOT NULL CHECK (owner_type = 'experiment'),
  experiment_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
)sql",
      recovery_identity_sql,
      R"sql(  expected_owner_updated_at TEXT NOT NULL,
)sql",
      recovery_file_refs_sql,
      R"sql(  before_purpose_and_question TEXT,
  before_condition_summary TEXT,
  before_method_summary TEXT,
  before_result_summary TEXT,
  before_conclusion_and_next_steps TEXT,
  before_other TEXT,
  outline_replacements_json TEXT NOT NULL,
  experiment_title_snapshot TEXT NOT NULL,
  project_title_snapshot TEXT NOT NULL,
  rating_snapshot TEXT,
  tags_json TEXT NOT NULL,
)sql",
      recovery_writeback_sql,
      R"sql(  old_current_pre_digest TEXT NOT NULL,
  old_current_expected_post_digest TEXT NOT NULL,
  writeback_verification_result TEXT CHECK (writeback_verification_result IS NULL OR writeback_verification_result IN ('pre-write','exact-post','conflict')),
)sql",
      recovery_target_sql,
      recovery_file_names_sql,
      R"sql(  correlation_id TEXT NOT NULL,
  activation_status TEXT NOT NULL DEFAULT 'pending',
)sql",
      recovery_observation_sql,
      recovery_closing_sql,
      R"sql(,
  FOREIGN KEY (experiment_id) REFERENCES experiments(id),
  FOREIGN KEY (binding_id) REFERENCES manuscript_bindings(id),
  FOREIGN KEY (old_current_file_ref_id) REFERENCES file_refs(id),
  FOREIGN KEY (default_file_ref_id) REFERENCES file_refs(id),
  FOREIGN KEY (target_file_ref_id) REFERENCES file_refs(id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_experiment_switch_recovery_unresolved_owner
  ON experiment_manuscript_switch_recoveries(experiment_id, manuscript_channel)
  WHERE phase NOT IN ('resolved','cancelled_safe');
CREATE INDEX IF NOT EXISTS idx_experiment_switch_recovery_phase ON experiment_manuscript_switch_recoveries(phase);
)sql",
  });
  return sql;
}

// The hyphenated name belongs to the step; the ledger row inside the batch spells it with
// underscores.
constexpr Step step32{"experiment-run-switch-durable-recovery", 32, "experiment_run_manuscript_switch_recoveries"};

}  // namespace

// The batch can run again without harm to existing rows: its creates use IF NOT EXISTS and its
// ledger insert uses OR IGNORE. For the same reason it leaves a table of another shape as it is.
StepResult migration_32(Connection& conn) { return run_step_batch(conn, step32, run_recoveries_sql()); }

StepResult migration_33(Connection& conn) {
  return run_step_batch(
      conn, Step{"experiment-run-save-as-durable-operation", 33, "experiment_run_manuscript_save_as_operations"},
      save_as_sql(run_save_as));
}

// The batch of migration 32 already declares these three columns, so on a table built from it
// there is nothing to add. The loop matters for a table that lacks them.
StepResult migration_34(Connection& conn) {
  const Step step{"experiment-run-switch-context-snapshot", 34, "experiment_run_manuscript_switch_recoveries"};
  constexpr std::string_view table = "experiment_run_manuscript_switch_recoveries";
  // SQLite adds a NOT NULL column only with a non-null default, so existing rows get an empty
  // title and '[]' for the tags. rating_snapshot may be null and needs no default.
  for (auto [column, declaration] :
       {std::pair<std::string_view, std::string_view>{"project_title_snapshot", "TEXT NOT NULL DEFAULT ''"},
        {"rating_snapshot", "TEXT"},
        {"tags_json", "TEXT NOT NULL DEFAULT '[]'"}}) {
    // The first failure leaves before the ledger row is written; on a later run, columns that were
    // already added are skipped.
    if (auto r = in_step(step, add_column_if_missing(conn, table, column, declaration)); !r) return r;
  }
  return in_step(step, record_migration(conn, 34, "experiment_run_switch_context_snapshot"));
}

// Replaces the table instead of altering it, so the rows it held are gone afterwards. That is why
// the work sits behind unless_applied: repeating it would empty the table again.
StepResult migration_35(Connection& conn) {
  const Step step{"experiment-run-switch-canonical-writeback", 35, "experiment_run_manuscript_switch_recoveries"};
  return unless_applied(conn, step, [&]() -> StepResult {
    if (auto r = run_step_batch(conn, step, "DROP TABLE IF EXISTS experiment_run_manuscript_switch_recoveries;"); !r)
      return r;
    // The drop has to come first, because IF NOT EXISTS would otherwise keep the old table.
    // Dropping also removed the indexes, which this batch creates again. Its insert for version 32
    // is ignored when that row exists.
    if (auto r = run_step_batch(conn, step, run_recoveries_sql()); !r) return r;
    // The run's notes now live in its manuscript file body.
    if (auto r =
            run_step_batch(conn, step, remove_custom_fields_sql("experiment_runs", "'generalNotes', 'recordNotes'"));
        !r)
      return r;
    // Written last, so version 35 is recorded only after the drop, the rebuild and the custom
    // field removal have all succeeded.
    return in_step(step, record_migration(conn, 35, "experiment_run_switch_canonical_writeback", LedgerInsert::plain));
  });
}

StepResult migration_36(Connection& conn) {
  return run_step_batch(conn,
                        Step{"experiment-manuscript-final-convergence", 36, "experiment_manuscript_save_as_operations"},
                        save_as_sql(experiment_save_as));
}

// Version 37 comes in two functions. This one creates the table that the reconciliation step also
// names, and its text records nothing in the ledger.
StepResult migration_37_schema(Connection& conn) {
  return run_step_batch(
      conn, Step{"experiment-manuscript-canonical-recovery-schema", 37, "experiment_manuscript_switch_recoveries"},
      experiment_recoveries_sql());
}

// Shares version 37 and the table with the schema step; only the step name tells the two apart.
StepResult migration_37_reconcile(Connection& conn) {
  return in_step(
      Step{"experiment-manuscript-legacy-recovery-reconciliation", 37, "experiment_manuscript_switch_recoveries"},
      reconcile_legacy_experiment_switch_recoveries(conn));
}

}  // namespace db::schema
