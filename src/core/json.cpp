#include "core/json.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// The first byte at or after `i` that a JSON string must escape (a control character, quote or
// backslash), or the text's size. Many bytes are looked at a time: replies carry whole manuscripts
// and thousands of rows.
std::size_t next_escape(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  const __m128i below_space = _mm_set1_epi8(0x1f), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
    const int found = _mm_movemask_epi8(
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (found != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const std::uint64_t special = ((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
    if (special & highs) break;
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return i;
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  // Room for the text at least, so a manuscript with many escapes is not moved as the reply grows.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, i + 1)) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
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
