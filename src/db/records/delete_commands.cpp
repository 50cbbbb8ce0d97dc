// Soft delete, restore and hard delete of one row of an allow-listed table.
#include <nlohmann/json.hpp>

#include "db/records/allow_list.h"
#include "db/records/command_support.h"
#include "db/records/records.h"
#include "db/records/row_json.h"
#include "db/records/run_guards.h"

namespace db::records {
namespace {

// The prefix is joined directly to the database message, so it has to bring its own separator.
std::expected<std::int64_t, std::string> count(Connection& conn, const std::string& sql, const std::vector<Value>& params,
                                               std::string_view failure_prefix) {
  auto n = conn.query_int(sql, params);
  if (!n) return std::unexpected(std::string(failure_prefix) + n.error().message);
  return *n;
}

// Refuses with `code` when the count query finds a row for the id.
std::expected<void, std::string> refuse_if_counted(Connection& conn, const std::string& sql, const std::string& id,
                                                   std::string_view failure_prefix, std::string_view code) {
  // Two different failures: a query that cannot run reports the prefix and the database message,
  // while a count above zero reports the bare code.
  auto n = count(conn, sql, {id}, failure_prefix);
  if (!n) return std::unexpected(n.error());
  if (*n > 0) return std::unexpected(std::string(code));
  return {};
}

// The checks every delete makes first, then the run-owner guard for the stored row.
std::expected<void, std::string> check_guarded(Connection& conn, const std::string& table, const std::string& id) {
  // The table name has to pass first, because the callers join it into their SQL text.
  if (auto r = check_delete(table); !r) return r;
  return require_experiment_run_owner_active(conn, table, Value(id));
}

}  // namespace

// Needs no connection. The apply functions reach it through check_guarded, since the list command
// calls them directly and not through write_alone.
std::expected<void, std::string> check_delete(std::string_view table) {
  if (!record_table_columns(table)) return std::unexpected(unsupported_table(table));
  if (is_experiment_table(table))
    return std::unexpected(
        std::string("LIFECYCLE_TRANSACTION_FAILED: use the dedicated Experiment/ExperimentRun lifecycle command"));
  return {};
}

// Gives an empty optional when the row is missing or already deleted. The condition on deleted_at
// keeps a second delete from overwriting the first deletion time.
std::expected<std::optional<Row>, std::string> apply_soft_delete(Connection& conn, const SoftDeleteWrite& write) {
  const std::string& table = write.table;
  if (auto r = check_guarded(conn, table, write.id); !r) return std::unexpected(r.error());
  auto changed = conn.execute("UPDATE " + table + " SET updated_at = ?1, deleted_at = ?2 WHERE id = ?3 AND deleted_at IS NULL",
                              {write.updated_at, write.deleted_at, write.id});
  if (!changed) return std::unexpected(std::string(soft_delete_failed) + changed.error().message);
  if (*changed == 0) return std::optional<Row>();
  // Reads through the same connection while the transaction is still open. An error here returns
  // before the caller's commit, so the update is rolled back.
  auto row = read_row_by_id(conn, table, Value(write.id));
  if (!row) return std::unexpected(row.error());
  // The fallback is null, which never equals the deletedAt text, so a row without the column
  // counts as a failure as well.
  if (!*row || (*row)->value("deleted_at", nlohmann::ordered_json()) != write.deleted_at)
    return std::unexpected(std::string(soft_delete_failed) + "the deletion mark was not read back");
  return row;
}

// The mirror of apply_soft_delete: only a deleted row changes, and an active or missing one gives
// an empty optional.
std::expected<std::optional<Row>, std::string> apply_restore(Connection& conn, const RestoreWrite& write) {
  const std::string& table = write.table;
  if (auto r = check_guarded(conn, table, write.id); !r) return std::unexpected(r.error());
  // A file reference marked permanently deleted must not come back. The check runs before the
  // UPDATE and does not look at deleted_at, so it refuses with its code whether or not the row is
  // marked deleted.
  if (table == "file_refs") {
    if (auto r = refuse_if_counted(
            conn, "SELECT COUNT(*) FROM file_refs WHERE id=?1 AND permanent_delete_status='permanently_deleted'",
            write.id, "failed to validate FileRef terminal state: ", "FILE_REF_PERMANENTLY_TERMINAL");
        !r)
      return std::unexpected(r.error());
  }
  // For an active row this matches nothing, so its updated_at stays as it was.
  auto changed = conn.execute(
      "UPDATE " + table + " SET updated_at = ?1, deleted_at = NULL WHERE id = ?2 AND deleted_at IS NOT NULL",
      {write.updated_at, write.id});
  if (!changed) return std::unexpected(std::string(restore_failed) + changed.error().message);
  if (*changed == 0) return std::optional<Row>();

  auto row = read_row_by_id(conn, table, Value(write.id));
  if (!row) return std::unexpected(row.error());
  // The fallback here is 0 and not null: with null, a row lacking the column would pass as
  // restored.
  if (!*row || (*row)->value("deleted_at", nlohmann::ordered_json(0)) != nullptr)
    return std::unexpected(std::string(restore_failed) + "the restored row was not read back as active");
  return row;
}

// Removes only a row that is already soft-deleted. An active row gives false, just like an unknown
// id.
std::expected<bool, std::string> apply_hard_delete(Connection& conn, const HardDeleteWrite& write) {
  const std::string& table = write.table;
  if (auto r = check_guarded(conn, table, write.id); !r) return std::unexpected(r.error());
  // A file reference still named by an unfinished switch recovery, as old, target or default file,
  // must stay. Any phase other than 'resolved' or 'cancelled_safe' counts as unfinished, and the
  // one bound id is compared with all three columns.
  if (table == "file_refs") {
    if (auto r = refuse_if_counted(conn,
                                   "SELECT COUNT(*) FROM experiment_run_manuscript_switch_recoveries\n"
                                   "WHERE phase NOT IN ('resolved','cancelled_safe')\n"
                                   "AND (?1=old_current_file_ref_id OR ?1=target_file_ref_id OR ?1=default_file_ref_id)",
                                   write.id, "RUN_SWITCH_RECOVERY_PERSIST_FAILED: ", "RUN_SWITCH_RECOVERY_BLOCKED");
        !r)
      return std::unexpected(r.error());
  }
  auto removed = conn.execute("DELETE FROM " + table + " WHERE id = ?1 AND deleted_at IS NOT NULL", {write.id});
  if (!removed) return std::unexpected(std::string(hard_delete_failed) + removed.error().message);
  // Counts again with the same condition as the DELETE and expects zero. When nothing was removed
  // there is nothing to confirm, and the answer is false.
  if (*removed > 0) {
    auto left = count(conn, "SELECT COUNT(*) FROM " + table + " WHERE id = ?1 AND deleted_at IS NOT NULL", {write.id},
                      hard_delete_failed);
    if (!left) return std::unexpected(left.error());
    if (*left != 0) return std::unexpected(std::string(hard_delete_failed) + "the row was still read back after the delete");
  }
  return *removed > 0;
}

// Answers true or false only; the row that apply_soft_delete read back is dropped.
shell::Reply db_soft_delete_record(shell::CommandCall& call) {
  auto marked = write_alone(
      call, SoftDeleteWrite{call.text("tableName"), call.text("id"), call.text("updatedAt"), call.text("deletedAt")},
      apply_soft_delete);
  if (!marked) return reject(marked.error());
  return marked->has_value();
}

// Answers with the restored row, or null when no deleted row had that id.
shell::Reply db_restore_record(shell::CommandCall& call) {
  auto restored = write_alone(call, RestoreWrite{call.text("tableName"), call.text("id"), call.text("updatedAt")},
                              apply_restore);
  if (!restored) return reject(restored.error());
  if (!*restored) return nullptr;
  return std::move(**restored);
}

// False is a normal answer here, whereas a hard delete inside a write list turns it into a
// refusal.
shell::Reply db_hard_delete_record(shell::CommandCall& call) {
  auto removed = write_alone(call, HardDeleteWrite{call.text("tableName"), call.text("id")}, apply_hard_delete);
  if (!removed) return reject(removed.error());
  return *removed;
}

}  // namespace db::records
