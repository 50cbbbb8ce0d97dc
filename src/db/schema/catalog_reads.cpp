/*
 * Runs single catalogue queries on the caller's connection and returns plain values or the first
 * database error, unchanged. Callers can therefore tell an absent object or differing counts,
 * which are ordinary results, from a read that failed.
 */
#include "db/schema/catalog_reads.h"

#include "db/rows.h"
#include "db/schema/schema_sql_text.h"

namespace db::schema {

std::expected<std::optional<std::string>, DbError> read_object_sql(Connection& conn, std::string_view type,
                                                                   std::string_view name) {
  auto value = conn.query_value("SELECT sql FROM sqlite_master WHERE type=?1 AND name=?2",
                                {std::string(type), std::string(name)});
  if (!value) return std::unexpected(value.error());
  // No row ends here; a row with NULL sql, as SQLite keeps for automatic indexes, reaches the last
  // return.
  if (!*value) return std::optional<std::string>{};
  if (auto* text = std::get_if<std::string>(&**value)) return std::optional<std::string>(*text);
  return std::optional<std::string>{};
}

std::expected<std::vector<std::string>, DbError> pragma_texts(Connection& conn, std::string_view pragma,
                                                              std::string_view name, int column) {
  auto stmt = conn.prepare("PRAGMA " + std::string(pragma) + "(" + sql_literal(name) + ")");
  if (!stmt) return std::unexpected(stmt.error());
  return column_texts(*stmt, column);
}

std::expected<std::vector<IndexListEntry>, DbError> read_index_list(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("PRAGMA index_list(" + sql_literal(table) + ")");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<IndexListEntry> entries;
  auto done = for_each_row(*stmt, [&](Statement& s) {
    // Column 0, the sequence number, is skipped.
    entries.push_back({s.column_text(1), s.column_int(2) != 0, s.column_text(3), s.column_int(4) != 0});
  });
  if (!done) return std::unexpected(done.error());
  return entries;
}

std::expected<bool, DbError> counts_match(Connection& conn, const std::vector<ExpectedCount>& counts) {
  bool all = true;
  for (const auto& c : counts) {
    auto n = conn.query_int(c.sql);
    if (!n) return std::unexpected(n.error());
    // A mismatch does not stop the loop, so a later failing query still gives its error.
    all = all && *n == c.expected;
  }
  return all;
}

}  // namespace db::schema
