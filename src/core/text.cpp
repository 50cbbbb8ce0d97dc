/*
 * Decodes, measures, trims and lower-cases UTF-8. Both decoders and the view trim step through the
 * bytes with next_code_point, which rejects malformed input, while the two length counts only look
 * at the high bits of each byte and so need valid input. Functions that change text decode to code
 * points, work on those and encode again.
 */
#include "core/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

#include <simdjson.h>

namespace core {
namespace {
// Returns the code point at `i` and advances it, or U+110000 on an invalid sequence.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    extra = 1, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    extra = 2, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte in lead position, or a byte from 0xf8 up, starts no sequence. On this
    // and every other failure the index stays put, so the caller decides how far to skip.
    return 0x110000;
  }
  // The last byte needed is at i + extra, so a three-byte lead with only two bytes left is refused
  // before anything past the end is read.
  if (i + static_cast<std::size_t>(extra) >= s.size()) return 0x110000;
  for (int k = 1; k <= extra; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xc0) != 0x80) return 0x110000;
    // Each continuation byte adds six bits: E4 B8 AD goes from 0x4 to 0x138 to 0x4E2D.
    cp = (cp << 6) | (b & 0x3f);
  }
  // The minimum rejects overlong forms, such as C0 80 for zero. Surrogates and values above
  // U+10FFFF are not scalar values.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0x110000;
  i += extra + 1;
  return cp;
}
}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    if (cp == 0x110000) return std::nullopt;
    out.push_back(cp);
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    if (cp == 0x110000) {
      out.push_back(0xfffd);
      // Moving one byte on lets decoding resume at the next valid lead. A cut-off E4 B8 becomes
      // two replacement characters, one for each byte.
      ++i;
    } else {
      out.push_back(cp);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  // simdjson's validator checks many bytes per instruction, Chinese text as fast as ASCII.
  return simdjson::validate_utf8(s.data(), s.size());
}

// Counts the bytes that are not continuation bytes, as each scalar value has exactly one of those.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) != 0x80) ++n;
    if ((c & 0xf8) == 0xf0) ++n;  // four-byte sequences need a surrogate pair
  }
  return n;
}

// Expects scalar values, as nothing here filters surrogates or values beyond U+10FFFF.
std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string trim_white_space(std::string_view s) {
  auto decoded = decode_utf8(s);
  if (!decoded) return std::string(s);
  std::u32string_view v = *decoded;
  std::size_t b = 0, e = v.size();
  while (b < e && is_white_space(v[b])) ++b;
  while (e > b && is_white_space(v[e - 1])) --e;
  return encode_utf8(v.substr(b, e - b));
}

std::string_view trim_white_space_view(std::string_view s) {
  // With validity settled first, next_code_point cannot fail below, and stepping back over
  // continuation bytes is sure to reach a lead byte.
  if (!is_valid_utf8(s)) return s;
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t next = b;
    if (!is_white_space(next_code_point(s, next))) break;
    b = next;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Walks back from the last byte to the start of its character. In E4 B8 AD E3 80 80 the start
    // moves from 5 to 3, U+3000 is dropped, and the end becomes 3.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t next = start;
    if (!is_white_space(next_code_point(s, next))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string unicode_lower(std::string_view utf8) {
  auto decoded = decode_utf8(utf8);
  if (!decoded) return ascii_lower(utf8);
  // The C.UTF-8 tables give the simple mapping whatever locale the process runs in.
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u32string lowered;
  lowered.reserve(decoded->size());
  for (char32_t c : *decoded) {
    // Handled apart because towlower_l maps one character to one and cannot return two.
    if (c == 0x130) {
      lowered += U"i\u0307";
    } else if (c < 0x80) {
      lowered += static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
    } else if (utf8_locale) {
      lowered += static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale));
    } else {
      // Without the locale, letters outside ASCII stay as they are.
      lowered += c;
    }
  }
  return encode_utf8(lowered);
}

}  // namespace core
