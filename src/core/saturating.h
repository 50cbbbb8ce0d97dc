// Counters that stop at the largest value instead of wrapping.
#pragma once
#include <cstdint>
#include <limits>

namespace core {
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  return b > top - a ? top : a + b;
}
}  // namespace core
