/*
 * Walks a JSON text once with a cursor, pos_, checking the grammar as it goes and keeping one
 * frame in open_ for each container not yet closed. The scalar readers and the begin_ methods call
 * peek(), which moves past white space and judges the next value by its first byte; the scan_
 * methods and literal() then consume the token. next_key() and next_element() share
 * enter_member(), which handles commas and closing brackets through the innermost frame, so they
 * may be called only while their own kind of container is innermost. Errors carry the cursor's
 * byte offset, and a failed read does not rewind the cursor, so decoding should stop there.
 */
#include "core/json_pull.h"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text.h"

namespace core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The -1 for a byte that is no hex digit is what hex4 in scan_string tests for. Both cases are
// accepted: 'f' and 'F' each give 5 + 10 = 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t c) { out += encode_utf8(std::u32string_view(&c, 1)); }

// True when one of the eight bytes of `word` is a quote, a backslash or a control character: the
// bytes a string scan must stop at. Other bytes, UTF-8 included, are checked when the segment ends.
bool has_string_stop(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // Subtracting 1 from a zero byte borrows and sets its top bit, while `~v` drops bytes whose top
  // bit was already set. A borrow can also mark the byte above a real zero, but never without one
  // below it, so the yes-or-no answer is exact. XOR with a repeated '"' turns each quote into such
  // a zero byte.
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // The last term finds bytes below 0x20 the same way: 0x1f - 0x20 leaves 0xff, top bit set, while
  // 'A' (0x41) leaves 0x21. `~word` keeps UTF-8 bytes such as 0xc3 from being taken for control
  // characters.
  return has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\')) | ((word - ones * 0x20) & ~word & highs);
}

}  // namespace

void JsonPull::skip_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

std::string JsonPull::error(std::string_view what) const {
  return std::string(what) + " at byte " + std::to_string(pos_);
}

// Only the first byte is looked at, so `tru` still counts as a boolean here and is refused later
// by literal(). When the result is not `end`, pos_ is on a byte that exists, which scan_string and
// scan_number rely on.
JsonPull::Kind JsonPull::peek() {
  skip_space();
  if (pos_ >= text_.size()) return Kind::end;
  switch (text_[pos_]) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: return text_[pos_] == '-' || is_digit(text_[pos_]) ? Kind::number : Kind::invalid;
  }
}

std::expected<void, std::string> JsonPull::begin_object() {
  if (peek() != Kind::object) return std::unexpected(error("expected an object"));
  ++pos_;
  open_.push_back({true, true});
  return {};
}

std::expected<bool, std::string> JsonPull::enter_member(char close, std::string_view eof_text,
                                                         std::string_view separator_text) {
  // Needs an open container, since back() on an empty stack has no frame to return. The reference
  // must not be used after pop_back() below.
  Frame& frame = open_.back();
  skip_space();
  if (pos_ >= text_.size()) return std::unexpected(error(eof_text));
  if (text_[pos_] == close) {
    ++pos_;
    open_.pop_back();
    return false;
  }
  // The first member has no comma before it, so in `[,1]` the comma is left in place and fails as
  // a value. The closing bracket was tested before this point, so one that follows a comma is
  // still unread on return, and the callers must refuse it.
  if (!frame.first) {
    if (text_[pos_] != ',') return std::unexpected(error(separator_text));
    ++pos_;
    skip_space();
  }
  frame.first = false;
  return true;
}

std::expected<std::optional<std::string>, std::string> JsonPull::next_key() {
  auto more = enter_member('}', "EOF while parsing an object", "expected `,` or `}`");
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  // This also catches a trailing comma: in `{"a":1,}` the cursor is now on `}`, which is no quote.
  if (pos_ >= text_.size() || text_[pos_] != '"') return std::unexpected(error("key must be a string"));
  std::string key;
  if (auto r = scan_string(&key); !r) return std::unexpected(r.error());
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != ':') return std::unexpected(error("expected `:`"));
  ++pos_;
  return key;
}

std::expected<void, std::string> JsonPull::begin_array() {
  if (peek() != Kind::array) return std::unexpected(error("expected an array"));
  ++pos_;
  open_.push_back({false, true});
  return {};
}

