// Stepping a provisioning query through a strict row reader. Every reader here answers
// std::expected<Record, RowError>; a refused row or a failed step ends the read with the caller's
// own error value, so each query keeps its labels.
#pragma once
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/database.h"

namespace db::provisioning {

template <class Reader>
using RowRecord = typename std::invoke_result_t<Reader&, const Statement&>::value_type;

// At most the first row; none when the query returns no row.
template <class Reader, class Error>
std::expected<std::optional<RowRecord<Reader>>, Error> first_row(Statement& stmt, Reader reader, const Error& failure) {
  auto has_row = stmt.step();
  if (!has_row) return std::unexpected(failure);
  if (!*has_row) return std::optional<RowRecord<Reader>>();
  auto record = reader(stmt);
  if (!record) return std::unexpected(failure);
  return std::optional<RowRecord<Reader>>(std::move(*record));
}

// Every row in query order.
template <class Reader, class Error>
std::expected<std::vector<RowRecord<Reader>>, Error> all_rows(Statement& stmt, Reader reader,
                                                               const Error& step_failure, const Error& row_failure) {
  std::vector<RowRecord<Reader>> rows;
  for (;;) {
    auto has_row = stmt.step();
    if (!has_row) return std::unexpected(step_failure);
    if (!*has_row) return rows;
    auto record = reader(stmt);
    if (!record) return std::unexpected(row_failure);
    rows.push_back(std::move(*record));
  }
}

}  // namespace db::provisioning
