// The checks every experiment and experiment-run row passes when it is read or saved: a real
// creation-local date and time, and a frozen, file-name-safe workspace-title identity. Rows of
// every other table pass unchecked.
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace db::records {

// In this order: "{table} created local date must be a valid YYYY-MM-DD value",
// "{table} created local time must be a valid HHmm value", "{table} workspace-title identity is
// required", "{table} workspace-title identity must already be frozen and safe".
std::expected<void, std::string> check_experiment_row(std::string_view table, const nlohmann::json& row);
// The same checks over a row that is not a JSON value: `text_of` gives a member's text, or null
// when the row has no such member or it is not a text.
using RowTextLookup = std::function<const std::string*(const char* key)>;
std::expected<void, std::string> check_experiment_row(std::string_view table, const RowTextLookup& text_of);
std::expected<void, std::string> check_experiment_row(std::string_view table, const nlohmann::ordered_json& row);

// A control character, a Unicode White_Space character or one of " * / : < > ? \ |.
bool has_unsafe_name_character(std::string_view utf8);

}  // namespace db::records
