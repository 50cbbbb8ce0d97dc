// The record write commands: save (upsert), update (optionally compare-and-set) and the
// literature create-if-absent.
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "db/records/allow_list.h"
#include "db/records/channel_rule.h"
#include "db/records/command_support.h"
#include "db/records/records.h"
#include "db/records/row_json.h"
#include "db/records/run_guards.h"
#include "db/records/save_record.h"

namespace db::records {
namespace {

// Trimming serves only this test; the token is later compared and bound with its surrounding
// spaces intact.
bool is_acceptable_token(const std::string& token) { return !core::trim_white_space(token).empty(); }

// A fresh connection for a write whose "record" argument must be an object.
std::expected<Connection, std::string> open_for_record(shell::CommandCall& call, std::string_view not_an_object) {
  // The payload is tested before the database is opened, so a malformed call costs no connection.
  if (!call.value("record").is_object()) return std::unexpected(std::string(not_an_object));
  return open_database(call.shell());
}

// Commits a write, reported only once its row is seen; `wrote` false (nothing changed) commits
// without looking.
std::expected<void, std::string> commit_seen(Connection& conn, Transaction& tx, std::string_view table, const Value& id,
                                             bool wrote, std::string_view failed, std::string_view done) {
  // The count runs inside the transaction, before the commit, so a missing row ends in an error
  // with nothing committed by this function. IS is used instead of = because it also matches a
  // NULL id.
  if (wrote) {
    auto n = conn.query_int("SELECT COUNT(*) FROM " + std::string(table) + " WHERE id IS ?1", {id});
    if (!n) return std::unexpected(std::string(failed) + n.error().message);
    if (*n == 0) return std::unexpected(std::string(failed) + "the " + std::string(done) + " row was not read back");
  }
  // Reached with `wrote` false as well, so the transaction is ended even when nothing was
  // inserted.
  if (auto r = tx.commit(); !r) return std::unexpected(std::string(failed) + r.error().message);
  return {};
}

// Works on the arguments alone, without the database. The next token must be greater in byte
// order, so "b" may follow "a", but "a" may not follow itself and "10" may not follow "9". Tokens
// therefore need a form whose byte order is their time order.
std::expected<void, std::string> check_update_token(std::string_view table, const std::string& expected,
                                                    const nlohmann::json& patch) {
  if (table != "literatures" && table != "experiment_runs")
    return std::unexpected(std::string("atomic updatedAt guards are bounded to ExperimentRun and Literature updates"));
  if (!is_acceptable_token(expected))
    return std::unexpected(std::string("expectedUpdatedAt must be one exact non-empty instant"));
  auto next = patch.find("updated_at");
  if (next == patch.end() || !next->is_string() || !is_acceptable_token(next->get_ref<const std::string&>()))
    return std::unexpected(std::string("an atomic updatedAt write must provide one exact next updatedAt token"));
  // Byte order, a proper prefix being smaller: std::string compares as unsigned bytes.
  if (!(next->get_ref<const std::string&>() > expected))
    return std::unexpected(std::string("the atomic next updatedAt token must be strictly newer"));
  return {};
}

// Lifecycle, owner guards and protected columns of an update, in their order.
std::expected<void, std::string> check_update_guards(Connection& conn, std::string_view table, const std::string& id,
                                                     const nlohmann::json& patch) {
  if (is_experiment_table(table)) {
    // Presence alone is refused, even with null, since clearing the mark would restore a deleted
    // row.
    if (patch.contains("deleted_at"))
      return std::unexpected(
          std::string("ordinary update cannot change Experiment lifecycle state; use experimentRunLifecycleService"));
    if (table == "experiment_runs") {
      // The run's state is tested before its protected columns, so a patch that touches such a
      // column of a deleted run answers EXPERIMENT_RUN_DELETED.
      if (auto r = require_active_run(conn, Value(id)); !r) return r;
    }
    constexpr std::string_view local_time = "immutable creation-local-time column cannot be changed by ordinary update: ";
    // Here the columns may not be named at all, even with their stored value. A save over a stored
    // row is the opposite: it must name them with equal values.
    for (const char* column : {"created_local_date", "created_local_time"})
      if (patch.contains(column)) return std::unexpected(std::string(local_time) + column);
    if (patch.contains("workspace_title_identity"))
      return std::unexpected(std::string("immutable workspace-title identity cannot be changed by ordinary update"));
    if (table == "experiment_runs") {
      for (const char* column : {"experiment_id", "project_id"})
        if (patch.contains(column))
          return std::unexpected("immutable ExperimentRun column cannot be changed by ordinary update: " +
                                 std::string(column));
    }
    return {};
  }
  // The stored owner is tested first, then the one the patch names, if any.
  if (auto r = require_experiment_run_owner_active(conn, table, Value(id)); !r) return r;
  return require_payload_run_owner_active(conn, table, patch);
}

}  // namespace

// Leaves the table name and the id to save_record, which tests both before it writes.
std::expected<void, std::string> check_write(const SaveWrite& write) {
  if (!write.record.is_object()) return std::unexpected(std::string("SQLite record payload must be an object"));
  return {};
}

// apply_update relies on the table test here when it dereferences the column list without looking
// again.
std::expected<void, std::string> check_write(const UpdateWrite& write) {
  if (!write.patch.is_object()) return std::unexpected(std::string("SQLite update payload must be an object"));
  if (!record_table_columns(write.table)) return std::unexpected(unsupported_table(write.table));
  if (write.expected_updated_at) return check_update_token(write.table, *write.expected_updated_at, write.patch);
  return {};
}

// Checks, writes and reads back on the given connection without committing, which is left to
// whoever calls it.
std::expected<Row, std::string> apply_save(Connection& conn, const SaveWrite& write) {
  if (auto r = check_write(write); !r) return std::unexpected(r.error());
  if (auto r = save_record(conn, write.table, write.record); !r) return std::unexpected(r.error());
  // The id member must exist by now, because save_record refuses a record without one. It is
  // converted as it was for the save, so the lookup finds the same row. The result is the stored
  // row, including columns the record did not name.
  auto row = read_row_by_id(conn, write.table, json_to_sql_value(*write.record.find("id")));
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(save_failed) + "the saved row was not read back");
  return std::move(**row);
}

