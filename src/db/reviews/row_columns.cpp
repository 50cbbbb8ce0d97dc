/*
 * Turns the database errors of single-column reads and first-row queries into plain text. Each
 * column function runs the shared typed read and keeps only the error's message, which
 * ColumnCursor stores as the first failure. first_row prepares, binds and steps in that order, and
 * hands its statement on for read_first_row_into to map.
 */
#include "db/reviews/row_columns.h"

#include "db/column_reader.h"

namespace db::reviews {

namespace {

// The read with its error as the text the review commands append.
template <class T>
std::expected<T, std::string> with_text_error(std::expected<T, DbError> read) {
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace

std::expected<std::string, std::string> column_text(const Statement& s, int i) {
  return with_text_error(read_text_column(s, i));
}

std::expected<std::optional<std::string>, std::string> column_opt_text(const Statement& s, int i) {
  return with_text_error(read_opt_text_column(s, i));
}

std::expected<std::int64_t, std::string> column_i64(const Statement& s, int i) {
  return with_text_error(read_integer_column(s, i));
}

std::expected<std::optional<Statement>, std::string> first_row(Connection& conn, std::string_view sql,
                                                             const std::vector<Value>& params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error().message);
  if (auto b = stmt->bind_all(params); !b) return std::unexpected(b.error().message);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().message);
  // No row is a success holding nullopt, which read_first_row_into reports as false and not as an
  // error.
  if (!*row) return std::optional<Statement>();
  // The columns are still to be read from this statement, so it moves out to the caller and is not
  // destroyed here.
  return std::optional<Statement>(std::move(*stmt));
}

}  // namespace db::reviews
