// Restricted canonical JSON: the one byte form that hashed identities are computed over, the same
// in the backend and the interface. No white space; object members sorted by the UTF-16 code
// units of their names; integers only, written exactly (a floating value fails the write, even
// 1.0; canonical_json below writes them); strings are escaped by core::append_json_string ('"', '\' and U+0000-U+001F only) and keep
// every other character as its UTF-8 bytes. Some stored texts order members by the bytes of their
// UTF-8 names instead; the writer takes the order as an option.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {

enum class CanonicalJsonError { floating_number, invalid_text, unsupported_value };
// How the members of every object are ordered.
enum class CanonicalKeyOrder { utf16_code_units, utf8_bytes };

// A short English description of the error, for texts that carry the writer's message.
std::string_view canonical_json_error_text(CanonicalJsonError error);

// Appends the canonical form of `value` to `out`. On failure `out` holds a partial write that the
// caller discards. Texts (names and values) must be valid UTF-8.
std::expected<void, CanonicalJsonError> write_restricted_canonical_json(
    const nlohmann::json& value, std::string& out, CanonicalKeyOrder order = CanonicalKeyOrder::utf16_code_units);
// The canonical form as a new text.
std::expected<std::string, CanonicalJsonError> restricted_canonical_json(
    const nlohmann::json& value, CanonicalKeyOrder order = CanonicalKeyOrder::utf16_code_units);

// The same writer with every number allowed, for stored texts that are hashed and written back
// whatever numbers they hold: members in byte order of their UTF-8 names, integers exactly, other
// numbers in their shortest round-trip decimal form (2.0 -> 2, 1e3 -> 1000, 0.1 -> 0.1,
// 1e21 -> 1e+21, -0.0 -> 0), so a written text writes to the same bytes when read again. Fails
// only on a text that is not valid UTF-8.
std::expected<std::string, CanonicalJsonError> canonical_json(const nlohmann::json& value);

}  // namespace core
