/*
 * Rebuilds a stored table to a new definition by composing one SQL batch and running it. The old
 * and new columns are compared first; then, with foreign keys on, tables are searched for rows
 * that refer to this one. Both steps come before the batch, so a refusal leaves the table as it
 * was. No transaction is opened here, so a batch that fails halfway is undone by the caller's
 * rollback.
 */
#include "db/schema/rebuild.h"

#include <sqlite3.h>

#include <algorithm>

#include "db/rows.h"
#include "db/schema/probes.h"

namespace db::schema {
namespace {

constexpr std::string_view keep_table = "temp.schema_rebuild_keep";

// Doubles inner quotes, so a"b becomes "a""b" and stays one identifier.
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The first table that holds a row referring to `table`, or an empty text.
std::expected<std::string, DbError> first_referring_table(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare(
      "SELECT m.name, f.\"from\" FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
      "WHERE m.type = 'table' AND f.\"table\" = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, std::string(table)); !r) return std::unexpected(r.error());
  std::vector<std::pair<std::string, std::string>> refs;
  auto read = for_each_row(*stmt, [&](Statement& s) { refs.emplace_back(s.column_text(0), s.column_text(1)); });
  if (!read) return std::unexpected(read.error());
  // A reference counts when its column is not NULL, so a child table that is empty or holds just
  // NULLs there does not block the rebuild.
  for (const auto& [child, column] : refs) {
    auto n = conn.query_int("SELECT EXISTS(SELECT 1 FROM " + quoted_identifier(child) + " WHERE " + quoted_identifier(column) +
                            " IS NOT NULL)");
    if (!n) return std::unexpected(n.error());
    if (*n != 0) return child;
  }
  return std::string();
}

}  // namespace

std::expected<void, DbError> rebuild_keeping_rows(Connection& conn, const TableDef& table, std::string_view after_sql) {
  auto old_columns = read_table_columns(conn, table.name);
  if (!old_columns) return std::unexpected(old_columns.error());
  std::string shared;
  // Follows the order of the new definition: old id, name, note and new note, size, id give "note,
  // id". The names go into the SQL unquoted.
  for (auto name : table.column_names()) {
    bool present = std::ranges::any_of(*old_columns, [&](const TableColumn& c) { return c.name == name; });
    if (!present) continue;
    if (!shared.empty()) shared += ", ";
    shared += name;
  }
  auto foreign_keys = conn.query_int("PRAGMA foreign_keys");
  if (!foreign_keys) return std::unexpected(foreign_keys.error());
  if (*foreign_keys != 0) {
    auto child = first_referring_table(conn, table.name);
    if (!child) return std::unexpected(child.error());
    if (!child->empty()) {
      return std::unexpected(DbError{SQLITE_CONSTRAINT_FOREIGNKEY, "cannot rebuild " + std::string(table.name) +
                                                                       " while foreign keys are on: " + *child +
                                                                       " refers to its rows"});
    }
  }
  std::string sql;
  if (shared.empty()) {
    sql.append("DROP TABLE ").append(table.name).append(";\n");
    sql += create_table_sql(table, IfNotExists::no);
    sql.append(after_sql);
    return conn.execute_batch(sql);
  }
  // A temporary table lives as long as its connection, so one left by an earlier rebuild would
  // make the CREATE fail.
  sql.append("DROP TABLE IF EXISTS ").append(keep_table).append(";\n");
  // Untyped columns, so no value changes its storage class on the way through.
  sql.append("CREATE TABLE ").append(keep_table).append(" (").append(shared).append(");\n");
  sql.append("INSERT INTO ").append(keep_table).append(" (").append(shared).append(") SELECT ").append(shared);
  sql.append(" FROM ").append(table.name).append(";\n");
  sql.append("DROP TABLE ").append(table.name).append(";\n");
  sql += create_table_sql(table, IfNotExists::no);
  sql.append("INSERT INTO ").append(table.name).append(" (").append(shared).append(") SELECT ").append(shared);
  sql.append(" FROM ").append(keep_table).append(";\n");
  sql.append("DROP TABLE ").append(keep_table).append(";\n");
  // Comes after the copy back, so triggers created here do not fire for the copied rows.
  sql.append(after_sql);
  return conn.execute_batch(sql);
}

}  // namespace db::schema
