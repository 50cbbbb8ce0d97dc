// The typed inputs of the seven lifecycle writers, decoded from the `input` argument by field
// name (or as an array of the values in field order). A decoding error is the detail of the
// invalid-args text and is reported before any database work.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace db::reviews {

struct PrepareActionInput {
  std::string lifecycle_action_id, operation_type, review_id, project_id, expected_review_source_state,
      expected_review_updated_at;
  std::optional<std::string> expected_review_deleted_at;
  std::string target_review_updated_at;
  std::optional<std::string> target_review_deleted_at;
  std::string expected_planning_epoch, expected_planning_revision, planned_committed_planning_revision,
      planning_effect_id;
  std::optional<std::string> source_delete_action_id;
  std::string exact_recycle_entry_id, operation_log_effect_id, recycle_effect_id;

  bool operator==(const PrepareActionInput&) const = default;
};

// The compare-and-set a stage writer starts from: the action at this revision and stage.
struct ActionExpectation {
  std::string lifecycle_action_id;
  std::int64_t expected_revision = 0;
  std::string expected_stage;
};

struct RecordPlanningCommitInput : ActionExpectation {
  std::string committed_planning_epoch, committed_planning_revision;
};

struct OperationLogEffectInput : ActionExpectation {
  std::string target_title, summary;
  std::optional<std::string> impact_summary_json, confirmation_json, feedback_json;
  std::string created_at;
};

struct RecycleCreateEffectInput : ActionExpectation {
  std::string title;
  std::optional<std::string> summary, known_impact_summary_json;
  std::string deleted_at;
};

struct RecycleRestoreEffectInput {
  std::string lifecycle_action_id;
  std::int64_t expected_action_revision = 0;
  std::string expected_action_stage, exact_recycle_entry_id;
  std::int64_t expected_entry_revision = 0;
  std::string source_delete_action_id, restored_at;
};

struct CompleteActionInput : ActionExpectation {};

struct RecordActionFailureInput : ActionExpectation {
  std::string error_code;
  bool retryable = false;
  std::optional<std::string> terminal_result;
};

std::expected<PrepareActionInput, std::string> decode_prepare_input(const nlohmann::json& value);
std::expected<RecordPlanningCommitInput, std::string> decode_planning_commit_input(const nlohmann::json& value);
std::expected<OperationLogEffectInput, std::string> decode_operation_log_input(const nlohmann::json& value);
std::expected<RecycleCreateEffectInput, std::string> decode_recycle_create_input(const nlohmann::json& value);
std::expected<RecycleRestoreEffectInput, std::string> decode_recycle_restore_input(const nlohmann::json& value);
std::expected<CompleteActionInput, std::string> decode_complete_input(const nlohmann::json& value);
std::expected<RecordActionFailureInput, std::string> decode_failure_input(const nlohmann::json& value);

}  // namespace db::reviews
