// The small vocabulary of checks over parsed JSON that standard-result targets and effect
// receipts share. Every check only reads its arguments and answers yes or no; none fails.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/ai/foundation.h"

namespace db::ai {

// The member under `key`, or nullptr when `o` is not an object or lacks the key.
const nlohmann::json* member(const nlohmann::json& o, std::string_view key);
// The member's text, or nullopt when it is absent or not a string.
std::optional<std::string_view> member_text(const nlohmann::json& o, std::string_view key);
bool member_is(const nlohmann::json& o, std::string_view key, std::string_view text);
bool has_member(const nlohmann::json& o, std::string_view key);

// A text that is not empty after a White_Space trim.
bool is_non_blank(std::string_view text);
// A non-blank JSON string of at most `limit` UTF-8 bytes.
bool is_bounded_text(const nlohmann::json* value, std::size_t limit);
bool is_bounded_text_entry(const nlohmann::json& o, std::string_view key, std::size_t limit);
// T is non-blank and differs from U in some byte.
bool is_distinct_text(std::string_view t, std::string_view u);
// When the member is a text, `expected` is given and equal to it; otherwise `expected` is absent.
bool optional_text_match(const nlohmann::json& o, std::string_view key, std::optional<std::string_view> expected);
// Neither object has the key, or both do with JSON-equal values.
bool both_absent_or_equal(const nlohmann::json& a, std::string_view a_key, const nlohmann::json& b,
                          std::string_view b_key);
// Both members are texts and equal, or neither is a text.
bool texts_agree(const nlohmann::json& a, std::string_view a_key, const nlohmann::json& b, std::string_view b_key);
// The member is the JSON boolean `value`.
bool member_is_bool(const nlohmann::json& o, std::string_view key, bool value);
// An integer of one or more.
bool is_positive_integer(const nlohmann::json* value);
// An integer of zero or more (never a number written with a fraction).
bool is_non_negative_integer(const nlohmann::json* value);
bool is_object_of_size(const nlohmann::json* value, std::size_t keys);

// The non-blank text under `key` of an object, untrimmed; else AI_STANDARD_RESULT_INVALID
// "Standard Result {key} is required".
AiResult<std::string_view> require_standard_result_text(const nlohmann::json& o, std::string_view key);

// Owners that can hold a manuscript, with the channels each admits; a missing channel never is.
bool is_supported_manuscript_owner_channel(std::string_view owner_type, std::optional<std::string_view> channel);

// "vx13-a6-" and eight hexadecimal digits in either case, sixteen bytes in all.
bool is_short_fingerprint(std::string_view text);
// "vx13-a6-" and the FNV-1a over the code points of the compact JSON text (object keys in byte
// order), as eight lower-case digits. The interface computes the same text.
std::string compute_short_fingerprint(const nlohmann::json& value);

}  // namespace db::ai
