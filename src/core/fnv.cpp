/*
 * Computes FNV-1a digests by XORing each unit into a running state and then multiplying, with
 * unsigned wraparound as the modulus. The 64-bit functions share one step that takes and returns
 * the state, so hashing pieces in turn equals hashing their concatenation.
 */
#include "core/fnv.h"

namespace core {
namespace {
constexpr std::uint64_t offset_basis = 0xcbf29ce484222325ull;
constexpr std::uint64_t prime = 0x100000001b3ull;
constexpr std::uint32_t prime32 = 16777619u;

std::uint64_t extend(std::uint64_t h, std::string_view bytes) {
  // Unsigned, because a negative char such as 0xe9 would sign-extend and flip the upper 56 bits
  // too.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= prime;
  }
  return h;
}
}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) { return extend(offset_basis, bytes); }

std::string hex16(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, lowest nibble first: 0x2a gives fourteen zeros, then "2a".
  for (int i = 15; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = digits[value & 0x0f];
  return out;
}

std::string fnv1a64_of_parts(const std::vector<std::string>& parts) {
  std::uint64_t h = offset_basis;
  bool first = true;
  for (const std::string& part : parts) {
    // The separator keeps {"ab", "c"} apart from {"a", "bc"}; without the explicit length 1 the
    // view would be empty.
    if (!first) h = extend(h, std::string_view("\0", 1));
    first = false;
    h = extend(h, part);
  }
  return hex16(h);
}

std::string fnv1a64_text(std::string_view bytes) { return "fnv1a64:" + hex16(fnv1a64(bytes)); }

std::uint32_t fnv1a32(std::string_view bytes, std::uint32_t basis) {
  std::uint32_t h = basis;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= prime32;
  }
  return h;
}

std::uint32_t fnv1a32_code_points(std::u32string_view text) {
  std::uint32_t h = 2166136261u;
  for (char32_t c : text) {
    h ^= static_cast<std::uint32_t>(c);
    h *= prime32;
  }
  return h;
}

}  // namespace core
