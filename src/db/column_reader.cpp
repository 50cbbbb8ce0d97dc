/*
 * Reads columns strictly by storage class, refusing a mismatch where SQLite would convert. The
 * free functions report failure on each call. ColumnReader passes its reads through fits, which
 * keeps the first error, so a caller can read a whole row and then test error() once; until then a
 * default cannot be told from a stored value.
 */
#include "db/column_reader.h"

#include <sqlite3.h>

namespace db {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

DbError column_type_error(const Statement& s, int i) {
  return DbError{SQLITE_MISMATCH, std::string(invalid_column_type) + " " + storage_class_name(s.column_type(i)) +
                                      " at index: " + std::to_string(i) + ", name: " + s.column_name(i)};
}

std::expected<std::string, DbError> read_text_column(const Statement& s, int i) {
  // The class is asked before the text is fetched, since SQLite leaves the reported type undefined
  // after a conversion.
  if (s.column_type(i) != SQLITE_TEXT) return std::unexpected(column_type_error(s, i));
  return s.column_text(i);
}

std::expected<std::optional<std::string>, DbError> read_opt_text_column(const Statement& s, int i) {
  const int type = s.column_type(i);
  // NULL is a success holding nullopt; an empty text stays an empty string.
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(s, i));
  return std::optional<std::string>(s.column_text(i));
}

std::expected<std::int64_t, DbError> read_integer_column(const Statement& s, int i) {
  if (s.column_type(i) != SQLITE_INTEGER) return std::unexpected(column_type_error(s, i));
  return s.column_int(i);
}

bool ColumnReader::fits(int i, int type, bool nullable) {
  // Keeps the first failure: after a mismatch at index 2, a bad column 5 changes neither the error
  // nor its index.
  if (error_) return false;
  const int actual = s_.column_type(i);
  if (actual == type || (nullable && actual == SQLITE_NULL)) return true;
  error_ = column_type_error(s_, i);
  error_index_ = i;
  return false;
}

std::string ColumnReader::text(int i) { return fits(i, SQLITE_TEXT, false) ? s_.column_text(i) : std::string(); }

std::optional<std::string> ColumnReader::opt_text(int i) {
  // fits also accepts NULL here, so the null test must follow it.
  if (!fits(i, SQLITE_TEXT, true) || s_.column_is_null(i)) return std::nullopt;
  return s_.column_text(i);
}

std::int64_t ColumnReader::integer(int i) { return fits(i, SQLITE_INTEGER, false) ? s_.column_int(i) : 0; }

std::optional<std::int64_t> ColumnReader::opt_integer(int i) {
  if (!fits(i, SQLITE_INTEGER, true) || s_.column_is_null(i)) return std::nullopt;
  return s_.column_int(i);
}

std::optional<bool> ColumnReader::opt_flag(int i) {
  auto v = opt_integer(i);
  if (!v) return std::nullopt;
  // Any non-zero integer is true, 2 and -1 included.
  return *v != 0;
}

std::string ColumnReader::blob(int i) {
  if (!fits(i, SQLITE_BLOB, false)) return {};
  // fits has confirmed a BLOB, so column_value holds a Blob and std::get cannot throw.
  return std::move(std::get<Blob>(s_.column_value(i)).bytes);
}

std::optional<std::string> ColumnReader::opt_blob(int i) {
  if (!fits(i, SQLITE_BLOB, true) || s_.column_is_null(i)) return std::nullopt;
  return blob(i);
}

}  // namespace db
