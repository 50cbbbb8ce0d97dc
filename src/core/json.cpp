#include "core/json.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace core {
namespace {

// simdjson reads a document many times faster than nlohmann's reader; its values are turned into
// nlohmann values, which every command uses. Whatever simdjson refuses or might read differently
// (big numbers, "-0", depth) goes to nlohmann's reader, so acceptance, values and error texts stay
// exactly nlohmann's.
struct Unsure {};

nlohmann::json convert(simdjson::dom::element e, bool& repeated) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::OBJECT: {
      nlohmann::json out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      // A repeated key keeps its last value, as nlohmann's reader does.
      for (auto field : simdjson::dom::object(e)) {
        auto [it, added] = members.try_emplace(std::string(field.key));
        if (!added) repeated = true;
        it->second = convert(field.value, repeated);
      }
      return out;
    }
    case element_type::ARRAY: {
      nlohmann::json out = nlohmann::json::array();
      auto& items = out.get_ref<nlohmann::json::array_t&>();
      for (auto item : simdjson::dom::array(e)) items.push_back(convert(item, repeated));
      return out;
    }
    case element_type::STRING: {
      std::string_view text(e);
      // simdjson has let lone surrogate escapes through in some versions.
      if (!is_valid_utf8(text)) throw Unsure{};
      return std::string(text);
    }
    case element_type::INT64: {
      std::int64_t v(e);
      if (v >= 0) return static_cast<std::uint64_t>(v);
      return v;
    }
    case element_type::UINT64: return std::uint64_t(e);
    case element_type::DOUBLE: {
      double v(e);
      // "-0" is an integer to nlohmann and -0.0 to simdjson; only the text tells them apart.
      if (v == 0 && std::signbit(v)) throw Unsure{};
      return v;
    }
    case element_type::BOOL: return bool(e);
    case element_type::NULL_VALUE: return nullptr;
  }
  throw Unsure{};
}

// The path to the first repeated key in document order; false when none repeats.
bool find_repeated(simdjson::dom::element e, std::vector<std::string>& path) {
  using simdjson::dom::element_type;
  if (e.type() == element_type::ARRAY) {
    for (auto item : simdjson::dom::array(e))
      if (find_repeated(item, path)) return true;
    return false;
  }
  if (e.type() != element_type::OBJECT) return false;
  std::vector<std::string_view> seen;
  for (auto field : simdjson::dom::object(e)) {
    for (auto key : seen) {
      if (key == field.key) {
        path.emplace_back(field.key);
        return true;
      }
    }
    seen.push_back(field.key);
  }
  for (auto field : simdjson::dom::object(e)) {
    path.emplace_back(field.key);
    if (find_repeated(field.value, path)) return true;
    path.pop_back();
  }
  return false;
}

static_assert(json_read_padding >= simdjson::SIMDJSON_PADDING);

std::optional<nlohmann::json> parse_fast(std::string_view text, std::vector<std::string>* repeated, std::size_t spare) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  const bool copy = spare < json_read_padding;
  if (parser.parse(text.data(), text.size(), copy).get(root) != simdjson::SUCCESS) return std::nullopt;
  try {
    bool any = false;
    auto out = convert(root, any);
    if (any && repeated) find_repeated(root, *repeated);
    return out;
  } catch (const Unsure&) {
    return std::nullopt;
  }
}

// nlohmann's reader, noting the first repeated key through its parse events.
nlohmann::json parse_slow(std::string_view text, std::vector<std::string>* repeated) {
  if (!repeated) return nlohmann::json::parse(text);
  struct Frame {
    bool object;
    std::vector<std::string> keys;
  };
  std::vector<Frame> frames;
  bool found = false;
  auto note = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start || event == E::array_start) frames.push_back({event == E::object_start, {}});
    if (event == E::object_end || event == E::array_end) frames.pop_back();
    if (event == E::key && !found && !frames.empty()) {
      const std::string key = parsed.get<std::string>();
      auto& keys = frames.back().keys;
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        found = true;
        for (const auto& f : frames)
          if (f.object && &f != &frames.back()) repeated->push_back(f.keys.back());
        repeated->push_back(key);
      }
      keys.push_back(key);
    }
    return true;
  };
  return nlohmann::json::parse(text, note);
}

// The binary subtype that marks a raw_json value ("J").
constexpr std::uint64_t raw_json_subtype = 0x4a;

template <class Json>
void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::binary: {
      const auto& bytes = value.get_binary();
      if (bytes.has_subtype() && bytes.subtype() == raw_json_subtype) {
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
      }
      out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_text(key, out);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string: append_json_text(value.template get_ref<const std::string&>(), out); return;
    default: out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); return;
  }
}

}  // namespace

