#include "core/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace core {
namespace {

// UTF-8 byte order equals code point order; UTF-16 order differs only where a character beyond
// U+FFFF (a surrogate pair, 0xD800..) meets one of U+E000..U+FFFF. Both have lead bytes >= 0xEE.
bool may_differ_from_byte_order(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xEE; });
}

// The first UTF-16 code unit of a code point, which decides the order between different points.
char16_t first_utf16_unit(char32_t cp) {
  return cp >= 0x10000 ? static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)) : static_cast<char16_t>(cp);
}

bool utf16_less(const std::u32string& a, const std::u32string& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    char16_t ua = first_utf16_unit(a[i]);
    char16_t ub = first_utf16_unit(b[i]);
    // Two points with the same first unit are both supplementary: their order is code point order.
    if (ua == ub) return a[i] < b[i];
    return ua < ub;
  }
  return a.size() < b.size();
}

// The two forms: the member order, and whether numbers with a fraction or exponent are written.
struct Form {
  CanonicalKeyOrder key_order;
  bool floats;
};

std::expected<void, CanonicalJsonError> write_value(const nlohmann::json& value, std::string& out, Form form);

std::expected<void, CanonicalJsonError> write_object(const nlohmann::json& value, std::string& out, Form form) {
  // The members are held in a std::map, which iterates in byte order of the names.
  const auto& members = value.get_ref<const nlohmann::json::object_t&>();
  bool byte_order = true;
  for (const auto& [name, member] : members) {
    if (!is_valid_utf8(name)) return std::unexpected(CanonicalJsonError::invalid_text);
    if (form.key_order == CanonicalKeyOrder::utf16_code_units && may_differ_from_byte_order(name)) byte_order = false;
  }
  std::vector<const nlohmann::json::object_t::value_type*> order;
  order.reserve(members.size());
  for (const auto& member : members) order.push_back(&member);
  if (!byte_order) {
    std::vector<std::pair<std::u32string, const nlohmann::json::object_t::value_type*>> keyed;
    for (const auto* m : order) keyed.emplace_back(*decode_utf8(m->first), m);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return utf16_less(a.first, b.first); });
    for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  }
  out += '{';
  bool first = true;
  for (const auto* m : order) {
    if (!first) out += ',';
    first = false;
    append_json_string(m->first, out);
    out += ':';
    if (auto written = write_value(m->second, out, form); !written) return written;
  }
  out += '}';
  return {};
}

// An integer exactly; a double in the shortest text that reads back as the same double.
template <typename Number>
void append_number(Number n, std::string& out) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, end);
}

std::expected<void, CanonicalJsonError> write_value(const nlohmann::json& value, std::string& out, Form form) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return {};
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Type::number_integer:
      append_number(value.get<std::int64_t>(), out);
      return {};
    case Type::number_unsigned:
      append_number(value.get<std::uint64_t>(), out);
      return {};
    case Type::number_float:
      if (!form.floats) return std::unexpected(CanonicalJsonError::floating_number);
      // -0.0 as "0": "-0" would read back as the integer 0 and write differently the next time.
      append_number(value.get<double>() == 0.0 ? 0.0 : value.get<double>(), out);
      return {};
    case Type::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!is_valid_utf8(text)) return std::unexpected(CanonicalJsonError::invalid_text);
      append_json_string(text, out);
      return {};
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (auto written = write_value(element, out, form); !written) return written;
      }
      out += ']';
      return {};
    }
    case Type::object:
      return write_object(value, out, form);
    default:
      return std::unexpected(CanonicalJsonError::unsupported_value);
  }
}

std::expected<std::string, CanonicalJsonError> text_of(const nlohmann::json& value, Form form) {
  std::string out;
  out.reserve(256);
  if (auto written = write_value(value, out, form); !written) return std::unexpected(written.error());
  return out;
}

}  // namespace

std::string_view canonical_json_error_text(CanonicalJsonError error) {
  switch (error) {
    case CanonicalJsonError::floating_number: return "a number with a fraction or exponent has no canonical form";
    case CanonicalJsonError::invalid_text: return "a text is not valid UTF-8";
    case CanonicalJsonError::unsupported_value: return "a value of this kind has no canonical form";
  }
  return "unknown canonical JSON error";
}

std::expected<void, CanonicalJsonError> write_restricted_canonical_json(const nlohmann::json& value, std::string& out,
                                                                        CanonicalKeyOrder order) {
  return write_value(value, out, {order, false});
}

std::expected<std::string, CanonicalJsonError> restricted_canonical_json(const nlohmann::json& value,
                                                                         CanonicalKeyOrder order) {
  return text_of(value, {order, false});
}

std::expected<std::string, CanonicalJsonError> canonical_json(const nlohmann::json& value) {
  return text_of(value, {CanonicalKeyOrder::utf8_bytes, true});
}

}  // namespace core