// There are three outcomes: an error, the updated row, or nullopt when no row matched. A missing
// id, a soft-deleted row and an outdated token all give nullopt and are not told apart.
std::expected<std::optional<Row>, std::string> apply_update(Connection& conn, const UpdateWrite& write) {
  if (auto r = check_write(write); !r) return std::unexpected(r.error());
  const std::string& table = write.table;
  const std::string& id = write.id;
  const nlohmann::json& patch = write.patch;
  if (auto r = check_update_guards(conn, table, id, patch); !r) return std::unexpected(r.error());

  const Columns columns = *record_table_columns(table);  // checked above
  std::string assignments;
  std::vector<Value> params;
  for (std::string_view column : columns) {
    auto it = patch.find(column);
    // The id selects the row and is never assigned. Members outside the column list are skipped,
    // so a patch holding only those and an id ends in the error below.
    if (column == "id" || it == patch.end()) continue;
    if (!assignments.empty()) assignments += ", ";
    assignments.append(column).append(" = ?");
    params.push_back(json_to_sql_value(*it));
  }
  if (params.empty()) return std::unexpected(std::string("SQLite update payload must include at least one mutable column"));
  if (auto r = require_literature_channel(conn, table, Value(id), patch, ChannelRuleTarget::active_row,
                                          write.expected_updated_at, update_failed);
      !r)
    return std::unexpected(r.error());

  // The plain ? marks are filled by position, so the order must be assignments, id, token. For two
  // columns a and b with a token, the parameters are a, b, id, token, matching SET a = ?, b = ?
  // WHERE id = ? ... AND updated_at = ?.
  params.emplace_back(id);
  std::string sql = "UPDATE " + table + " SET " + assignments + " WHERE id = ? AND deleted_at IS NULL";
  // The token is compared in the statement that writes, so no other write can slip in between the
  // test and the change. An outdated token simply matches no row.
  if (write.expected_updated_at) {
    sql += " AND updated_at = ?";
    params.emplace_back(*write.expected_updated_at);
  }
  auto changed = conn.execute(sql, params);
  if (!changed) return std::unexpected(std::string(update_failed) + changed.error().message);
  if (*changed == 0) return std::optional<Row>();
  // The row is looked up by id alone, because the update may have replaced updated_at or, outside
  // the experiment tables, set deleted_at; repeating the WHERE conditions could miss it.
  auto row = read_row_by_id(conn, table, Value(id));
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(update_failed) + "the updated row was not read back");
  return row;
}

// The row that apply_save returns is dropped; the caller learns only whether the save succeeded.
shell::Reply db_save_record(shell::CommandCall& call) {
  auto saved = write_alone(call, SaveWrite{call.text("tableName"), call.value("record")}, apply_save);
  if (!saved) return reject(saved.error());
  return nullptr;
}

// Replies true when a row was changed and false when none matched, so a lost compare-and-set is an
// ordinary answer and not a rejection.
shell::Reply db_update_record(shell::CommandCall& call) {
  auto updated = write_alone(
      call, UpdateWrite{call.text("tableName"), call.text("id"), call.value("record"), call.opt_text("expectedUpdatedAt")},
      apply_update);
  if (!updated) return reject(updated.error());
  return updated->has_value();
}

// Replies true when this call created the row and false when the id already existed. The payload
// checks all come before the transaction begins, so a refused payload starts none.
shell::Reply db_insert_record_if_absent(shell::CommandCall& call) {
  constexpr std::string_view failed = "failed to atomically create Literature record: ";
  auto conn = open_for_record(call, "SQLite atomic create payload must be an object");
  if (!conn) return reject(conn.error());
  const nlohmann::json& record = call.value("record");

  const std::string table = call.text("tableName");
  if (table != "literatures") return reject("atomic create-if-absent is bounded to Literature creation");
  auto id = record.find("id");
  if (id == record.end() || !id->is_string() || core::trim_white_space(id->get_ref<const std::string&>()).empty())
    return reject("Literature atomic create payload must include a non-empty id");
  if (auto deleted = record.find("deleted_at"); deleted != record.end() && !deleted->is_null())
    return reject("Literature atomic create cannot start deleted");
  // The limit counts bytes, not characters: 100 two-byte characters make 200 and pass, 101 make
  // 202 and are refused.
  if (id->get_ref<const std::string&>().size() > 200) return reject("Literature atomic create identity is too long");

  NamedColumns named = named_columns(*record_table_columns(table), record);
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return reject(std::string(failed) + tx.error().message);
  // An existing row is left untouched, soft-deleted or not, and the count is then 0. Only a
  // conflict on id is absorbed this way; any other broken constraint is still an error.
  auto inserted = conn->execute(
      "INSERT INTO literatures (" + named.names + ") VALUES (" + named.placeholders + ") ON CONFLICT(id) DO NOTHING",
      named.params);
  if (!inserted) return reject(std::string(failed) + inserted.error().message);
  // With a count of 0 there is no new row to look for, so the transaction is just committed and
  // the reply is false.
  if (auto r = commit_seen(*conn, *tx, table, Value(id->get<std::string>()), *inserted == 1, failed, "created"); !r)
    return reject(r.error());
  return *inserted == 1;
}

}  // namespace db::records
