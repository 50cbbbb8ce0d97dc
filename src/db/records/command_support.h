// Small pieces shared by the record commands' bodies.
#pragma once
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/command.h"

namespace db::records {

// A rejection carrying an error text (the page receives it as a JSON string).
inline shell::Reply reject(std::string text) { return std::unexpected(nlohmann::ordered_json(std::move(text))); }

inline std::string unsupported_table(std::string_view table) { return "unsupported SQLite table: " + std::string(table); }

}  // namespace db::records
