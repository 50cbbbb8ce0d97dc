// Typed reads of a result row's columns. A column whose storage class is not the one asked for
// (NULL where a value is required included) is a database error naming the column:
// "Invalid column type Real at index: 2, name: revision".
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace db {

// The one text of a stored value of the wrong storage class; readers that know more add the
// column after it.
inline constexpr std::string_view invalid_column_type = "Invalid column type";
// The mismatch error where no column is named.
inline DbError column_type_error() { return DbError{20 /* SQLITE_MISMATCH */, std::string(invalid_column_type)}; }
// The mismatch error of column `i` as it stands in the current row.
DbError column_type_error(const Statement& s, int i);

std::expected<std::string, DbError> read_text_column(const Statement& s, int i);
std::expected<std::optional<std::string>, DbError> read_opt_text_column(const Statement& s, int i);
std::expected<std::int64_t, DbError> read_integer_column(const Statement& s, int i);

// Reads many columns of one row by index. The first column that does not fit is kept as the
// row's error (with its index); every later read returns a default without looking.
class ColumnReader {
 public:
  explicit ColumnReader(const Statement& s) : s_(s) {}

  std::string text(int i);
  std::optional<std::string> opt_text(int i);
  std::int64_t integer(int i);
  std::optional<std::int64_t> opt_integer(int i);
  std::optional<bool> opt_flag(int i);
  // The bytes of a BLOB column.
  std::string blob(int i);
  std::optional<std::string> opt_blob(int i);
  // A deleted_at column: an optional text of which only the presence is kept. A value of another
  // storage class is the row's error, as for any other column.
  bool deleted_flag(int i) { return opt_text(i).has_value(); }

  const std::optional<DbError>& error() const { return error_; }
  // The index of the column that failed; meaningful only when error() holds one.
  int error_index() const { return error_index_; }

 private:
  bool fits(int i, int type, bool nullable);

  const Statement& s_;
  std::optional<DbError> error_;
  int error_index_ = -1;
};

}  // namespace db
