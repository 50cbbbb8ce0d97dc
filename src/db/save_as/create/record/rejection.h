// The structured rejection of the save-as commands that write an operation row: what went
// wrong, whether a retry can help, and that the caller must read the row again.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace db::save_as {

struct SaveAsAuthorityRejection {
  std::string category;  // "storage", "conflict" or "validation"
  std::string code;
  std::string reason;
  std::string field_class;  // "identity", "state", "fence", "token", "input" or "storage"
  std::optional<std::string> expected_state;
  std::optional<std::string> actual_state;
  bool retryable = false;
  bool must_reread = true;
  std::string terminal_impact = "operation_retained";

  bool operator==(const SaveAsAuthorityRejection&) const = default;
};

// mustReread true, terminalImpact "operation_retained".
SaveAsAuthorityRejection build_save_as_rejection(std::string_view category, std::string_view code,
                                                 std::string_view reason, std::string_view field_class,
                                                 std::optional<std::string> expected_state,
                                                 std::optional<std::string> actual_state, bool retryable);
// Storage: "SAVE_AS_J0_RESPONSE_LOSS", retryable; the database's own error is never passed on.
SaveAsAuthorityRejection build_save_as_response_loss_rejection(std::string_view reason);
// "SAVE_AS_J0_INPUT_INVALID" (validation, mustReread false) for an operation id outside
// [A-Za-z0-9:_-]+.
SaveAsAuthorityRejection operation_id_rejection();
SaveAsAuthorityRejection operation_not_found_rejection();

// Non-empty, each byte an ASCII letter or digit, ':', '_' or '-'.
bool is_canonical_operation_id(std::string_view id);

// The nine members in declaration order, absent states as null.
nlohmann::ordered_json serialize_save_as_rejection(const SaveAsAuthorityRejection& rejection);
// As the page receives it: the same members in ascending key order.
nlohmann::ordered_json save_as_rejection_reply(const SaveAsAuthorityRejection& rejection);

}  // namespace db::save_as
