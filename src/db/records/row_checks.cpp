/*
 * Decides whether an experiment row's creation-local date, time and workspace-title identity are
 * acceptable. The rules read members through a lookup function rather than a JSON type, so one set
 * of rules serves both JSON kinds and a row still held by a database statement. The two JSON
 * overloads go through check_row, which wraps the row in such a lookup and calls the third
 * overload; that one lets other tables through and otherwise returns the first failure.
 */
#include "db/records/row_checks.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "db/records/allow_list.h"

namespace db::records {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// Hours then minutes with no colon: "2359" passes, "2400" fails on hour 24 and "1260" on minute
// 60. The digit loop comes first because two_digits does its arithmetic on whatever characters it
// finds.
bool is_valid_time(std::string_view s) {
  if (s.size() != 4) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return two_digits(s, 0) <= 23 && two_digits(s, 2) <= 59;
}

bool is_reserved_device_name(std::string_view s) {
  if (s == "con" || s == "prn" || s == "aux" || s == "nul") return true;
  return s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '1' && s[3] <= '9';
}

bool is_lower_case(std::string_view utf8) { return core::unicode_lower(utf8) == utf8; }

bool is_frozen_and_safe(std::string_view id) {
  if (!core::is_valid_utf8(id) || core::scalar_count(id) > 120) return false;
  if (id.ends_with('.') || has_unsafe_name_character(id)) return false;
  if (id.starts_with('-') || id.ends_with('-') || id.find("--") != std::string_view::npos) return false;
  // An underscore is allowed only as the first character, and only in front of a reserved device
  // name: "_con" and "_com1.notes" pass, "_draft" and "a_b" do not. The stem ends at the first
  // dot, or runs to the end when there is none.
  if (const auto underscore = id.find('_'); underscore != std::string_view::npos) {
    if (underscore != 0 || id.find('_', 1) != std::string_view::npos) return false;
    std::string_view stem = id.substr(1);
    stem = stem.substr(0, stem.find('.'));
    if (!is_reserved_device_name(stem)) return false;
  }
  return is_lower_case(id);
}

// The member `key` of `row` when it is a string, else null.
template <class Json>
const std::string* string_member(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : it->template get_ptr<const std::string*>();
}

// A missing or non-text member fails the same way as a malformed one.
bool text_passes(const RowTextLookup& text_of, const char* key, bool (*test)(std::string_view)) {
  const std::string* s = text_of(key);
  return s && test(*s);
}

std::expected<void, std::string> check_created_local_fields(std::string_view table, const RowTextLookup& text_of) {
  if (!text_passes(text_of, "created_local_date", core::is_iso_date))
    return std::unexpected(std::string(table) + " created local date must be a valid YYYY-MM-DD value");
  if (!text_passes(text_of, "created_local_time", is_valid_time))
    return std::unexpected(std::string(table) + " created local time must be a valid HHmm value");
  return {};
}

std::expected<void, std::string> check_workspace_title_identity(std::string_view table, const RowTextLookup& text_of) {
  const std::string* identity = text_of("workspace_title_identity");
  if (!identity || identity->empty())
    return std::unexpected(std::string(table) + " workspace-title identity is required");
  if (!is_frozen_and_safe(*identity))
    return std::unexpected(std::string(table) + " workspace-title identity must already be frozen and safe");
  return {};
}

template <class Json>
std::expected<void, std::string> check_row(std::string_view table, const Json& row) {
  return check_experiment_row(table, [&row](const char* key) { return string_member(row, key); });
}

}  // namespace

bool has_unsafe_name_character(std::string_view utf8) {
  auto decoded = core::decode_utf8(utf8);
  if (!decoded) return true;
  for (char32_t c : *decoded) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || core::is_white_space(c)) return true;
    // The bound must come before the cast to char, which keeps just the low byte: U+013A would
    // otherwise be taken for ":" (0x3A).
    if (c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

std::expected<void, std::string> check_experiment_row(std::string_view table, const RowTextLookup& text_of) {
  if (!is_experiment_table(table)) return {};
  if (auto r = check_created_local_fields(table, text_of); !r) return r;
  return check_workspace_title_identity(table, text_of);
}

std::expected<void, std::string> check_experiment_row(std::string_view table, const nlohmann::json& row) {
  return check_row(table, row);
}

std::expected<void, std::string> check_experiment_row(std::string_view table, const nlohmann::ordered_json& row) {
  return check_row(table, row);
}

}  // namespace db::records
