/*
 * Answers questions about parsed JSON by testing presence and type before reading a value, so a
 * missing or mistyped value is an ordinary case. Most checks build on member and member_text,
 * which return a pointer or view into the caller's JSON; that JSON must outlive the result
 * unchanged. The fingerprint functions share one prefix and layout for writing and recognising.
 */
#include "db/ai/standard_result_terms.h"

#include <algorithm>

#include "core/fnv.h"
#include "core/json.h"
#include "core/text.h"

namespace db::ai {

// A key holding JSON null counts as present: {"a":null} gives a pointer to the null value, so
// has_member says true.
const nlohmann::json* member(const nlohmann::json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string_view> member_text(const nlohmann::json& o, std::string_view key) {
  const nlohmann::json* v = member(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

bool member_is(const nlohmann::json& o, std::string_view key, std::string_view text) {
  auto t = member_text(o, key);
  return t && *t == text;
}

bool has_member(const nlohmann::json& o, std::string_view key) { return member(o, key) != nullptr; }

bool is_non_blank(std::string_view text) { return !core::trim_white_space_view(text).empty(); }

// The limit applies to the untrimmed bytes: with a limit of 200, 199 letters and two spaces fail.
bool is_bounded_text(const nlohmann::json* value, std::size_t limit) {
  if (!value || !value->is_string()) return false;
  const auto& t = value->get_ref<const std::string&>();
  return t.size() <= limit && is_non_blank(t);
}

bool is_bounded_text_entry(const nlohmann::json& o, std::string_view key, std::size_t limit) {
  return is_bounded_text(member(o, key), limit);
}

bool is_distinct_text(std::string_view t, std::string_view u) { return is_non_blank(t) && t != u; }

// A member of another type counts as absent here, so {"k":5} matches only when nothing is
// expected.
bool optional_text_match(const nlohmann::json& o, std::string_view key, std::optional<std::string_view> expected) {
  auto t = member_text(o, key);
  if (!t) return !expected;
  return expected && *expected == *t;
}

// Unlike texts_agree, this looks at presence alone: null against a missing key is a mismatch here,
// while texts_agree accepts it.
bool both_absent_or_equal(const nlohmann::json& a, std::string_view a_key, const nlohmann::json& b,
                          std::string_view b_key) {
  const nlohmann::json* x = member(a, a_key);
  const nlohmann::json* y = member(b, b_key);
  if (!x || !y) return !x && !y;
  return json_values_equal(*x, *y);
}

bool texts_agree(const nlohmann::json& a, std::string_view a_key, const nlohmann::json& b, std::string_view b_key) {
  auto x = member_text(a, a_key);
  auto y = member_text(b, b_key);
  return x ? y && *x == *y : !y;
}

bool member_is_bool(const nlohmann::json& o, std::string_view key, bool value) {
  const nlohmann::json* v = member(o, key);
  return v && v->is_boolean() && v->get<bool>() == value;
}

bool is_positive_integer(const nlohmann::json* value) {
  // The sign test must come first: -1 read as unsigned would wrap to a huge value and pass.
  return is_non_negative_integer(value) && value->get<std::uint64_t>() >= 1;
}

bool is_non_negative_integer(const nlohmann::json* value) {
  if (!value || !value->is_number_integer()) return false;
  // Unsigned storage is accepted before the signed read, because a value above the int64 maximum
  // would turn negative there.
  return value->is_number_unsigned() || value->get<std::int64_t>() >= 0;
}

bool is_object_of_size(const nlohmann::json* value, std::size_t keys) {
  return value && value->is_object() && value->size() == keys;
}

AiResult<std::string_view> require_standard_result_text(const nlohmann::json& o, std::string_view key) {
  auto t = member_text(o, key);
  if (t && is_non_blank(*t)) return *t;
  return std::unexpected(
      ai_durable_error("AI_STANDARD_RESULT_INVALID", "Standard Result " + std::string(key) + " is required"));
}

bool is_supported_manuscript_owner_channel(std::string_view owner, std::optional<std::string_view> channel) {
  if (!channel) return false;
  // Literature is settled here, so "primary" is refused for it; the owners listed below take
  // nothing else.
  if (owner == "literature") return *channel == "dedicated_notes" || *channel == "literature_outline";
  static constexpr std::string_view primary_owners[] = {"review",       "finding",       "outputGap",
                                                        "experiment",   "resultItem",    "experimentRun",
                                                        "researchOutput", "outputCandidate"};
  return *channel == "primary" && std::ranges::find(primary_owners, owner) != std::end(primary_owners);
}

namespace {
// Eight bytes long; the length 16 and both substr(8) calls below depend on that.
constexpr std::string_view short_fingerprint_prefix = "vx13-a6-";
}

bool is_short_fingerprint(std::string_view text) {
  if (text.size() != 16 || !text.starts_with(short_fingerprint_prefix)) return false;
  return std::ranges::all_of(text.substr(8), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string compute_short_fingerprint(const nlohmann::json& value) {
  // nlohmann's compact dump already sorts keys by bytes (which is code point order) and escapes
  // exactly '"', '\' and U+0000-U+001F, the form the interface writes.
  std::u32string points = core::decode_utf8_lossy(core::dump_json(value));
  // Hashing UTF-8 bytes instead would generally change the result for non-ASCII text and break
  // agreement with the interface.
  std::uint32_t h = core::fnv1a32_code_points(points);
  return std::string(short_fingerprint_prefix) + core::hex16(h).substr(8);
}

}  // namespace db::ai
