// What the owner handlers share: replacement-set admission, the owner timestamp, the canonical text
// of SQL values with the row digest built on it, and the one-row value reader.
#pragma once
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/formal_switch/codec/envelope.h"

namespace db::formal_switch {

// Keyed by stable key; "FORMAL_SWITCH_OWNER_REPLACEMENT_SET_INVALID" unless the keys are exactly `expected`.
std::expected<std::map<std::string, std::optional<std::string>>, std::string> admit_owner_replacement_set(
    std::span<const ReplacementItemV1> replacements, std::span<const std::string_view> expected);
// "1970-01-01T00:00:00.000Z" form; "FORMAL_SWITCH_TIMESTAMP_INVALID" outside years 0000 to 9999.
std::expected<std::string, std::string> format_formal_switch_timestamp(std::int64_t epoch_ms);
// "N;", "I-5;", "R{bits};", "T{len}:{bytes};", "B{len}:{bytes};"
void append_canonical_sql_value(std::string& out, const Value& value);
Digest compute_owner_row_digest(std::span<const Value> row);
// The first row's first `columns` values, the owner id bound to ?1; "{code}:{db message}" on failure.
std::expected<std::vector<Value>, std::string> read_owner_row_values(Connection& conn, std::string_view sql,
                                                                    std::string_view owner_id, int columns,
                                                                    std::string_view code);
// A value that must be text, or the database layer's type error.
std::expected<std::string, std::string> value_text(const Value& v, int index);
std::expected<std::optional<std::string>, std::string> value_opt_text(const Value& v, int index);
enum class OwnerColumn { text, nullable_text };
// The first row's columns as texts, the owner id bound to ?1: a text column must hold text, a
// nullable one text or NULL (none). Failures as read_owner_row_values's, or "{code}:{type error}"
// for the first column, in order, that does not fit.
std::expected<std::vector<std::optional<std::string>>, std::string> read_owner_texts(
    Connection& conn, std::string_view sql, std::string_view owner_id, std::initializer_list<OwnerColumn> columns,
    std::string_view code);
// deleted_at of the owner's row in `table` (a compiled-in name), under `code` as read_owner_texts.
std::expected<std::optional<std::string>, std::string> read_owner_deleted_at(Connection& conn, std::string_view table,
                                                                              std::string_view owner_id,
                                                                              std::string_view code);
// A handler's refusal: the bare code, or "{code}:{message}".
inline std::unexpected<std::string> owner_failure(std::string_view code) { return std::unexpected(std::string(code)); }
inline std::unexpected<std::string> owner_failure(std::string_view code, const std::string& message) {
  return std::unexpected(std::string(code) + ":" + message);
}

}  // namespace db::formal_switch
