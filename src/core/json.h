// JSON helpers shared by every subsystem: parsing input without exceptions and compact output.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {
// Parses one JSON text; the error is the reader's message. Never throws.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);
// As above; a key repeated within one object (the value keeps its last member) is reported in
// `repeated`: the keys of the objects that enclose it, outermost first, then the repeated key.
// Empty when no key repeats.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text, std::vector<std::string>& repeated);
// Compact form, byte for byte what nlohmann's dump gives; invalid UTF-8 in strings is replaced
// with U+FFFD instead of throwing.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);
// The JSON type as a word for messages: "null", "boolean", "number", "string", "array", "object".
std::string_view json_type_word(const nlohmann::json& value);
// A found value in the usual serde wording: null, boolean `true`, integer `5`, floating point
// `1.5`, string "x", sequence, map.
std::string json_value_description(const nlohmann::json& value);
}  // namespace core
