/*
 * Writes each byte as two digits, high nibble first, with the digit table choosing the case, and
 * checks texts for the lower-case form.
 */
#include "core/hex.h"

namespace core {
namespace {
std::string to_hex(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned keeps both table indexes within 0-15: 0xe9 gives 14, then 9.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}
}  // namespace

std::string to_hex_lower(std::string_view bytes) { return to_hex(bytes, "0123456789abcdef"); }
std::string to_hex_upper(std::string_view bytes) { return to_hex(bytes, "0123456789ABCDEF"); }

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace core
