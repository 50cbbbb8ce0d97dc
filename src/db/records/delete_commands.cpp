// Soft delete, restore and hard delete of one row of an allow-listed table.
#include <nlohmann/json.hpp>

#include "db/records/allow_list.h"
#include "db/records/command_support.h"
#include "db/records/records.h"
#include "db/records/row_json.h"
#include "db/records/run_guards.h"

namespace db::records {
namespace {

// The opening shared by the three commands: table check, the experiment refusal (both before any
// connection is opened), then the connection.
std::expected<Connection, std::string> open_for_delete(shell::CommandCall& call, const std::string& table) {
  if (!record_table_columns(table)) return std::unexpected(unsupported_table(table));
  if (is_experiment_table(table))
    return std::unexpected(
        std::string("LIFECYCLE_TRANSACTION_FAILED: use the dedicated Experiment/ExperimentRun lifecycle command"));
  return open_database(call.shell());
}

// Begins the write transaction and runs the run-owner guard for the stored row inside it.
std::expected<Transaction, std::string> begin_guarded(Connection& conn, const std::string& table,
                                                      const std::string& id, std::string_view failure_prefix) {
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::string(failure_prefix) + tx.error().message);
  if (auto r = require_experiment_run_owner_active(conn, table, Value(id)); !r) return std::unexpected(r.error());
  return std::move(*tx);
}

std::expected<std::int64_t, std::string> count(Connection& conn, const std::string& sql, const std::vector<Value>& params,
                                               std::string_view failure_prefix) {
  auto n = conn.query_int(sql, params);
  if (!n) return std::unexpected(std::string(failure_prefix) + n.error().message);
  return *n;
}

// Refuses with `code` when the count query finds a row for the id.
std::expected<void, std::string> refuse_if_counted(Connection& conn, const std::string& sql, const std::string& id,
                                                   std::string_view failure_prefix, std::string_view code) {
  auto n = count(conn, sql, {id}, failure_prefix);
  if (!n) return std::unexpected(n.error());
  if (*n > 0) return std::unexpected(std::string(code));
  return {};
}

}  // namespace

shell::Reply db_soft_delete_record(shell::CommandCall& call) {
  constexpr std::string_view failed = "failed to soft delete SQLite record: ";
  const std::string table = call.text("tableName"), id = call.text("id");
  const std::string updated_at = call.text("updatedAt"), deleted_at = call.text("deletedAt");
  auto conn = open_for_delete(call, table);
  if (!conn) return reject(conn.error());
  auto tx = begin_guarded(*conn, table, id, failed);
  if (!tx) return reject(tx.error());

  auto changed = conn->execute("UPDATE " + table + " SET updated_at = ?1, deleted_at = ?2 WHERE id = ?3 AND deleted_at IS NULL",
                               {updated_at, deleted_at, id});
  if (!changed) return reject(std::string(failed) + changed.error().message);
  if (*changed > 0) {
    auto marked = count(*conn, "SELECT COUNT(*) FROM " + table + " WHERE id = ?1 AND deleted_at IS ?2", {id, deleted_at},
                        failed);
    if (!marked) return reject(marked.error());
    if (*marked != 1) return reject(std::string(failed) + "the deletion mark was not read back");
  }
  if (auto r = tx->commit(); !r) return reject(std::string(failed) + r.error().message);
  return *changed > 0;
}

shell::Reply db_restore_record(shell::CommandCall& call) {
  constexpr std::string_view failed = "failed to restore SQLite record: ";
  const std::string table = call.text("tableName"), id = call.text("id"), updated_at = call.text("updatedAt");
  auto conn = open_for_delete(call, table);
  if (!conn) return reject(conn.error());
  auto tx = begin_guarded(*conn, table, id, failed);
  if (!tx) return reject(tx.error());

  if (table == "file_refs") {
    if (auto r = refuse_if_counted(
            *conn, "SELECT COUNT(*) FROM file_refs WHERE id=?1 AND permanent_delete_status='permanently_deleted'", id,
            "failed to validate FileRef terminal state: ", "FILE_REF_PERMANENTLY_TERMINAL");
        !r)
      return reject(r.error());
  }
  auto changed = conn->execute(
      "UPDATE " + table + " SET updated_at = ?1, deleted_at = NULL WHERE id = ?2 AND deleted_at IS NOT NULL", {updated_at, id});
  if (!changed) return reject(std::string(failed) + changed.error().message);
  if (*changed == 0) return nullptr;

  auto rows = query_records_as_json(*conn, "SELECT * FROM " + table + " WHERE id = ?1 LIMIT 1", id);
  if (!rows) return reject(rows.error());
  if (rows->empty()) return nullptr;  // the transaction rolls back: nothing was restored
  nlohmann::ordered_json row = std::move((*rows)[0]);
  if (auto it = row.find("deleted_at"); it == row.end() || !it->is_null())
    return reject(std::string(failed) + "the restored row was not read back as active");
  if (auto r = tx->commit(); !r) return reject(std::string(failed) + r.error().message);
  return row;
}

shell::Reply db_hard_delete_record(shell::CommandCall& call) {
  constexpr std::string_view failed = "failed to permanently delete SQLite record: ";
  const std::string table = call.text("tableName"), id = call.text("id");
  auto conn = open_for_delete(call, table);
  if (!conn) return reject(conn.error());
  auto tx = begin_guarded(*conn, table, id, failed);
  if (!tx) return reject(tx.error());

  if (table == "file_refs") {
    if (auto r = refuse_if_counted(*conn,
                                   "SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries\n"
                                   "WHERE phase NOT IN ('resolved','cancelled_safe')\n"
                                   "AND (?1=old_current_file_ref_id OR ?1=target_file_ref_id OR ?1=default_file_ref_id)",
                                   id, "RUN_SWITCH_RECOVERY_PERSIST_FAILED: ", "RUN_SWITCH_RECOVERY_BLOCKED");
        !r)
      return reject(r.error());
  }
  auto removed = conn->execute("DELETE FROM " + table + " WHERE id = ?1 AND deleted_at IS NOT NULL", {id});
  if (!removed) return reject(std::string(failed) + removed.error().message);
  if (*removed > 0) {
    auto left = count(*conn, "SELECT COUNT(*) FROM " + table + " WHERE id = ?1 AND deleted_at IS NOT NULL", {id}, failed);
    if (!left) return reject(left.error());
    if (*left != 0) return reject(std::string(failed) + "the row was still read back after the delete");
  }
  if (auto r = tx->commit(); !r) return reject(std::string(failed) + r.error().message);
  return *removed > 0;
}

}  // namespace db::records
