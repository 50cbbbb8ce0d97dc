// The upsert of one JSON record into an allow-listed table, with the experiment and run guards.
#pragma once
#include <expected>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"

namespace db::records {

// The columns of a table's list that `record` names, in list order, with their bound values and
// the "a, b" and "?, ?" texts of an INSERT.
struct NamedColumns {
  std::vector<std::string_view> columns;
  std::vector<Value> params;
  std::string names;
  std::string placeholders;
};
NamedColumns named_columns(std::span<const std::string_view> columns, const nlohmann::json& record);

// Inserts `record` (a JSON object of column names) or merges it into the row with its id. Begins
// no transaction and leaves the connection open: the caller owns both. Errors are the record
// store's texts ("unsupported SQLite table: {}", "SQLite record payload must include id", the
// experiment and run guard texts, "failed to save SQLite record: {e}"); after an error the save
// has changed nothing.
std::expected<void, std::string> save_record(Connection& conn, std::string_view table, const nlohmann::json& record);

}  // namespace db::records