std::expected<bool, std::string> JsonPull::next_element() {
  // Read before enter_member() clears `first`; afterwards `[]` and `[1,]` could no longer be told
  // apart.
  const bool after_comma = !open_.back().first;
  auto more = enter_member(']', "EOF while parsing a list", "expected `,` or `]`");
  if (!more || !*more) return more;
  if (after_comma && pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(error("trailing comma"));
  return true;
}

// Expects pos_ on the opening quote. The text is cut into segments at each escape: raw bytes are
// appended a whole segment at a time and escapes are decoded between them. With a null `out` the
// same checks run and nothing is stored. On failure `out` may hold the part decoded so far.
std::expected<void, std::string> JsonPull::scan_string(std::string* out) {
  ++pos_;  // the opening quote
  std::size_t segment = pos_;
  std::uint64_t high_bits = 0;  // of the bytes skipped so far in this segment
  auto flush = [&]() -> bool {
    std::string_view raw = text_.substr(segment, pos_ - segment);
    // Pure ASCII is valid UTF-8 already, so the full check runs only if some byte in the segment
    // had its top bit set.
    if ((high_bits & 0x8080808080808080ull) && !is_valid_utf8(raw)) return false;
    if (out) out->append(raw);
    return true;
  };
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    // Plain runs are skipped sixteen or eight bytes at a time: long answers are mostly such text.
#if defined(__SSE2__)
    while (pos_ + 16 <= text_.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + pos_));
      // The larger of a byte and 0x1f equals 0x1f exactly when the byte is at most 0x1f. The
      // maximum is unsigned, so 0xc3 stays 0xc3 and is not a stop; a signed comparison would take
      // it for a small value.
      const __m128i controls = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
      const __m128i stops = _mm_or_si128(
          controls, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      // Bytes past a stop may be counted too: at worst the segment gets a check it did not need.
      if (_mm_movemask_epi8(v) != 0) high_bits = 0x80;
      // Bit i of the mask stands for byte i, so the count of trailing zeros is the distance to the
      // first stop: a mask of binary 101000 moves the cursor 3 bytes.
      if (const int mask = _mm_movemask_epi8(stops); mask != 0) {
        pos_ += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      pos_ += 16;
    }
#endif
    // Takes the tail too short for sixteen bytes, or everything without SSE2. When a word holds a
    // stop, the cursor stays at the word's start and the code below steps byte by byte, coming
    // back through both loops.
    while (pos_ + 8 <= text_.size()) {
      std::uint64_t word;
      std::memcpy(&word, text_.data() + pos_, 8);
      if (has_string_stop(word)) break;
      high_bits |= word;
      pos_ += 8;
    }
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char c = text_[pos_];
    if (c == '"') {
      if (!flush()) return std::unexpected(error("invalid unicode in string"));
      ++pos_;
      return {};
    }
    if (static_cast<unsigned char>(c) < 0x20) return std::unexpected(error("control character in string"));
    if (c != '\\') {
      high_bits |= static_cast<unsigned char>(c);
      ++pos_;
      continue;
    }
    // The raw bytes before the backslash must be stored before the decoded character to keep the
    // order. A UTF-8 sequence may not be split by an escape either, as each segment is checked
    // alone.
    if (!flush()) return std::unexpected(error("invalid unicode in string"));
    if (++pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    char e = text_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return std::unexpected(error("invalid escape"));
    }
    if (simple) {
      if (out) out->push_back(simple);
    } else {
      // Reads exactly four hex digits and advances only when all are good. The -1 also falls below
      // 0xdc00, so the range test on the low surrogate covers a malformed second escape.
      auto hex4 = [&]() -> long {
        if (pos_ + 4 > text_.size()) return -1;
        long v = 0;
        for (int k = 0; k < 4; ++k) {
          int h = hex_value(text_[pos_ + k]);
          if (h < 0) return -1;
          v = v * 16 + h;
        }
        pos_ += 4;
        return v;
      };
      long unit = hex4();
      if (unit < 0) return std::unexpected(error("invalid \\u escape"));
      char32_t cp = static_cast<char32_t>(unit);
      if (unit >= 0xdc00 && unit <= 0xdfff) return std::unexpected(error("lone surrogate in string"));
      if (unit >= 0xd800 && unit <= 0xdbff) {
        if (text_.substr(pos_, 2) != "\\u") return std::unexpected(error("lone surrogate in string"));
        pos_ += 2;
        long low = hex4();
        if (low < 0xdc00 || low > 0xdfff) return std::unexpected(error("lone surrogate in string"));
        cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xd800) << 10) + (static_cast<char32_t>(low) - 0xdc00);
      }
      if (out) append_utf8(*out, cp);
    }
    segment = pos_;
    high_bits = 0;
  }
}

