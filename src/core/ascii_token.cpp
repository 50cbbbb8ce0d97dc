/*
 * Checks identifiers byte by byte against fixed ASCII ranges, so the locale has no influence.
 */
#include "core/ascii_token.h"

#include <algorithm>

namespace core {

bool is_ascii_token_char(char c, std::string_view punctuation) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         punctuation.find(c) != std::string_view::npos;
}

bool is_ascii_token(std::string_view text, std::size_t max_length, std::string_view punctuation) {
  // Empty text needs its own refusal, since all_of is true for an empty range.
  if (text.empty() || text.size() > max_length) return false;
  return std::ranges::all_of(text, [punctuation](char c) { return is_ascii_token_char(c, punctuation); });
}

}  // namespace core
