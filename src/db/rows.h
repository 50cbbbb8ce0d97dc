// Stepping a prepared statement through its rows: the loop every reader of several rows needs.
#pragma once
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/database.h"

namespace db {

// Calls `take(stmt)` for each row, in order, and returns the first step error. `take` returns
// nothing, or a std::expected<void, DbError> whose error ends the loop and is returned as is.
template <class Take>
std::expected<void, DbError> for_each_row(Statement& stmt, Take&& take) {
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    if constexpr (std::is_void_v<std::invoke_result_t<Take&, Statement&>>) {
      take(stmt);
    } else if (auto taken = take(stmt); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
  }
}

// Column `column` of every row as text (NULL reads as ""), in row order.
inline std::expected<std::vector<std::string>, DbError> column_texts(Statement& stmt, int column) {
  std::vector<std::string> texts;
  auto done = for_each_row(stmt, [&](Statement& s) { texts.push_back(s.column_text(column)); });
  if (!done) return std::unexpected(done.error());
  return texts;
}

}  // namespace db
