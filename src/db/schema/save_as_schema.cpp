// Inspection of the save-as operation and finalization schema, and migrations 45 and 47 with their
// rebuilds of older table shapes.
#include <array>
#include <initializer_list>
#include <string>

#include "db/schema/catalog_reads.h"
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/schema_sql_text.h"
#include "db/schema/steps.h"
#include "db/schema/tables_save_as.h"

namespace db::schema {
namespace {

namespace t = save_as_tables;

// Tables whose rows point at an operation and would go with it if the old table were dropped
// while foreign keys are enforced.
constexpr std::array<std::string_view, 4> operation_children = {t::receipts, t::audit_events, t::custody,
                                                                t::finalizations};

std::expected<void, DbError> batch(Connection& conn, const std::string& sql) { return conn.execute_batch(sql); }

// Replaces `table` by the current shape without losing rows anywhere: the new table is created
// under a work name and filled, the rows of child tables are set aside (dropping the old table
// cascades to them when foreign keys are on, and the runner's transaction cannot turn them off),
// the old table is dropped, the new one takes its name, and the children get their rows back.
// Renaming the old table instead would rewrite the children's foreign keys to point at the copy.
std::expected<void, DbError> rebuild_table(Connection& conn, std::string_view table, const std::string& create_new,
                                           std::string_view work_name, const std::string& columns,
                                           std::span<const std::string_view> children) {
  // The first error ends the rebuild and nothing is undone here, so a failed step can leave the
  // work table or a temp copy behind. Callers rely on the surrounding transaction being rolled
  // back.
  if (auto r = batch(conn, create_new); !r) return r;
  // The same column list stands on both sides, so the order of columns in the old table does not
  // matter. The old table must have every listed column, or SQLite rejects the statement.
  if (auto r = batch(conn, "INSERT INTO " + std::string(work_name) + " (" + columns + ")\nSELECT " + columns +
                               " FROM " + std::string(table) + ";");
      !r)
    return r;
  std::vector<std::string_view> kept;
  // A child table that the file does not have yet is passed over, and only the names in `kept` are
  // restored later. All copies must be made before the drop below, because the drop is what can
  // empty the children.
  for (auto child : children) {
    auto exists = table_exists(conn, child);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) continue;
    // CREATE TABLE AS takes over rows and column order but no keys or constraints. The restoring
    // SELECT * depends on that order, which holds because the child's own shape is not changed in
    // between.
    if (auto r = batch(conn, "CREATE TEMP TABLE rebuild_keep_" + std::string(child) + " AS SELECT * FROM main." +
                                 std::string(child) + ";");
        !r)
      return r;
    kept.push_back(child);
  }
  // The drop has to come first to free the name. The children's foreign keys name the old table
  // throughout, so they find the new one as soon as it carries that name.
  if (auto r = batch(conn, "DROP TABLE " + std::string(table) + ";\nALTER TABLE " + std::string(work_name) +
                               " RENAME TO " + std::string(table) + ";");
      !r)
    return r;
  for (auto child : kept) {
    const std::string keep = "temp.rebuild_keep_" + std::string(child);
    // With foreign keys off the drop cascades to nothing and the child still has its rows. A copy
    // whose key is still present is then ignored instead of failing the batch; with cascaded rows
    // gone, the same statement puts them back.
    if (auto r = batch(conn, "INSERT OR IGNORE INTO main." + std::string(child) + " SELECT * FROM " + keep +
                                 ";\nDROP TABLE " + keep + ";");
        !r)
      return r;
  }
  return {};
}

// Drops the indexes that would stand in the rebuild's way, rebuilds the operations table in its
// current form through the work table and runs the operations batch (indexes and ledger rows).
std::expected<void, DbError> rebuild_operations(Connection& conn, std::string_view work_name,
                                                std::initializer_list<std::string_view> dropped_indexes) {
  std::string drops;
  for (std::string_view index : dropped_indexes) drops += "DROP INDEX IF EXISTS " + std::string(index) + ";\n";
  if (auto r = batch(conn, drops); !r) return r;
  if (auto r = rebuild_table(conn, t::operations, t::operations_table_sql(work_name, false), work_name,
                             t::operation_columns(), operation_children);
      !r)
    return r;
  return batch(conn, t::operations_batch());
}

std::expected<std::int64_t, DbError> count(Connection& conn, std::string_view sql) { return conn.query_int(sql); }

}  // namespace

