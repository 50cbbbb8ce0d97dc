#include "db/reviews/lifecycle_inputs.h"

#include <nlohmann/json.hpp>

#include "db/reviews/action_progress.h"
#include "db/reviews/record_fields.h"

namespace db::reviews {
namespace {

constexpr auto expectation_fields = [](auto& r, auto&& v) {
  v("lifecycleActionId", r.lifecycle_action_id);
  v("expectedRevision", r.expected_revision);
  v("expectedStage", r.expected_stage);
};

}  // namespace

std::expected<PrepareActionInput, std::string> decode_prepare_input(const nlohmann::json& value) {
  return decode_input<PrepareActionInput>(value, "PrepareActionInput", [](auto& r, auto&& v) {
    v("lifecycleActionId", r.lifecycle_action_id);
    prepared_subject_fields(r, v);
    prepared_effect_fields(r, v);
  });
}

std::expected<RecordPlanningCommitInput, std::string> decode_planning_commit_input(const nlohmann::json& value) {
  return decode_input<RecordPlanningCommitInput>(value, "RecordPlanningCommitInput", [](auto& r, auto&& v) {
    expectation_fields(r, v);
    committed_planning_fields(r, v);
  });
}

std::expected<OperationLogEffectInput, std::string> decode_operation_log_input(const nlohmann::json& value) {
  return decode_input<OperationLogEffectInput>(value, "OperationLogEffectInput", [](auto& r, auto&& v) {
    expectation_fields(r, v);
    v("targetTitle", r.target_title);
    v("summary", r.summary);
    v("impactSummaryJson", r.impact_summary_json);
    v("confirmationJson", r.confirmation_json);
    v("feedbackJson", r.feedback_json);
    v("createdAt", r.created_at);
  });
}

std::expected<RecycleCreateEffectInput, std::string> decode_recycle_create_input(const nlohmann::json& value) {
  return decode_input<RecycleCreateEffectInput>(value, "RecycleCreateEffectInput", [](auto& r, auto&& v) {
    expectation_fields(r, v);
    v("title", r.title);
    v("summary", r.summary);
    v("knownImpactSummaryJson", r.known_impact_summary_json);
    v("deletedAt", r.deleted_at);
  });
}

std::expected<RecycleRestoreEffectInput, std::string> decode_recycle_restore_input(const nlohmann::json& value) {
  return decode_input<RecycleRestoreEffectInput>(value, "RecycleRestoreEffectInput", [](auto& r, auto&& v) {
    v("lifecycleActionId", r.lifecycle_action_id);
    v("expectedActionRevision", r.expected_action_revision);
    v("expectedActionStage", r.expected_action_stage);
    v("exactRecycleEntryId", r.exact_recycle_entry_id);
    v("expectedEntryRevision", r.expected_entry_revision);
    v("sourceDeleteActionId", r.source_delete_action_id);
    v("restoredAt", r.restored_at);
  });
}

std::expected<CompleteActionInput, std::string> decode_complete_input(const nlohmann::json& value) {
  return decode_input<CompleteActionInput>(value, "CompleteActionInput", expectation_fields);
}

std::expected<RecordActionFailureInput, std::string> decode_failure_input(const nlohmann::json& value) {
  return decode_input<RecordActionFailureInput>(value, "RecordActionFailureInput", [](auto& r, auto&& v) {
    expectation_fields(r, v);
    v("errorCode", r.error_code);
    v("retryable", r.retryable);
    v("terminalResult", r.terminal_result);
  });
}

}  // namespace db::reviews
