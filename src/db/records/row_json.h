// JSON <-> SQLite values for the generic record commands: bound parameters from JSON members and
// row objects from result rows.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"
#include "db/records/row_checks.h"

namespace db::records {

// The SQL value bound for one JSON member: null -> NULL, booleans -> 1/0, integers that fit a
// signed 64-bit value -> INTEGER, other numbers -> REAL, strings -> TEXT, arrays and objects ->
// TEXT holding their compact JSON with object members in byte order.
Value json_to_sql_value(const nlohmann::json& value);

// Runs `sql` with no parameter or one bound value (?1) and maps every row to an object keyed by
// column name, its members in byte order of the names. Errors: "failed to prepare SQLite query: {e}",
// "failed to query SQLite records: {e}", "failed to read SQLite records: {e}"; nothing partial.
std::expected<nlohmann::ordered_json, std::string> query_records_as_json(Connection& conn, std::string_view sql,
                                                                         const std::optional<Value>& param);

// The row of an allow-listed table whose id is `id`, deleted or not, as query_records_as_json
// maps it; nullopt when there is none.
std::expected<std::optional<nlohmann::ordered_json>, std::string> read_row_by_id(Connection& conn,
                                                                                 std::string_view table,
                                                                                 const Value& id);

// The same rows as one compact JSON array text, byte for byte what dump_json writes for
// query_records_as_json's value, written into one buffer without a JSON value per cell. `check`,
// when given, sees every row's texts; the first row it refuses fails the read with its text
// (after the statement's own errors, as for a check of the finished rows).
using RowCheck = std::function<std::expected<void, std::string>(const RowTextLookup&)>;
std::expected<std::string, std::string> query_records_as_json_text(Connection& conn, std::string_view sql,
                                                                   const std::optional<Value>& param,
                                                                   const RowCheck& check);

// Replaces every ill-formed UTF-8 sequence by U+FFFD, one per maximal invalid subpart.
std::string lossy_utf8(std::string_view bytes);

}  // namespace db::records
