// Typed column reads for the review tables, with the error as the text the commands append (the
// reads and their texts are db/column_reader.h's).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "db/database.h"

namespace db::reviews {

std::expected<std::string, std::string> column_text(const Statement& s, int i);
std::expected<std::optional<std::string>, std::string> column_opt_text(const Statement& s, int i);
std::expected<std::int64_t, std::string> column_i64(const Statement& s, int i);

// Prepares, binds ?1.., and steps once: the statement positioned on its first row, or nullopt.
std::expected<std::optional<Statement>, std::string> first_row(Connection& conn, std::string_view sql,
                                                             const std::vector<Value>& params);

// The codes a read of several rows answers, each followed by ": " and the cause: preparing the
// statement, binding its key, and stepping or mapping a row.
struct RowsFailure {
  std::string_view prepare, bind, collect;
};

// Every row of `sql` with ?1 bound to `key`, each mapped by `map(stmt) -> expected<Row, string>`.
template <class Row, class Map>
std::expected<std::vector<Row>, std::string> collect_rows(Connection& conn, std::string_view sql, std::string_view key,
                                                          const RowsFailure& codes, Map map) {
  auto fail = [](std::string_view code, const std::string& cause) {
    return std::unexpected(std::string(code) + ": " + cause);
  };
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(codes.prepare, stmt.error().message);
  if (auto b = stmt->bind(1, Value(std::string(key))); !b) return fail(codes.bind, b.error().message);
  std::vector<Row> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(codes.collect, more.error().message);
    if (!*more) return out;
    auto row = map(*stmt);
    if (!row) return fail(codes.collect, row.error());
    out.push_back(std::move(*row));
  }
}

// Reads columns 0, 1, ... in order into fields; the first failing column ends the mapping.
class ColumnCursor {
 public:
  explicit ColumnCursor(const Statement& s) : s_(s) {}
  void text(std::string& out) { take(column_text(s_, next_++), out); }
  void opt_text(std::optional<std::string>& out) { take(column_opt_text(s_, next_++), out); }
  void i64(std::int64_t& out) { take(column_i64(s_, next_++), out); }
  // A required text that must also be valid UTF-8, for a value that goes out as JSON.
  void utf8_text(std::string& out) {
    const int i = next_;
    text(out);
    if (!error_ && !core::is_valid_utf8(out)) error_ = "invalid UTF-8 in column " + s_.column_name(i);
  }
  // An integer flag column; the tables allow only 0 and 1.
  void flag(bool& out) {
    std::int64_t v = 0;
    i64(v);
    out = v != 0;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  template <class R, class T>
  void take(R&& r, T& out) {
    if (error_) return;
    if (!r) error_ = r.error();
    else out = std::move(*r);
  }
  const Statement& s_;
  int next_ = 0;
  std::optional<std::string> error_;
};

// Marks a place that read_columns fills through ColumnCursor::utf8_text.
struct Utf8Text {
  std::string& out;
};

// Reads the members a record's field list visits (core/field_list.h) from columns 0, 1, ... in
// list order, so a SELECT names the columns in that order.
struct CursorRead {
  ColumnCursor& c;
  void operator()(std::string_view, std::string& out) { c.text(out); }
  void operator()(std::string_view, std::optional<std::string>& out) { c.opt_text(out); }
  void operator()(std::string_view, std::int64_t& out) { c.i64(out); }
  void operator()(std::string_view, bool& out) { c.flag(out); }
  void operator()(std::string_view, Utf8Text place) { c.utf8_text(place.out); }
};

// Reads columns 0, 1, ... into `out...` in order; the first failing column's text, if any.
template <class... T>
std::optional<std::string> read_columns(const Statement& s, T&&... out) {
  ColumnCursor c(s);
  CursorRead read{c};
  (read(std::string_view(), out), ...);
  return c.error();
}

// Reads the first row of `sql` (?1.. bound to `params`) into `out...` by read_columns: false when
// there is no row. The error is the database's text or the first failing column's.
template <class... T>
std::expected<bool, std::string> read_first_row_into(Connection& conn, std::string_view sql,
                                                     const std::vector<Value>& params, T&&... out) {
  auto row = first_row(conn, sql, params);
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  if (auto failed = read_columns(**row, std::forward<T>(out)...)) return std::unexpected(*failed);
  return true;
}

// The record a row holds, read through its field list; the error is the first failing column's.
template <class Record, class Fields>
std::expected<Record, std::string> read_record_row(const Statement& s, Fields fields) {
  Record r{};
  ColumnCursor c(s);
  fields(r, CursorRead{c});
  if (c.error()) return std::unexpected(*c.error());
  return r;
}

}  // namespace db::reviews
