// The checks every experiment and experiment-run row passes when it is read or saved: a real
// creation-local date and time, and a frozen, file-name-safe workspace-title identity. Rows of
// every other table pass unchecked.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace db::records {

// "{table} created local date must be a valid YYYY-MM-DD value", then
// "{table} created local time must be a valid HHmm value".
std::expected<void, std::string> check_created_local_fields(std::string_view table, const nlohmann::json& row);

// "{table} workspace-title identity is required", or
// "{table} workspace-title identity must already be frozen and safe".
std::expected<void, std::string> check_workspace_title_identity(std::string_view table, const nlohmann::json& row);

// Both checks, date and time first.
std::expected<void, std::string> check_experiment_row(std::string_view table, const nlohmann::json& row);

// A control character, a Unicode White_Space character or one of " * / : < > ? \ |.
bool has_unsafe_name_character(std::string_view utf8);

}  // namespace db::records
