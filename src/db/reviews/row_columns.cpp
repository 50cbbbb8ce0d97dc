#include "db/reviews/row_columns.h"

#include <sqlite3.h>

namespace db::reviews {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

std::string type_error(const Statement& s, int i) {
  return std::string("Invalid column type ") + type_name(s.column_type(i)) + " at index: " + std::to_string(i) +
         ", name: " + s.column_name(i);
}

}  // namespace

std::expected<std::string, std::string> column_text(const Statement& s, int i) {
  if (s.column_type(i) != SQLITE_TEXT) return std::unexpected(type_error(s, i));
  return s.column_text(i);
}

std::expected<std::optional<std::string>, std::string> column_opt_text(const Statement& s, int i) {
  int type = s.column_type(i);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return std::unexpected(type_error(s, i));
  return std::optional<std::string>(s.column_text(i));
}

std::expected<std::int64_t, std::string> column_i64(const Statement& s, int i) {
  if (s.column_type(i) != SQLITE_INTEGER) return std::unexpected(type_error(s, i));
  return s.column_int(i);
}

std::expected<std::optional<Statement>, std::string> first_row(Connection& conn, std::string_view sql,
                                                             const std::vector<Value>& params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error().message);
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(b.error().message);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::optional<Statement>();
  return std::optional<Statement>(std::move(*stmt));
}

}  // namespace db::reviews
