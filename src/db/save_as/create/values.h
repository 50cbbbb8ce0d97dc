// Small value helpers shared by the save-as writers.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/hex.h"
#include "db/database.h"

namespace db::save_as {

// A bare code text as the failure of a command that answers codes.
inline std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }
// A code ending in ':' followed by the database's own message.
inline std::unexpected<std::string> failed_with(std::string_view code, const DbError& error) {
  return std::unexpected(std::string(code) + error.message);
}

// Exactly 64 characters, each 0-9 or a-f (a SHA-256 or physical identity hash).
inline bool is_lower_hex_64(std::string_view s) { return core::is_lower_hex(s, 64); }

}  // namespace db::save_as
