// The record read commands: one, all, the newest or an owner's active rows, the soft-deleted
// ones, a count, the file's identity.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "db/records/allow_list.h"
#include "db/records/command_support.h"
#include "db/records/records.h"
#include "db/records/row_checks.h"
#include "db/records/row_json.h"

namespace db::records {
namespace {

// The allow-listed table of the call and a connection.
struct TableRead {
  std::string table;
  Connection conn;
};
std::expected<TableRead, std::string> open_table(shell::CommandCall& call) {
  std::string table = call.text("tableName");
  if (!record_table_columns(table)) return std::unexpected(unsupported_table(table));
  auto conn = open_database(call.shell());
  if (!conn) return std::unexpected(conn.error());
  return TableRead{std::move(table), std::move(*conn)};
}

// Runs `sql_tail` after "SELECT * FROM {table}" and applies the experiment row checks to every
// row; the first failing row fails the whole read.
std::expected<nlohmann::ordered_json, std::string> read_rows(shell::CommandCall& call, std::string_view sql_tail,
                                                             const std::optional<std::string>& param) {
  auto read = open_table(call);
  if (!read) return std::unexpected(read.error());
  auto rows = query_records_as_json(read->conn, "SELECT * FROM " + read->table + std::string(sql_tail), param);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows)
    if (auto r = check_experiment_row(read->table, row); !r) return std::unexpected(r.error());
  return rows;
}

shell::Reply one_row(shell::CommandCall& call, std::string_view sql_tail) {
  auto rows = read_rows(call, sql_tail, call.text("id"));
  if (!rows) return reject(rows.error());
  if (rows->empty()) return nullptr;
  return std::move((*rows)[0]);
}

RowCheck experiment_row_check(const std::string& table) {
  if (!is_experiment_table(table)) return {};
  return [&table](const RowTextLookup& text_of) { return check_experiment_row(table, text_of); };
}

// The same checks as read_rows, with every row written straight into one JSON text: a list of
// thousands of rows costs no JSON value per cell.
shell::Reply all_rows(shell::CommandCall& call, std::string_view sql_tail) {
  auto read = open_table(call);
  if (!read) return reject(read.error());
  auto rows = query_records_as_json_text(read->conn, "SELECT * FROM " + read->table + std::string(sql_tail),
                                         std::nullopt, experiment_row_check(read->table));
  if (!rows) return reject(rows.error());
  return core::raw_json(*rows);
}

}  // namespace

shell::Reply db_get_record(shell::CommandCall& call) {
  return one_row(call, " WHERE id = ?1 AND deleted_at IS NULL LIMIT 1");
}

shell::Reply db_get_deleted_record(shell::CommandCall& call) {
  return one_row(call, " WHERE id = ?1 AND deleted_at IS NOT NULL LIMIT 1");
}

shell::Reply db_list_records(shell::CommandCall& call) {
  return all_rows(call, " WHERE deleted_at IS NULL ORDER BY updated_at DESC");
}

shell::Reply db_list_newest_records(shell::CommandCall& call) {
  // The order a page gets by sorting db_list_records' rows by creation, cut after `limit`: a page
  // that shows the newest few of a large table reads just those.
  return all_rows(call, " WHERE deleted_at IS NULL ORDER BY created_at DESC, updated_at DESC LIMIT " +
                            std::to_string(call.number("limit")));
}

shell::Reply db_list_matching_records(shell::CommandCall& call) {
  // db_list_records' rows whose `column` holds one of `values`, in its order: a page that shows
  // the records of one owner reads just those. The column must be one of the table's own, so
  // only compiled-in names reach the SQL text; the values are bound.
  const std::string table = call.text("tableName");
  const auto columns = record_table_columns(table);
  if (!columns) return reject(unsupported_table(table));
  const std::string column = call.text("column");
  if (std::ranges::find(*columns, column) == columns->end()) return reject("unsupported SQLite column: " + column);
  const nlohmann::json& values = call.value("values");
  if (!values.is_array() || !std::ranges::all_of(values, [](const nlohmann::json& v) { return v.is_string(); }))
    return reject(shell::invalid_args_text("values", call.command(), "expected an array of texts"));
  auto read = open_table(call);
  if (!read) return reject(read.error());
  // The whole list refuses a bad experiment row of any owner; so does this read, with the same
  // text (the first refused row in the list's order decides it).
  if (auto check = experiment_row_check(table)) {
    auto checked = query_records_as_json_text(
        read->conn,
        "SELECT created_local_date, created_local_time, workspace_title_identity FROM " + table +
            " WHERE deleted_at IS NULL ORDER BY updated_at DESC",
        std::nullopt, check);
    if (!checked) return reject(checked.error());
  }
  // "+" keeps the column's index out of the plan: rows are met in the order the whole list meets
  // them, so rows with the same updated_at keep their order in the sort.
  auto rows = query_records_as_json_text(read->conn,
                                         "SELECT * FROM " + table + " WHERE deleted_at IS NULL AND +" + column +
                                             " IN (SELECT value FROM json_each(?1)) ORDER BY updated_at DESC",
                                         core::dump_json(values), {});
  if (!rows) return reject(rows.error());
  return core::raw_json(*rows);
}

shell::Reply db_list_deleted_records(shell::CommandCall& call) {
  return all_rows(call, " WHERE deleted_at IS NOT NULL ORDER BY deleted_at DESC");
}

shell::Reply db_count_records(shell::CommandCall& call) {
  const std::string table = call.text("tableName");
  if (!record_table_columns(table)) return reject(unsupported_table(table));
  auto conn = open_database(call.shell());
  if (!conn) return reject(conn.error());
  auto count = conn->query_int("SELECT COUNT(*) FROM " + table);
  if (!count) return reject("failed to count SQLite records: " + count.error().message);
  return *count;
}

shell::Reply db_get_runtime_identity(shell::CommandCall& call) {
  // Resolving creates the app-data folder when missing; the database itself is not opened.
  auto path = resolve_database_path(call.shell());
  if (!path) return reject(path.error());
  nlohmann::ordered_json identity;
  identity["source"] = "sqlite";
  identity["databasePath"] = lossy_utf8(path->native());
  identity["databaseFileName"] = std::string(database_file_name);
  return identity;
}

}  // namespace db::records
