#include "core/ascii_json.h"

#include <cstdint>
#include <cstring>

#include "core/text.h"

namespace core {

std::optional<std::string> escape_non_ascii(std::string_view json) {
  static constexpr char hex[] = "0123456789abcdef";
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  std::string out;
  out.reserve(json.size() + json.size() / 4);
  auto unit = [&](char32_t u) {
    const char escape[6] = {'\\', 'u', hex[(u >> 12) & 15], hex[(u >> 8) & 15], hex[(u >> 4) & 15], hex[u & 15]};
    out.append(escape, 6);
  };
  std::size_t i = 0;
  while (i < json.size()) {
    // The ASCII run up to the next byte past it, eight bytes at a time: most of a large reply.
    std::size_t start = i;
    for (std::uint64_t w; i + 8 <= json.size() && (std::memcpy(&w, json.data() + i, 8), (w & highs) == 0);) i += 8;
    while (i < json.size() && static_cast<unsigned char>(json[i]) < 0x80) ++i;
    out.append(json.data() + start, i - start);
    if (i == json.size()) break;
    // Then the run of bytes past ASCII, which must be whole characters.
    start = i;
    while (i < json.size() && static_cast<unsigned char>(json[i]) >= 0x80) ++i;
    auto characters = decode_utf8(json.substr(start, i - start));
    if (!characters) return std::nullopt;
    for (char32_t c : *characters) {
      if (c > 0xffff) {
        unit(0xd800 + ((c - 0x10000) >> 10));
        unit(0xdc00 + ((c - 0x10000) & 0x3ff));
      } else {
        unit(c);
      }
    }
  }
  return out;
}

}  // namespace core
