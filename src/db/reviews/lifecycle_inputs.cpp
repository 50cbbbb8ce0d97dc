/*
 * Decodes the JSON argument of each lifecycle writer into its typed input. Each decoder hands
 * decode_input the target type, that type's name and its field table, so a new input field needs a
 * change in both the struct and its table. Rules between fields are left to the writers; the
 * failure outcome, for instance, is checked in record_review_lifecycle_action_failure.
 */
#include "db/reviews/lifecycle_inputs.h"

#include <nlohmann/json.hpp>

#include "db/reviews/record_fields.h"

namespace db::reviews {

std::expected<PrepareActionInput, std::string> decode_prepare_input(const nlohmann::json& value) {
  return decode_input<PrepareActionInput>(value, "PrepareActionInput", prepare_action_input_fields);
}

std::expected<RecordPlanningCommitInput, std::string> decode_planning_commit_input(const nlohmann::json& value) {
  return decode_input<RecordPlanningCommitInput>(value, "RecordPlanningCommitInput", planning_commit_input_fields);
}

std::expected<OperationLogEffectInput, std::string> decode_operation_log_input(const nlohmann::json& value) {
  return decode_input<OperationLogEffectInput>(value, "OperationLogEffectInput", operation_log_input_fields);
}

std::expected<RecycleCreateEffectInput, std::string> decode_recycle_create_input(const nlohmann::json& value) {
  return decode_input<RecycleCreateEffectInput>(value, "RecycleCreateEffectInput", recycle_create_input_fields);
}

// This input is not an ActionExpectation; its expectation fields have their own names, hence a
// full table of its own.
std::expected<RecycleRestoreEffectInput, std::string> decode_recycle_restore_input(const nlohmann::json& value) {
  return decode_input<RecycleRestoreEffectInput>(value, "RecycleRestoreEffectInput", recycle_restore_input_fields);
}

// CompleteActionInput adds nothing to ActionExpectation, so the bare expectation table is enough.
std::expected<CompleteActionInput, std::string> decode_complete_input(const nlohmann::json& value) {
  return decode_input<CompleteActionInput>(value, "CompleteActionInput", expectation_fields);
}

std::expected<RecordActionFailureInput, std::string> decode_failure_input(const nlohmann::json& value) {
  return decode_input<RecordActionFailureInput>(value, "RecordActionFailureInput", failure_input_fields);
}

}  // namespace db::reviews
