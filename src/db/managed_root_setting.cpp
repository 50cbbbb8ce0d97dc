/*
 * Reads the one managed-root row through a shared helper that keeps three results apart: a
 * database or column error, no row, and a decoded value. The two queries differ in how they treat
 * a deleted row: the first returns it with its flag set, the second filters it out in SQL.
 */
#include "db/managed_root_setting.h"

#include "db/column_reader.h"

namespace db {
namespace {

// Prepares, steps once and reads the row with `read`; nullopt when the query has no row.
template <class Read>
auto read_first_row(Connection& conn, std::string_view sql, Read read)
    -> std::expected<std::optional<decltype(read(std::declval<ColumnReader&>()))>, DbError> {
  using Row = decltype(read(std::declval<ColumnReader&>()));
  auto statement = conn.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Row>();
  ColumnReader columns(*statement);
  Row value = read(columns);
  // The lambda gets plain values from the reader, so a column's type error shows only here, after
  // `read` has run; the value must not be used before this check.
  if (columns.error()) return std::unexpected(*columns.error());
  return std::optional<Row>(std::move(value));
}

}  // namespace

std::expected<std::optional<ManagedRootSetting>, DbError> read_managed_root_setting(Connection& conn) {
  return read_first_row(
      conn, "SELECT id,configured_root,schema_version,deleted_at FROM managed_root_settings WHERE id='managed-root'",
      [](ColumnReader& c) {
        return ManagedRootSetting{c.text(0), c.text(1), c.integer(2), c.deleted_flag(3)};
      });
}

std::expected<std::optional<std::string>, DbError> read_configured_managed_root(Connection& conn) {
  return read_first_row(
      conn, "SELECT configured_root FROM managed_root_settings WHERE id='managed-root' AND deleted_at IS NULL",
      [](ColumnReader& c) { return c.text(0); });
}

}  // namespace db
