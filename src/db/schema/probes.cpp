#include "db/schema/probes.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "db/rows.h"

namespace db::schema {
namespace {

// Gives a refused name the same DbError form as a database failure, so callers need only one error
// path.
DbError not_plain(std::string_view name) {
  return DbError{SQLITE_MISUSE, "not a plain schema identifier: " + std::string(name)};
}

// Prepares "PRAGMA {pragma}({name})" after checking the name.
std::expected<Statement, DbError> prepare_pragma(Connection& conn, std::string_view pragma, std::string_view name) {
  if (!is_plain_identifier(name)) return std::unexpected(not_plain(name));
  std::string sql = "PRAGMA ";
  sql.append(pragma).append("(").append(name).append(")");
  return conn.prepare(sql);
}

// EXISTS yields one row holding 0 or 1, so an absent name reads as false, not as a query without
// rows.
std::expected<bool, DbError> master_has(Connection& conn, std::string_view sql, std::string_view name) {
  auto n = conn.query_int(sql, {std::string(name)});
  if (!n) return std::unexpected(n.error());
  return *n != 0;
}

}  // namespace

// The empty check is needed because all_of is true for an empty range. Upper case, quotes, spaces
// and dots are refused, so an accepted name needs no escaping when spliced into SQL.
bool is_plain_identifier(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::expected<bool, DbError> table_exists(Connection& conn, std::string_view table) {
  return master_has(conn, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)", table);
}

std::expected<bool, DbError> index_exists(Connection& conn, std::string_view index) {
  return master_has(conn, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1)", index);
}

// An absent table gives an empty list, not an error, because table_info then returns no rows.
std::expected<std::vector<TableColumn>, DbError> read_table_columns(Connection& conn, std::string_view table) {
  auto stmt = prepare_pragma(conn, "table_info", table);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<TableColumn> columns;
  // In table_info, column 1 is the name and column 3 the NOT NULL flag.
  auto done = for_each_row(*stmt, [&](Statement& s) { columns.push_back({s.column_text(1), s.column_int(3) == 1}); });
  if (!done) return std::unexpected(done.error());
  return columns;
}

std::expected<bool, DbError> column_exists(Connection& conn, std::string_view table, std::string_view column) {
  auto columns = read_table_columns(conn, table);
  if (!columns) return std::unexpected(columns.error());
  return std::ranges::any_of(*columns, [&](const TableColumn& c) { return c.name == column; });
}

// False also covers a missing column or table, not just a nullable column.
std::expected<bool, DbError> column_is_not_null(Connection& conn, std::string_view table, std::string_view column) {
  auto columns = read_table_columns(conn, table);
  if (!columns) return std::unexpected(columns.error());
  auto it = std::ranges::find_if(*columns, [&](const TableColumn& c) { return c.name == column; });
  return it != columns->end() && it->not_null;
}

// The table name is checked inside column_exists, before the ALTER text is built; the declaration
// is appended as given. On an absent table the column counts as missing, so the ALTER runs and
// returns its error.
std::expected<void, DbError> add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                                   std::string_view declaration) {
  if (!is_plain_identifier(column)) return std::unexpected(not_plain(column));
  auto exists = column_exists(conn, table, column);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  std::string sql = "ALTER TABLE ";
  sql.append(table).append(" ADD COLUMN ").append(column).append(" ").append(declaration);
  return conn.execute_batch(sql);
}

// Compares table, uniqueness and column order: an index on (a, b) does not match {b, a}. A partial
// index's WHERE clause plays no part.
std::expected<bool, DbError> index_matches(Connection& conn, std::string_view table, std::string_view index,
                                           const std::vector<std::string_view>& columns, bool unique) {
  if (!is_plain_identifier(index)) return std::unexpected(not_plain(index));
  auto list = prepare_pragma(conn, "index_list", table);
  if (!list) return std::unexpected(list.error());
  bool found = false;
  while (true) {
    auto row = list->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (list->column_text(1) != index) continue;
    // Index names are unique within a schema, so a wrong uniqueness flag settles the answer
    // without reading further.
    if ((list->column_int(2) != 0) != unique) return false;
    found = true;
    break;
  }
  if (!found) return false;
  auto info = prepare_pragma(conn, "index_info", index);
  if (!info) return std::unexpected(info.error());
  auto actual = column_texts(*info, 2);
  if (!actual) return std::unexpected(actual.error());
  return std::ranges::equal(*actual, columns);
}

// An index of this name on another table also counts as different, since index_list of the given
// table lacks it, and is dropped.
std::expected<void, DbError> ensure_index(Connection& conn, std::string_view table, std::string_view index,
                                          const std::vector<std::string_view>& columns, bool unique,
                                          std::string_view create_sql) {
  auto exists = index_exists(conn, index);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto matches = index_matches(conn, table, index, columns, unique);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) {
      std::string drop = "DROP INDEX IF EXISTS ";
      drop.append(index).append(";");
      if (auto r = conn.execute_batch(drop); !r) return r;
    }
  }
  // Runs even when the index already matches, so create_sql must tolerate an existing index, as
  // with IF NOT EXISTS.
  return conn.execute_batch(create_sql);
}

std::expected<bool, DbError> table_has_exact_columns(Connection& conn, std::string_view table,
                                                     const std::vector<std::string_view>& columns) {
  auto exists = table_exists(conn, table);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return false;
  auto actual = read_table_columns(conn, table);
  if (!actual) return std::unexpected(actual.error());
  // Sets make column order irrelevant: (a, b) equals {b, a}, but one extra or missing column gives
  // false.
  std::set<std::string, std::less<>> have;
  for (const auto& c : *actual) have.insert(c.name);
  std::set<std::string, std::less<>> want(columns.begin(), columns.end());
  return have == want;
}

std::expected<std::int64_t, DbError> read_user_version(Connection& conn) {
  return conn.query_int("PRAGMA user_version");
}

std::expected<void, DbError> set_user_version(Connection& conn, int version) {
  return conn.execute_batch("PRAGMA user_version = " + std::to_string(version) + ";");
}

// A failed read and a wrong number share one code and stage; only the message tells them apart.
std::expected<void, SchemaError> verify_user_version(Connection& conn) {
  auto error = [](std::string message) {
    return std::unexpected(new_schema_error("DB_SCHEMA_VERSION_INVALID", "user-version-check",
                                            target_schema_version, std::nullopt, std::move(message)));
  };
  auto v = read_user_version(conn);
  if (!v) return error(v.error().message);
  if (*v != target_schema_version) {
    return error("PRAGMA user_version is " + std::to_string(*v) + ", expected " +
                 std::to_string(target_schema_version));
  }
  return {};
}

}  // namespace db::schema
