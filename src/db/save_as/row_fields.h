// A row's columns from the one list of its fields (core/field_list.h), listed in table order:
// the column names (each key in snake_case) and the read of a result row. Members are texts,
// integers, their optionals, or a JSON value kept as text in its column.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/column_reader.h"

namespace db::save_as {

// "p4PermitId" → "p4_permit_id".
inline std::string column_of(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The columns of the list, comma-separated, for a SELECT.
template <class Record, class Fields>
std::string row_columns(Fields fields) {
  Record record{};
  std::string out;
  fields(record, [&](std::string_view key, const auto&) {
    if (!out.empty()) out += ',';
    out += column_of(key);
  });
  return out;
}

namespace detail {
// Reads the visited members from the row's columns in order.
struct ColumnRead {
  ColumnReader& row;
  int i = 0;

  void operator()(std::string_view, std::string& out) { out = row.text(i++); }
  void operator()(std::string_view, std::int64_t& out) { out = row.integer(i++); }
  void operator()(std::string_view, std::optional<std::string>& out) { out = row.opt_text(i++); }
  void operator()(std::string_view, std::optional<std::int64_t>& out) { out = row.opt_integer(i++); }
  // A JSON text column; a text that does not parse reads as an empty list.
  void operator()(std::string_view, nlohmann::ordered_json& out) {
    auto parsed = nlohmann::ordered_json::parse(row.text(i++), nullptr, false);
    out = parsed.is_discarded() ? nlohmann::ordered_json::array() : std::move(parsed);
  }
};

}  // namespace detail

// The record in the row's current result; the reader keeps the first column that did not fit.
template <class Record, class Fields>
Record read_row(ColumnReader& row, Fields fields) {
  Record record{};
  fields(record, detail::ColumnRead{row});
  return record;
}

}  // namespace db::save_as
