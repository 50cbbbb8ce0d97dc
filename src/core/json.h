// JSON helpers shared by every subsystem: parsing input without exceptions and compact output.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {
// Parses one JSON text; the error is the reader's message. Never throws.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);
// As above; a key repeated within one object (the value keeps its last member) is reported in
// `repeated`: the keys of the objects that enclose it, outermost first, then the repeated key.
// Empty when no key repeats.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text, std::vector<std::string>& repeated);
// Readable bytes past a text's end (a std::string's spare capacity) that let the reader take the
// text where it lies; with fewer it first copies the text into a padded buffer of its own.
inline constexpr std::size_t json_read_padding = 64;
// parse_json(text, repeated) for a text followed by `spare` readable bytes that belong to the
// caller: a 1 MiB request line is read in place instead of copied.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text, std::vector<std::string>& repeated,
                                                      std::size_t spare);
// Compact form, byte for byte what nlohmann's dump gives; invalid UTF-8 in strings is replaced
// with U+FFFD instead of throwing.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);
// The same compact form appended to `out`, for a value written inside a larger text.
void append_json(const nlohmann::ordered_json& value, std::string& out);
// A value whose compact JSON text is already written: dump_json copies `text` as it stands. For
// replies written straight into one buffer (thousands of rows) instead of a value per cell; the
// text must be one valid JSON value in the compact form dump_json would give.
nlohmann::ordered_json raw_json(std::string_view text);
// The text of a raw_json value; nullptr for every other value.
std::optional<std::string_view> raw_json_text(const nlohmann::ordered_json& value);
// Appends one quoted text with the minimal escaping both writers use: '"' and '\\' escaped, the
// short forms \b \t \n \f \r, lower-case \u00xx for the other control characters, every other
// byte as it is. The text is not checked for valid UTF-8.
void append_json_string(std::string_view text, std::string& out);
// One text as a string value of dump_json's output: append_json_string when it is valid UTF-8,
// otherwise each invalid sequence replaced with U+FFFD where nlohmann puts it.
void append_json_text(std::string_view text, std::string& out);
// The JSON type as a word for messages: "null", "boolean", "number", "string", "array", "object".
std::string_view json_type_word(const nlohmann::json& value);
// A found value in the usual serde wording: null, boolean `true`, integer `5`, floating point
// `1.5`, string "x", sequence, map.
std::string json_value_description(const nlohmann::json& value);
// A std::optional's value (moved out of an rvalue), or null when it holds none; `Json` is
// nlohmann::json or nlohmann::ordered_json.
template <class Json = nlohmann::json, class Optional>
Json json_or_null(Optional&& value) {
  return value ? Json(*std::forward<Optional>(value)) : Json(nullptr);
}
template <class Optional, class Json = nlohmann::ordered_json>
Json ordered_json_or_null(Optional&& value) {
  return json_or_null<Json>(std::forward<Optional>(value));
}
}  // namespace core
