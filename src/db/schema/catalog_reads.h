// Catalogue reads shared by the exact-shape checks: stored statements, pragma rows and counts.
// Names are compiled-in identifiers, written into the pragma text as quoted literals.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace db::schema {

// The stored CREATE text of one object; none when there is no row or the text is NULL.
std::expected<std::optional<std::string>, DbError> read_object_sql(Connection& conn, std::string_view type,
                                                                   std::string_view name);
// Column `column` of every row of "PRAGMA {pragma}('{name}')" as text, in row order.
std::expected<std::vector<std::string>, DbError> pragma_texts(Connection& conn, std::string_view pragma,
                                                              std::string_view name, int column);

struct IndexListEntry {
  std::string name;
  bool unique = false;
  std::string origin;
  bool partial = false;
};
// The rows of "PRAGMA index_list('{table}')".
std::expected<std::vector<IndexListEntry>, DbError> read_index_list(Connection& conn, std::string_view table);

// True when every query in `counts` (each a single-integer statement without parameters) gives
// the expected count; all run unless one fails.
struct ExpectedCount {
  std::string_view sql;
  std::int64_t expected;
};
std::expected<bool, DbError> counts_match(Connection& conn, const std::vector<ExpectedCount>& counts);

}  // namespace db::schema
