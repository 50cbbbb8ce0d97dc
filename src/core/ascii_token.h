// Identifier rules of the form "1 to N of [A-Za-z0-9] and a few punctuation bytes", which many
// stored identifiers (action ids, operation ids, provisioning identifiers) follow.
#pragma once
#include <cstddef>
#include <string_view>

namespace core {

// An ASCII letter or digit, or one of the bytes of `punctuation`.
bool is_ascii_token_char(char c, std::string_view punctuation);

// 1 to `max_length` bytes, each an ASCII letter or digit or one of the bytes of `punctuation`.
bool is_ascii_token(std::string_view text, std::size_t max_length, std::string_view punctuation);

}  // namespace core
