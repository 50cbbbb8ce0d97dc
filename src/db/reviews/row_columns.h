// Typed column reads for the review tables, with the error as the text the commands append (the
// reads and their texts are db/column_reader.h's).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"

namespace db::reviews {

std::expected<std::string, std::string> column_text(const Statement& s, int i);
std::expected<std::optional<std::string>, std::string> column_opt_text(const Statement& s, int i);
std::expected<std::int64_t, std::string> column_i64(const Statement& s, int i);

// Prepares, binds ?1.., and steps once: the statement positioned on its first row, or nullopt.
std::expected<std::optional<Statement>, std::string> first_row(Connection& conn, std::string_view sql,
                                                             const std::vector<Value>& params);

// Reads columns 0, 1, ... in order into fields; the first failing column ends the mapping.
class ColumnCursor {
 public:
  explicit ColumnCursor(const Statement& s) : s_(s) {}
  void text(std::string& out) { take(column_text(s_, next_++), out); }
  void opt_text(std::optional<std::string>& out) { take(column_opt_text(s_, next_++), out); }
  void i64(std::int64_t& out) { take(column_i64(s_, next_++), out); }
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

}  // namespace db::reviews