// Answers true only when object counts, ledger row and stored table text all agree. A mismatch is
// false, while a query that cannot run is an error: a file without schema_migrations gives an
// error here, not false.
std::expected<bool, DbError> inspect_save_as_operation_schema(Connection& conn) {
  auto tables = count(conn,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ("
                      "'manuscript_save_as_operations','save_as_reconciliation_action_receipts',"
                      "'save_as_reconciliation_audit_events')");
  if (!tables) return std::unexpected(tables.error());
  // The six names must all be present, so a file with five of them is reported as not matching.
  // The reconcilable_order index among them is the one migration 45 puts in place of
  // reconciliation_updated.
  auto indexes = count(conn,
                       "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN ("
                       "'uq_manuscript_save_as_operations_active_target',"
                       "'idx_manuscript_save_as_operations_active_owner_channel_stage',"
                       "'idx_manuscript_save_as_operations_reconcilable_order',"
                       "'idx_manuscript_save_as_operations_target_file_ref',"
                       "'idx_manuscript_save_as_operations_unresolved_source',"
                       "'uq_save_as_reconciliation_system_event')");
  if (!indexes) return std::unexpected(indexes.error());
  auto ledger = count(conn,
                      "SELECT COUNT(*) FROM schema_migrations WHERE version=49"
                      " AND name='bare_d2_commit_unknown_durable_containment_protocol'");
  if (!ledger) return std::unexpected(ledger.error());
  // The stored table text is read only once the counts hold.
  if (*tables != 3 || *indexes != 6 || *ledger != 1) return false;
  auto sql = read_object_sql(conn, "table", t::operations);
  if (!sql) return std::unexpected(sql.error());
  if (!*sql) return false;
  // These are case-sensitive substring tests on the CREATE TABLE text that SQLite stored. The last
  // three are words of the stage vocabulary, so a table whose CHECK was written before they were
  // added fails here even if its columns fit.
  for (auto marker : {"commit_fence_revision", "producer_process_generation", "containment_fence_token",
                      "d2_reconciliation_contained", "d2_reconciliation_conflict", "d2_reconciled_terminal"})
    if (!contains(**sql, marker)) return false;
  return true;
}

// Can be run again: once the old index is gone the count is 0, the rebuild is skipped, and the
// closing batch changes nothing because of its IF EXISTS, IF NOT EXISTS and OR IGNORE clauses.
std::expected<void, DbError> migrate_save_as_j0_invariants(Connection& conn) {
  auto older = count(conn,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type='index'"
                     " AND name='idx_manuscript_save_as_operations_reconciliation_updated'");
  if (!older) return std::unexpected(older.error());
  // The old index serves as the sign of the older table shape. It must therefore be tested before
  // the closing batch drops it, or the rebuild would never be chosen.
  if (*older == 1) {
    if (auto r = rebuild_operations(conn, "manuscript_save_as_operations_v45",
                                    {"uq_manuscript_save_as_operations_active_target",
                                     "idx_manuscript_save_as_operations_active_owner_channel_stage",
                                     "idx_manuscript_save_as_operations_reconciliation_updated",
                                     "idx_manuscript_save_as_operations_target_file_ref"});
        !r)
      return r;
  }
  // The partial index holds only pending and claimed rows. operation_id breaks ties: two
  // operations with the same updated_at come out in operation_id order, so the sequence is the
  // same on each run.
  return batch(conn,
               "DROP INDEX IF EXISTS idx_manuscript_save_as_operations_reconciliation_updated;\n"
               "CREATE INDEX IF NOT EXISTS idx_manuscript_save_as_operations_reconcilable_order\n"
               "ON manuscript_save_as_operations(updated_at, operation_id)\n"
               "WHERE reconciliation_state IN ('pending', 'claimed');\n"
               "INSERT OR IGNORE INTO schema_migrations(version, name)\n"
               "VALUES (45, 'save_as_j0_invariants_and_deterministic_recovery_order');\n");
}

// Handles two questions separately: whether the operations table knows the stage
// finalization_compensated, and whether an existing finalizations table has p4_permit_id. Either
// part may be skipped, but the finalization batch at the end runs every time.
std::expected<void, DbError> migrate_save_as_lifecycle_finalization(Connection& conn) {
  auto current = count(conn,
                       "SELECT COUNT(*) FROM sqlite_master\n"
                       "WHERE type='table' AND name='manuscript_save_as_operations'\n"
                       "AND sql LIKE '%finalization_compensated%'");
  if (!current) return std::unexpected(current.error());
  // A count of 0 also results when the operations table is missing, and the rebuild then fails on
  // its SELECT. Operations and custody must both exist before this branch is taken.
  if (*current == 0) {
    if (auto r = rebuild_operations(conn, "manuscript_save_as_operations_v47",
                                    {"uq_manuscript_save_as_operations_active_target",
                                     "idx_manuscript_save_as_operations_active_owner_channel_stage",
                                     "idx_manuscript_save_as_operations_reconcilable_order",
                                     "idx_manuscript_save_as_operations_target_file_ref",
                                     "idx_save_as_candidate_custody_state"});
        !r)
      return r;
    const std::string_view custody_work = "manuscript_save_as_candidate_custody_v47";
    // Custody is handled after operations because the first rebuild sets its rows aside and
    // returns them to the old custody shape. This second pass moves those rows into the current
    // shape, and the custody batch then follows on the finished table.
    if (auto r = rebuild_table(conn, t::custody, t::custody_table_sql(custody_work, false), custody_work,
                               t::custody_columns(), {});
        !r)
      return r;
    if (auto r = batch(conn, t::custody_batch()); !r) return r;
  }
  // NOT LIKE matches only a table that exists without the column text. A missing table gives 0, as
  // does a current one, and neither is dropped.
  auto older = count(conn,
                     "SELECT COUNT(*) FROM sqlite_master\n"
                     "WHERE type='table' AND name='manuscript_save_as_finalizations'\n"
                     "AND sql NOT LIKE '%p4_permit_id%'");
  if (!older) return std::unexpected(older.error());
  // The older finalizations table is dropped together with its rows; unlike operations and custody
  // it does not go through a work table. The drop must precede the finalization batch, which works
  // on the same table.
  if (*older == 1)
    if (auto r = batch(conn, "DROP TABLE manuscript_save_as_finalizations;"); !r) return r;
  return batch(conn, t::finalization_batch());
}

std::expected<bool, DbError> inspect_save_as_finalization_schema(Connection& conn) {
  // Each query is paired with the count it has to return. The first joins eight text tests with
  // AND, so one absent fragment turns its 1 into 0. The ledger row asked for is version 48,
  // although the migration below is step 47.
  return counts_match(
      conn, {{"SELECT COUNT(*) FROM sqlite_master\n"
              "WHERE type='table' AND name='manuscript_save_as_finalizations'\n"
              "AND sql LIKE '%finalization_request_id%'\n"
              "AND sql LIKE '%acknowledgement_nonce%'\n"
              "AND sql LIKE '%provisional_install_id%'\n"
              "AND sql LIKE '%lifecycle_decision_id%'\n"
              "AND sql LIKE '%p4_permit_id%'\n"
              "AND sql LIKE '%terminal_outcome_id%'\n"
              "AND sql LIKE '%terminal_outcome_revision%'\n"
              "AND sql LIKE '%save_as_finalization%'",
              1},
             {"SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN ("
              "'idx_save_as_finalizations_pending_order','idx_save_as_finalizations_claim')",
              2},
             {"SELECT COUNT(*) FROM schema_migrations\n"
              "WHERE version=48 AND name='save_as_p4_exact_outcome_acceptance'",
              1},
             {"SELECT COUNT(*) FROM sqlite_master\n"
              "WHERE type='table' AND name='manuscript_save_as_operations'\n"
              "AND sql LIKE '%finalization_compensated%'",
              1}});
}

StepResult migration_45(Connection& conn) {
  // The step's name, version and table describe the work to in_step. The migration itself is an
  // argument of that call, so it has already finished, or failed, when in_step starts.
  const Step step{"save-as-j0-invariants-and-deterministic-recovery-order", 45, "manuscript_save_as_operations"};
  return in_step(step, migrate_save_as_j0_invariants(conn));
}

StepResult migration_47(Connection& conn) {
  const Step step{"save-as-lifecycle-finalization-atomicity", 47, "manuscript_save_as_finalizations"};
  return in_step(step, migrate_save_as_lifecycle_finalization(conn));
}

}  // namespace db::schema
