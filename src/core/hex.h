// Hexadecimal rendering of byte strings.
#pragma once
#include <string>
#include <string_view>

namespace core {
std::string to_hex_lower(std::string_view bytes);
std::string to_hex_upper(std::string_view bytes);
}  // namespace core
