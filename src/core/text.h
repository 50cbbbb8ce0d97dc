// Text measures shared by every subsystem. All input is UTF-8.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {
bool is_valid_utf8(std::string_view bytes);
// Unicode scalar values of valid UTF-8 (what the system calls characters).
std::size_t scalar_count(std::string_view utf8);
// UTF-16 code units of valid UTF-8 (what the interface's `.length` counts).
std::size_t utf16_length(std::string_view utf8);
// Decodes valid UTF-8 into code points; nullopt for invalid input.
std::optional<std::u32string> decode_utf8(std::string_view utf8);
// Decodes UTF-8, each byte of an invalid sequence becoming U+FFFD (file names are bytes).
std::u32string decode_utf8_lossy(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);
// Unicode White_Space (U+0009–U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Unlike JavaScript's trim, U+FEFF is not white space.
bool is_white_space(char32_t c);
std::string trim_white_space(std::string_view utf8);
// The same trim as a view into the input, copying nothing (for secrets). Invalid UTF-8: unchanged.
std::string_view trim_white_space_view(std::string_view utf8);
// Nothing but White_Space (or nothing at all).
inline bool is_blank(std::string_view utf8) { return trim_white_space_view(utf8).empty(); }
// A-Z only; every other byte unchanged (whatever the process locale says).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Full Unicode lower-casing: each scalar value's simple mapping, and U+0130, the one letter whose
// full mapping has two scalar values, as "i" + U+0307. No context rules (a final sigma stays σ).
// Invalid UTF-8: ASCII letters only.
std::string unicode_lower(std::string_view utf8);
}  // namespace core
