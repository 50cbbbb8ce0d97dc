// JSON text written in ASCII only.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace core {
// The same JSON text with every character past ASCII written as a \u escape (a surrogate pair
// past U+FFFF), so it reads as the same value; nullopt when the text is not valid UTF-8.
std::optional<std::string> escape_non_ascii(std::string_view json);
}  // namespace core