// nlohmann's escaping with ensure_ascii off, which is the shared escaper's.
void append_json_text(std::string_view text, std::string& out) {
  if (!is_valid_utf8(text)) {
    // Replacement of invalid sequences is left to nlohmann, so its U+FFFD placement is kept.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  append_json_string(text, out);
}

namespace {

// The letter after the backslash for a byte a JSON string must escape ('u' for the \u00xx form),
// or 0 for a byte written as it is.
constexpr std::array<char, 256> escape_letters = [] {
  std::array<char, 256> letters{};
  for (int c = 0; c < 0x20; ++c) letters[c] = 'u';
  constexpr std::pair<unsigned char, char> short_forms[] = {
      {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
  for (const auto& [c, letter] : short_forms) letters[c] = letter;
  return letters;
}();

// Writes the escape of `c` at `out` (two or six bytes) and returns its end.
char* put_escape(char* out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  out[0] = '\\';
  out[1] = escape_letters[c];
  if (out[1] != 'u') return out + 2;
  out[2] = '0';
  out[3] = '0';
  out[4] = hex[c >> 4];
  out[5] = hex[c & 15];
  return out + 6;
}

#if defined(__SSE2__)
// 0xff in each byte of `v` that must be escaped (a control character, quote or backslash).
__m128i escape_bytes(__m128i v) {
  const __m128i below_space = _mm_set1_epi8(0x1f);
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
  return _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
}

__m128i load(const char* in) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)); }
void store(char* out, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v); }
std::uint64_t bits(__m128i v) { return static_cast<std::uint64_t>(_mm_movemask_epi8(v)); }

// Writes in[0, size) escaped at `out` and returns the end of what it wrote: at most 6 * size
// bytes, though up to 16 more past them may be overwritten. Sixteen bytes must be readable at
// every in + i with i < size.
// Each step stores a whole block as it is, then moves on to the first byte that needs an escape:
// a line break costs its escape and one more step, not a copy call per run of plain bytes.
char* escape_span(const char* in, std::size_t size, char* out) {
  std::size_t i = 0;
  while (i + 64 <= size) {
    const __m128i a = load(in + i), b = load(in + i + 16), c = load(in + i + 32), d = load(in + i + 48);
    store(out, a), store(out + 16, b), store(out + 32, c), store(out + 48, d);
    const __m128i ea = escape_bytes(a), eb = escape_bytes(b), ec = escape_bytes(c), ed = escape_bytes(d);
    if (bits(_mm_or_si128(_mm_or_si128(ea, eb), _mm_or_si128(ec, ed))) == 0) {
      i += 64, out += 64;
      continue;
    }
    const std::uint64_t mask = bits(ea) | bits(eb) << 16 | bits(ec) << 32 | bits(ed) << 48;
    const auto k = static_cast<std::size_t>(__builtin_ctzll(mask));
    out = put_escape(out + k, static_cast<unsigned char>(in[i + k]));
    i += k + 1;
  }
  while (i < size) {
    const __m128i v = load(in + i);
    store(out, v);
    std::uint64_t mask = bits(escape_bytes(v));
    const std::size_t left = size - i;
    if (left < 16) mask &= (std::uint64_t{1} << left) - 1;
    if (mask == 0) {
      const std::size_t step = std::min<std::size_t>(left, 16);
      i += step, out += step;
      continue;
    }
    const auto k = static_cast<std::size_t>(__builtin_ctzll(mask));
    out = put_escape(out + k, static_cast<unsigned char>(in[i + k]));
    i += k + 1;
  }
  return out;
}
#else
char* escape_span(const char* in, std::size_t size, char* out) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (escape_letters[c]) out = put_escape(out, c);
    else *out++ = static_cast<char>(c);
  }
  return out;
}
#endif

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  // The text is written straight into the string's storage, a piece at a time, each piece given
  // room for its worst case (every byte six) first.
  constexpr std::size_t piece = 4096;
  const std::size_t size = text.size();
  // Room for the whole text and an escape in sixteen bytes up front, so a manuscript of many
  // lines is not moved as the reply grows.
  out.reserve(out.size() + size + size / 16 + 6 * std::min(size, piece) + 18);
  out.push_back('"');
  // Blocks are read straight from the text while sixteen bytes remain; the last few bytes are
  // read from a copy with room behind it.
  const std::size_t direct = size < 16 ? 0 : size - 15;
  for (std::size_t i = 0; i < size;) {
    const std::size_t n = std::min(piece, size - i);
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + 6 * n + 16, [&](char* data, std::size_t) {
      char* end = data + old;
      const std::size_t split = std::clamp(direct, i, i + n);
      end = escape_span(text.data() + i, split - i, end);
      if (split < i + n) {
        char tail[32] = {};
        std::memcpy(tail, text.data() + split, i + n - split);
        end = escape_span(tail, i + n - split, end);
      }
      return static_cast<std::size_t>(end - data);
    });
    i += n;
  }
  out.push_back('"');
}

namespace {

std::expected<nlohmann::json, std::string> parse(std::string_view text, std::vector<std::string>* repeated,
                                                 std::size_t spare = 0) {
  if (auto fast = parse_fast(text, repeated, spare)) return std::move(*fast);
  if (repeated) repeated->clear();
  try {
    return parse_slow(text, repeated);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) { return parse(text, nullptr); }

std::expected<nlohmann::json, std::string> parse_json(std::string_view text, std::vector<std::string>& repeated) {
  repeated.clear();
  return parse(text, &repeated);
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text, std::vector<std::string>& repeated,
                                                      std::size_t spare) {
  repeated.clear();
  return parse(text, &repeated, spare);
}

nlohmann::ordered_json raw_json(std::string_view text) {
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), raw_json_subtype);
}

std::optional<std::string_view> raw_json_text(const nlohmann::ordered_json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != raw_json_subtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string dump_json(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string dump_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

void append_json(const nlohmann::ordered_json& value, std::string& out) { append_value(out, value); }

std::string_view json_type_word(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "value";
  }
}

std::string json_value_description(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return std::string(json_type_word(value));
  }
}

}  // namespace core
