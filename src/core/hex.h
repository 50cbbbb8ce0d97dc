// Hexadecimal rendering of byte strings.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace core {
std::string to_hex_lower(std::string_view bytes);
std::string to_hex_upper(std::string_view bytes);
// Exactly `length` characters, each 0-9 or a-f (the form of stored digests and identity hashes).
bool is_lower_hex(std::string_view text, std::size_t length);
}  // namespace core
