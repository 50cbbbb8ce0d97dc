// Small value helpers shared by the save-as writers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/hex.h"
#include "db/database.h"

namespace db::save_as {

// Exactly 64 characters, each 0-9 or a-f (a SHA-256 or physical identity hash).
inline bool is_lower_hex_64(std::string_view s) { return core::is_lower_hex(s, 64); }

}  // namespace db::save_as
