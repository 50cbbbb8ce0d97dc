// Reads the columns of one result row by index with the storage class a reader expects. The
// first column that does not fit is kept as the row's error; later reads return defaults.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "db/database.h"

namespace db {

class RowReader {
 public:
  explicit RowReader(const Statement& st) : st_(st) {}

  std::string text(int i) {
    if (!fits(i, SQLITE_TEXT, false)) return {};
    return st_.column_text(i);
  }
  std::optional<std::string> opt_text(int i) {
    if (!fits(i, SQLITE_TEXT, true) || st_.column_is_null(i)) return std::nullopt;
    return st_.column_text(i);
  }
  std::int64_t integer(int i) {
    if (!fits(i, SQLITE_INTEGER, false)) return 0;
    return st_.column_int(i);
  }
  std::optional<std::int64_t> opt_integer(int i) {
    if (!fits(i, SQLITE_INTEGER, true) || st_.column_is_null(i)) return std::nullopt;
    return st_.column_int(i);
  }
  std::optional<bool> opt_flag(int i) {
    auto v = opt_integer(i);
    if (!v) return std::nullopt;
    return *v != 0;
  }

  const std::optional<DbError>& error() const { return error_; }

 private:
  bool fits(int i, int type, bool nullable) {
    if (error_) return false;
    int actual = st_.column_type(i);
    if (actual == type || (nullable && actual == SQLITE_NULL)) return true;
    error_ = DbError{SQLITE_MISMATCH, "Invalid column type " + type_name(actual) + " at index: " + std::to_string(i) +
                                          ", name: " + st_.column_name(i)};
    return false;
  }
  static std::string type_name(int t) {
    switch (t) {
      case SQLITE_INTEGER: return "Integer";
      case SQLITE_FLOAT: return "Real";
      case SQLITE_TEXT: return "Text";
      case SQLITE_BLOB: return "Blob";
      default: return "Null";
    }
  }

  const Statement& st_;
  std::optional<DbError> error_;
};

}  // namespace db
