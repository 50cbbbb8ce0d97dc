// Migration 50: the review lifecycle action table and the effect columns and indexes it adds to
// operation_logs and recycle_entries.
#include <string>

#include "db/schema/catalog_reads.h"
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/shared_columns.h"
#include "db/schema/steps.h"

namespace db::schema {
namespace {

// Builds and applies the SQL for review delete and restore actions, and tests whether it is in
// place. migration_50 calls the apply function, which adds columns to the two existing tables and
// then runs the batch built here, because the batch indexes those very columns. The batch ties
// each operation type to its source state and deleted-at values, and a partial unique index lets a
// review have one action without a terminal result at a time. The probe only reads, and it repeats
// names from the batch as text, so both must change together.
const std::string& v50_batch() {
  // Built on the first call and then reused, so the returned reference stays valid. The
  // review_action_plan_columns fragment has to declare the columns that the CHECKs name but this
  // text does not, such as committed_planning_epoch, and has to end in a comma because another
  // column follows it directly.
  static const std::string sql =
      std::string(
          "CREATE TABLE IF NOT EXISTS review_lifecycle_actions (\n"
          "  lifecycle_action_id TEXT PRIMARY KEY,\n"
          "  revision INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0),\n"
          "  operation_type TEXT NOT NULL CHECK (operation_type IN ('review_soft_delete', 'review_restore')),\n"
          "  review_id TEXT NOT NULL,\n"
          "  project_id TEXT NOT NULL,\n"
          "  expected_review_source_state TEXT NOT NULL CHECK (expected_review_source_state IN ('active', "
          "'deleted')),\n") +
      std::string(review_action_plan_columns) +
      std::string(
          "  operation_log_effect_id TEXT NOT NULL UNIQUE,\n"
          "  recycle_effect_id TEXT NOT NULL UNIQUE,\n"
          "  current_stage TEXT NOT NULL CHECK (current_stage IN ('prepared', 'planning_committed', "
          "'operation_log_recorded', 'recycle_effect_recorded', 'completed')),\n"
          "  terminal_result TEXT CHECK (terminal_result IN ('completed', 'cancelled_before_mutation', "
          "'planning_conflict', 'identity_conflict', 'source_state_conflict', 'recycle_entry_conflict', "
          "'already_terminal_by_other_action', 'non_retryable_failure')),\n"
          "  last_error_code TEXT,\n"
          "  last_error_retryable INTEGER NOT NULL DEFAULT 0 CHECK (last_error_retryable IN (0, 1)),\n"
          "  created_at TEXT NOT NULL,\n"
          "  updated_at TEXT NOT NULL,\n"
          "  terminal_at TEXT,\n"
          "  CHECK (\n"
          "    (operation_type = 'review_soft_delete' AND expected_review_source_state = 'active'"
          " AND expected_review_deleted_at IS NULL AND target_review_deleted_at IS NOT NULL"
          " AND source_delete_action_id IS NULL)\n"
          "    OR (operation_type = 'review_restore' AND expected_review_source_state = 'deleted'"
          " AND expected_review_deleted_at IS NOT NULL AND target_review_deleted_at IS NULL"
          " AND source_delete_action_id IS NOT NULL)\n"
          "  ),\n"
          "  CHECK (terminal_result <> 'completed' OR current_stage = 'completed'),\n"
          "  CHECK ((committed_planning_epoch IS NULL) = (committed_planning_revision IS NULL))\n"
          ");\n"
          "CREATE UNIQUE INDEX IF NOT EXISTS uq_review_lifecycle_actions_pending_review\n"
          "  ON review_lifecycle_actions(review_id) WHERE terminal_result IS NULL;\n"
          "CREATE INDEX IF NOT EXISTS idx_review_lifecycle_actions_review_created\n"
          "  ON review_lifecycle_actions(review_id, created_at DESC);\n"
          "CREATE UNIQUE INDEX IF NOT EXISTS uq_operation_logs_review_lifecycle_effect ON "
          "operation_logs(lifecycle_action_id, "
          "effect_type) WHERE lifecycle_action_id IS NOT NULL;\n"
          "CREATE UNIQUE INDEX IF NOT EXISTS uq_recycle_entries_created_by_review_lifecycle_action ON "
          "recycle_entries(created_by_lifecycle_action_id) WHERE created_by_lifecycle_action_id IS NOT NULL;\n"
          "CREATE UNIQUE INDEX IF NOT EXISTS uq_recycle_entries_terminal_review_lifecycle_action ON "
          "recycle_entries(terminal_lifecycle_action_id) WHERE terminal_lifecycle_action_id IS NOT NULL;\n"
          "INSERT OR IGNORE INTO schema_migrations(version, name) VALUES (50, "
          "'review_lifecycle_durable_action_authority');\n");
  return sql;
}

}  // namespace

// Stops at the first column that fails and returns its error, so the batch never runs against
// tables that lack the columns its indexes name.
std::expected<void, DbError> apply_review_lifecycle_schema_v50(Connection& conn) {
  struct Added {
    const char* table;
    const char* column;
    const char* definition;
  };
  // SQLite accepts a NOT NULL column on a table that already has rows only with a non-null
  // default, hence DEFAULT 0 on revision. The other four are nullable, and null marks a row that
  // no lifecycle action has touched.
  for (const Added& a : {Added{"operation_logs", "lifecycle_action_id", "TEXT"},
                         Added{"operation_logs", "effect_type", "TEXT"},
                         Added{"recycle_entries", "created_by_lifecycle_action_id", "TEXT"},
                         Added{"recycle_entries", "terminal_lifecycle_action_id", "TEXT"},
                         Added{"recycle_entries", "revision", "INTEGER NOT NULL DEFAULT 0 CHECK (revision >= 0)"}})
    if (auto r = add_column_if_missing(conn, a.table, a.column, a.definition); !r) return r;
  // Rows older than the new columns hold null in them, so the partial unique indexes skip those
  // rows. For operation_logs, the pair ('a1', 'x') can then occur once, while ('a1', 'y') is a
  // separate entry.
  return conn.execute_batch(v50_batch());
}

// Pairs each query with the count it should give: six named columns, four unique indexes and one
// ledger row. A name added to an IN list needs its number raised as well.
std::expected<bool, DbError> probe_review_lifecycle_schema_v50(Connection& conn) {
  return counts_match(
      conn, {{"SELECT COUNT(*) FROM pragma_table_info('review_lifecycle_actions') WHERE name IN "
              "('lifecycle_action_id','operation_type','planning_effect_id','operation_log_effect_id',"
              "'recycle_effect_id','current_stage')",
              6},
             {"SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
              "('uq_review_lifecycle_actions_pending_review','uq_operation_logs_review_lifecycle_effect',"
              "'uq_recycle_entries_created_by_review_lifecycle_action',"
              "'uq_recycle_entries_terminal_review_lifecycle_action')",
              4},
             {"SELECT COUNT(*) FROM schema_migrations WHERE version=50 AND "
              "name='review_lifecycle_durable_action_authority'",
              1}});
}

StepResult migration_50(Connection& conn) {
  const Step step{"review-lifecycle-durable-action-authority", 50, "review_lifecycle_actions"};
  // The schema work is finished before in_step is entered, since it is an argument; in_step
  // receives only the outcome and the step it belongs to.
  return in_step(step, apply_review_lifecycle_schema_v50(conn));
}

}  // namespace db::schema
