/*
 * Builds the structured rejections that the save-as commands return, checks the spelling of an
 * operation id, and turns a rejection into JSON. The fixed rejections go through
 * build_save_as_rejection, so they share its defaults. Both JSON forms walk the same field list:
 * one keeps its order, the other sorts it by key. A member added to the struct shows up in neither
 * until it is listed there.
 */
#include "db/save_as/create/record/rejection.h"

#include <map>

#include "core/field_list.h"

namespace db::save_as {
namespace {

// The nine members in declaration order.
constexpr auto rejection_fields = [](auto& r, auto&& v) {
  v("category", r.category);
  v("code", r.code);
  v("reason", r.reason);
  v("fieldClass", r.field_class);
  v("expectedState", r.expected_state);
  v("actualState", r.actual_state);
  v("retryable", r.retryable);
  v("mustReread", r.must_reread);
  v("terminalImpact", r.terminal_impact);
};

}  // namespace

SaveAsAuthorityRejection build_save_as_rejection(std::string_view category, std::string_view code,
                                                 std::string_view reason, std::string_view field_class,
                                                 std::optional<std::string> expected_state,
                                                 std::optional<std::string> actual_state, bool retryable) {
  // must_reread and terminal_impact are not parameters, so the struct's defaults stand unless a
  // caller changes them afterwards.
  SaveAsAuthorityRejection r;
  r.category = category;
  r.code = code;
  r.reason = reason;
  r.field_class = field_class;
  r.expected_state = std::move(expected_state);
  r.actual_state = std::move(actual_state);
  r.retryable = retryable;
  return r;
}

SaveAsAuthorityRejection build_save_as_response_loss_rejection(std::string_view reason) {
  return build_save_as_rejection("storage", "SAVE_AS_J0_RESPONSE_LOSS", reason, "storage", std::nullopt,
                                 std::nullopt, true);
}

SaveAsAuthorityRejection operation_id_rejection() {
  auto r = build_save_as_rejection("validation", "SAVE_AS_J0_INPUT_INVALID",
                                   "operationId must use the canonical ASCII [A-Za-z0-9:_-]+ domain", "input",
                                   std::nullopt, std::nullopt, false);
  // A misspelt id fails whatever the table holds, so reading a row again could not change the
  // answer.
  r.must_reread = false;
  return r;
}

SaveAsAuthorityRejection operation_not_found_rejection() {
  return build_save_as_rejection("conflict", "SAVE_AS_OPERATION_NOT_FOUND", "durable operation does not exist",
                                 "state", std::nullopt, std::nullopt, false);
}

bool is_canonical_operation_id(std::string_view id) {
  // The loop below would accept an empty id, since it finds no bad byte.
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

nlohmann::ordered_json serialize_save_as_rejection(const SaveAsAuthorityRejection& r) {
  return core::fields_json(r, rejection_fields);
}

nlohmann::ordered_json save_as_rejection_reply(const SaveAsAuthorityRejection& r) {
  std::map<std::string, nlohmann::ordered_json> sorted;
  // ordered_json keeps insertion order, so the sorting comes from the map: actualState, category
  // and code go out first, while the field list starts with category, code and reason.
  rejection_fields(r, [&](std::string_view key, const auto& value) { sorted.emplace(key, core::field_json(value)); });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [key, value] : sorted) out.emplace(key, std::move(value));
  return out;
}

}  // namespace db::save_as
