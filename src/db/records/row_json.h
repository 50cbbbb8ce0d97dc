// JSON <-> SQLite values for the generic record commands: bound parameters from JSON members and
// row objects from result rows.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"

namespace db::records {

// The SQL value bound for one JSON member: null -> NULL, booleans -> 1/0, integers that fit a
// signed 64-bit value -> INTEGER, other numbers -> REAL, strings -> TEXT, arrays and objects ->
// TEXT holding their compact JSON with object members in byte order.
Value json_to_sql_value(const nlohmann::json& value);

// Runs `sql` with no parameter or one text parameter (?1) and maps every row to an object keyed
// by column name, its members in byte order of the names. Errors: "failed to prepare SQLite query: {e}",
// "failed to query SQLite records: {e}", "failed to read SQLite records: {e}"; nothing partial.
std::expected<nlohmann::ordered_json, std::string> query_records_as_json(Connection& conn, std::string_view sql,
                                                                 const std::optional<std::string>& param);

// Replaces every ill-formed UTF-8 sequence by U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

}  // namespace db::records
