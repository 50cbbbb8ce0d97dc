#include "db/reviews/lifecycle_inputs.h"

#include <nlohmann/json.hpp>

#include "db/reviews/record_fields.h"

namespace db::reviews {

std::expected<PrepareActionInput, std::string> decode_prepare_input(const nlohmann::json& value) {
  return decode_record<PrepareActionInput>(
      value, "PrepareActionInput",
      {"lifecycleActionId", "operationType", "reviewId", "projectId", "expectedReviewSourceState",
       "expectedReviewUpdatedAt", "expectedReviewDeletedAt", "targetReviewUpdatedAt", "targetReviewDeletedAt",
       "expectedPlanningEpoch", "expectedPlanningRevision", "plannedCommittedPlanningRevision", "planningEffectId",
       "sourceDeleteActionId", "exactRecycleEntryId", "operationLogEffectId", "recycleEffectId"},
      [](Fields& f, PrepareActionInput& o) {
        f.text(o.lifecycle_action_id).text(o.operation_type).text(o.review_id).text(o.project_id);
        f.text(o.expected_review_source_state).text(o.expected_review_updated_at).opt(o.expected_review_deleted_at);
        f.text(o.target_review_updated_at).opt(o.target_review_deleted_at).text(o.expected_planning_epoch);
        f.text(o.expected_planning_revision).text(o.planned_committed_planning_revision).text(o.planning_effect_id);
        f.opt(o.source_delete_action_id).text(o.exact_recycle_entry_id).text(o.operation_log_effect_id);
        f.text(o.recycle_effect_id);
      });
}

std::expected<RecordPlanningCommitInput, std::string> decode_planning_commit_input(const nlohmann::json& value) {
  return decode_record<RecordPlanningCommitInput>(
      value, "RecordPlanningCommitInput",
      {"lifecycleActionId", "expectedRevision", "expectedStage", "committedPlanningEpoch", "committedPlanningRevision"},
      [](Fields& f, RecordPlanningCommitInput& o) {
        f.text(o.lifecycle_action_id).i64(o.expected_revision).text(o.expected_stage);
        f.text(o.committed_planning_epoch).text(o.committed_planning_revision);
      });
}

std::expected<OperationLogEffectInput, std::string> decode_operation_log_input(const nlohmann::json& value) {
  return decode_record<OperationLogEffectInput>(
      value, "OperationLogEffectInput",
      {"lifecycleActionId", "expectedRevision", "expectedStage", "targetTitle", "summary", "impactSummaryJson",
       "confirmationJson", "feedbackJson", "createdAt"},
      [](Fields& f, OperationLogEffectInput& o) {
        f.text(o.lifecycle_action_id).i64(o.expected_revision).text(o.expected_stage).text(o.target_title);
        f.text(o.summary).opt(o.impact_summary_json).opt(o.confirmation_json).opt(o.feedback_json);
        f.text(o.created_at);
      });
}

std::expected<RecycleCreateEffectInput, std::string> decode_recycle_create_input(const nlohmann::json& value) {
  return decode_record<RecycleCreateEffectInput>(
      value, "RecycleCreateEffectInput",
      {"lifecycleActionId", "expectedRevision", "expectedStage", "title", "summary", "knownImpactSummaryJson",
       "deletedAt"},
      [](Fields& f, RecycleCreateEffectInput& o) {
        f.text(o.lifecycle_action_id).i64(o.expected_revision).text(o.expected_stage).text(o.title);
        f.opt(o.summary).opt(o.known_impact_summary_json).text(o.deleted_at);
      });
}

std::expected<RecycleRestoreEffectInput, std::string> decode_recycle_restore_input(const nlohmann::json& value) {
  return decode_record<RecycleRestoreEffectInput>(
      value, "RecycleRestoreEffectInput",
      {"lifecycleActionId", "expectedActionRevision", "expectedActionStage", "exactRecycleEntryId",
       "expectedEntryRevision", "sourceDeleteActionId", "restoredAt"},
      [](Fields& f, RecycleRestoreEffectInput& o) {
        f.text(o.lifecycle_action_id).i64(o.expected_action_revision).text(o.expected_action_stage);
        f.text(o.exact_recycle_entry_id).i64(o.expected_entry_revision).text(o.source_delete_action_id);
        f.text(o.restored_at);
      });
}

std::expected<CompleteActionInput, std::string> decode_complete_input(const nlohmann::json& value) {
  return decode_record<CompleteActionInput>(value, "CompleteActionInput",
                                     {"lifecycleActionId", "expectedRevision", "expectedStage"},
                                     [](Fields& f, CompleteActionInput& o) {
                                       f.text(o.lifecycle_action_id).i64(o.expected_revision).text(o.expected_stage);
                                     });
}

std::expected<RecordActionFailureInput, std::string> decode_failure_input(const nlohmann::json& value) {
  return decode_record<RecordActionFailureInput>(
      value, "RecordActionFailureInput",
      {"lifecycleActionId", "expectedRevision", "expectedStage", "errorCode", "retryable", "terminalResult"},
      [](Fields& f, RecordActionFailureInput& o) {
        f.text(o.lifecycle_action_id).i64(o.expected_revision).text(o.expected_stage).text(o.error_code);
        f.boolean(o.retryable).opt(o.terminal_result);
      });
}

}  // namespace db::reviews