std::expected<std::string, std::string> JsonPull::string() {
  std::string out;
  if (auto r = string(out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, std::string> JsonPull::string(std::string& out) {
  if (peek() != Kind::string) return std::unexpected(error("expected a string"));
  out.clear();
  return scan_string(&out);
}

// Expects pos_ on a `-` or a digit, as peek() ensures. It stops at the first byte that cannot
// continue the number, so in `12x` the `x` is left for the next call to refuse.
std::expected<JsonPull::Number, std::string> JsonPull::scan_number() {
  std::size_t start = pos_;
  Number n;
  if (text_[pos_] == '-') {
    n.negative = true;
    ++pos_;
  }
  auto digits = [&] {
    std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ - from;
  };
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return std::unexpected(error("invalid number"));
  if (text_[pos_] == '0') {
    ++pos_;
    // Without this test `01` would be read as the number 0 with a stray 1 behind it.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return std::unexpected(error("invalid number"));
  } else {
    digits();
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    n.integral = false;
    if (digits() == 0) return std::unexpected(error("invalid number"));
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    n.integral = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return std::unexpected(error("invalid number"));
  }
  // A view into the input, sign included, so it lives only as long as that text.
  n.text = text_.substr(start, pos_ - start);
  return n;
}

std::expected<JsonPull::Number, std::string> JsonPull::number() {
  if (peek() != Kind::number) return std::unexpected(error("expected a number"));
  return scan_number();
}

std::expected<void, std::string> JsonPull::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return std::unexpected(error("expected value"));
  pos_ += word.size();
  return {};
}

std::expected<bool, std::string> JsonPull::boolean() {
  if (peek() != Kind::boolean) return std::unexpected(error("expected a boolean"));
  bool value = text_[pos_] == 't';
  if (auto r = literal(value ? "true" : "false"); !r) return std::unexpected(r.error());
  return value;
}

std::expected<void, std::string> JsonPull::null() {
  if (peek() != Kind::null) return std::unexpected(error("expected null"));
  return literal("null");
}

std::expected<void, std::string> JsonPull::skip_scalar_or_open() {
  switch (peek()) {
    case Kind::object: return begin_object();
    case Kind::array: return begin_array();
    case Kind::string: return scan_string(nullptr);
    case Kind::number: {
      auto n = scan_number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    case Kind::boolean: {
      auto b = boolean();
      if (!b) return std::unexpected(b.error());
      return {};
    }
    case Kind::null: return null();
    case Kind::end: return std::unexpected(error("EOF while parsing a value"));
    case Kind::invalid: break;
  }
  return std::unexpected(error("expected value"));
}

std::expected<void, std::string> JsonPull::skip_value() {
  // Iterative, so a hostile nesting depth costs heap, never the stack.
  const std::size_t depth = open_.size();
  if (auto r = skip_scalar_or_open(); !r) return r;
  // A scalar leaves the stack at `depth` and the loop never starts. For `[1,[2]]` from depth 0 the
  // size goes 1, 2, 1, 0, and the loop ends as the outer bracket closes. Containers the caller
  // already had open lie below `depth` and are not touched.
  while (open_.size() > depth) {
    if (open_.back().object) {
      auto key = next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) continue;
    } else {
      auto more = next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) continue;
    }
    if (auto r = skip_scalar_or_open(); !r) return r;
  }
  return {};
}

std::expected<void, std::string> JsonPull::finish() {
  skip_space();
  if (pos_ != text_.size()) return std::unexpected(error("trailing characters"));
  return {};
}

std::string JsonPull::invalid_type(std::string_view expected) {
  std::string found;
  // peek() and the scans below move the cursor, so the starting place is kept and put back before
  // the message is returned.
  const std::size_t at = pos_;
  switch (peek()) {
    case Kind::object: found = "map"; break;
    case Kind::array: found = "sequence"; break;
    case Kind::null: found = "null"; break;
    case Kind::boolean: found = std::string("boolean `") + (text_[pos_] == 't' ? "true" : "false") + "`"; break;
    case Kind::string: {
      std::string s;
      std::size_t keep = pos_;
      if (scan_string(&s)) found = "string \"" + s + "\"";
      else found = "string";
      pos_ = keep;
      break;
    }
    case Kind::number: {
      std::size_t keep = pos_;
      auto n = scan_number();
      pos_ = keep;
      if (!n) found = "number";
      else if (!n->integral) found = "floating point `" + std::string(n->text) + "`";
      else found = "integer `" + std::string(n->text) + "`";
      break;
    }
    case Kind::end: return error("EOF while parsing a value");
    case Kind::invalid: return error("expected value");
  }
  pos_ = at;
  return "invalid type: " + found + ", expected " + std::string(expected);
}

std::expected<std::uint64_t, std::string> json_unsigned(const JsonPull::Number& number, std::uint64_t max,
                                                        std::string_view type_name) {
  // The fraction test comes first, so `-1.5` is reported as a floating point and `-1` as an
  // invalid value. `-0` counts as negative and is refused as well.
  const std::string shown(number.text);
  if (!number.integral) return std::unexpected("invalid type: floating point `" + shown + "`, expected " + std::string(type_name));
  if (number.negative) {
    return std::unexpected("invalid value: integer `" + shown + "`, expected " + std::string(type_name));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
  // A number too large for 64 bits sets `ec`; one that fits but passes the limit, such as 65536
  // with a `max` of 65535, is caught by the last test. Both get the same text.
  if (ec != std::errc() || end != number.text.data() + number.text.size() || value > max) {
    return std::unexpected("invalid value: integer `" + shown + "`, expected " + std::string(type_name));
  }
  return value;
}

}  // namespace core
