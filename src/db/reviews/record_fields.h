// The field lists of the review records (core/field_list.h), each key written once: the two
// action rows in column order, the inputs that prepare them, the stage writers' inputs and a
// planned target. A list serves the record's JSON, its row read and its input decoding alike,
// and the lists share the runs of keys their records share.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/field_list.h"
#include "core/record_frame.h"

namespace db::reviews {

// Decodes `value` as the record `name` (an object by key, or an array of the values in list
// order) on the core frame in the review family's wording: texts, integers and booleans are
// required, optional texts may be absent or null.
template <class T, class Fields>
std::expected<T, std::string> decode_input(const nlohmann::json& value, std::string_view name, Fields fields) {
  return core::decode_record_as<T>(value, name, core::RecordFamily::reviews,
                                   [&](T& out) { return core::bound_fields(out, fields); });
}

// --- Runs shared by several lists.

// The committed planning pair, listed after the planned revision.
inline constexpr auto committed_planning_fields = [](auto& r, auto&& v) {
  v("committedPlanningEpoch", r.committed_planning_epoch);
  v("committedPlanningRevision", r.committed_planning_revision);
};

// The stage and outcome, the last columns of an action row.
inline constexpr auto outcome_fields = [](auto& r, auto&& v) {
  v("currentStage", r.current_stage);
  v("terminalResult", r.terminal_result);
  v("lastErrorCode", r.last_error_code);
  v("lastErrorRetryable", r.last_error_retryable);
  v("createdAt", r.created_at);
  v("updatedAt", r.updated_at);
  v("terminalAt", r.terminal_at);
};

// A soft delete's or restore's prepared fields, in two runs: the operation with its review and
// planning expectations, then the effect identities.
inline constexpr auto prepared_subject_fields = [](auto& r, auto&& v) {
  v("operationType", r.operation_type);
  v("reviewId", r.review_id);
  v("projectId", r.project_id);
  v("expectedReviewSourceState", r.expected_review_source_state);
  v("expectedReviewUpdatedAt", r.expected_review_updated_at);
  v("expectedReviewDeletedAt", r.expected_review_deleted_at);
  v("targetReviewUpdatedAt", r.target_review_updated_at);
  v("targetReviewDeletedAt", r.target_review_deleted_at);
  v("expectedPlanningEpoch", r.expected_planning_epoch);
  v("expectedPlanningRevision", r.expected_planning_revision);
  v("plannedCommittedPlanningRevision", r.planned_committed_planning_revision);
};
inline constexpr auto prepared_effect_fields = [](auto& r, auto&& v) {
  v("planningEffectId", r.planning_effect_id);
  v("sourceDeleteActionId", r.source_delete_action_id);
  v("exactRecycleEntryId", r.exact_recycle_entry_id);
  v("operationLogEffectId", r.operation_log_effect_id);
  v("recycleEffectId", r.recycle_effect_id);
};

// A permanent delete's prepared fields, in two runs: the review and planning expectations, then
// the recycle entry, the plan and the effect identities.
inline constexpr auto permanent_expectation_fields = [](auto& r, auto&& v) {
  v("reviewId", r.review_id);
  v("projectId", r.project_id);
  v("expectedReviewUpdatedAt", r.expected_review_updated_at);
  v("expectedReviewDeletedAt", r.expected_review_deleted_at);
  v("expectedPlanningEpoch", r.expected_planning_epoch);
  v("expectedPlanningRevision", r.expected_planning_revision);
  v("plannedCommittedPlanningRevision", r.planned_committed_planning_revision);
};
inline constexpr auto permanent_plan_fields = [](auto& r, auto&& v) {
  v("sourceDeleteActionId", r.source_delete_action_id);
  v("exactRecycleEntryId", r.exact_recycle_entry_id);
  v("expectedRecycleEntryRevision", r.expected_recycle_entry_revision);
  v("impactPlanVersion", r.impact_plan_version);
  v("impactDigest", r.impact_digest);
  v("impactPlanJson", r.impact_plan_json);
  v("confirmedAt", r.confirmed_at);
  v("planningEffectId", r.planning_effect_id);
  v("operationLogEffectId", r.operation_log_effect_id);
  v("bindingCleanupEffectId", r.binding_cleanup_effect_id);
  v("fileRefCleanupEffectId", r.file_ref_cleanup_effect_id);
  v("recycleTerminalEffectId", r.recycle_terminal_effect_id);
};

// The compare-and-set a stage writer's input starts with.
inline constexpr auto expectation_fields = [](auto& r, auto&& v) {
  v("lifecycleActionId", r.lifecycle_action_id);
  v("expectedRevision", r.expected_revision);
  v("expectedStage", r.expected_stage);
};

// --- The records.

// ReviewLifecycleActionRecord: the 27 columns of review_lifecycle_actions.
inline constexpr auto lifecycle_action_fields = [](auto& r, auto&& v) {
  v("lifecycleActionId", r.lifecycle_action_id);
  v("revision", r.revision);
  prepared_subject_fields(r, v);
  committed_planning_fields(r, v);
  prepared_effect_fields(r, v);
  outcome_fields(r, v);
};

// ReviewPermanentDeleteActionRecord: the 31 columns a permanent delete reads.
inline constexpr auto permanent_action_fields = [](auto& r, auto&& v) {
  v("lifecycleActionId", r.lifecycle_action_id);
  v("revision", r.revision);
  v("operationType", r.operation_type);
  permanent_expectation_fields(r, v);
  committed_planning_fields(r, v);
  permanent_plan_fields(r, v);
  outcome_fields(r, v);
};

// PermanentDeleteTarget as the plan lists it; a stored target puts its kind first.
inline constexpr auto permanent_delete_target_fields = [](auto& r, auto&& v) {
  v("targetId", r.target_id);
  v("expectedRevision", r.expected_revision);
  v("ownerType", r.owner_type);
  v("ownerId", r.owner_id);
  v("manuscriptChannel", r.manuscript_channel);
  v("disposition", r.disposition);
  v("reason", r.reason);
};
inline constexpr auto stored_target_fields = [](auto& r, auto&& v) {
  v("targetKind", r.target_kind);
  permanent_delete_target_fields(r, v);
};

// ConfirmedImpactPlan, the stored plan, in its declared order.
inline constexpr auto confirmed_impact_plan_fields = [](auto& r, auto&& v) {
  v("impactPlanVersion", r.impact_plan_version);
  v("lifecycleActionId", r.lifecycle_action_id);
  v("reviewId", r.review_id);
  v("projectId", r.project_id);
  v("exactRecycleEntryId", r.exact_recycle_entry_id);
  v("sourceDeleteActionId", r.source_delete_action_id);
  v("expectedRecycleEntryRevision", r.expected_recycle_entry_revision);
  v("expectedPlanningEpoch", r.expected_planning_epoch);
  v("expectedPlanningRevision", r.expected_planning_revision);
  v("expectedReviewUpdatedAt", r.expected_review_updated_at);
  v("expectedReviewDeletedAt", r.expected_review_deleted_at);
  v("bindingTargets", r.binding_targets);
  v("fileRefTargets", r.file_ref_targets);
  v("entityLinkTargets", r.entity_link_targets);
  v("changeLogTargets", r.change_log_targets);
  v("physicalFilesPreserved", r.physical_files_preserved);
};

// --- The inputs.

inline constexpr auto prepare_action_input_fields = [](auto& r, auto&& v) {
  v("lifecycleActionId", r.lifecycle_action_id);
  prepared_subject_fields(r, v);
  prepared_effect_fields(r, v);
};
inline constexpr auto planning_commit_input_fields = [](auto& r, auto&& v) {
  expectation_fields(r, v);
  committed_planning_fields(r, v);
};
inline constexpr auto operation_log_input_fields = [](auto& r, auto&& v) {
  expectation_fields(r, v);
  v("targetTitle", r.target_title);
  v("summary", r.summary);
  v("impactSummaryJson", r.impact_summary_json);
  v("confirmationJson", r.confirmation_json);
  v("feedbackJson", r.feedback_json);
  v("createdAt", r.created_at);
};
inline constexpr auto recycle_create_input_fields = [](auto& r, auto&& v) {
  expectation_fields(r, v);
  v("title", r.title);
  v("summary", r.summary);
  v("knownImpactSummaryJson", r.known_impact_summary_json);
  v("deletedAt", r.deleted_at);
};
inline constexpr auto recycle_restore_input_fields = [](auto& r, auto&& v) {
  v("lifecycleActionId", r.lifecycle_action_id);
  v("expectedActionRevision", r.expected_action_revision);
  v("expectedActionStage", r.expected_action_stage);
  v("exactRecycleEntryId", r.exact_recycle_entry_id);
  v("expectedEntryRevision", r.expected_entry_revision);
  v("sourceDeleteActionId", r.source_delete_action_id);
  v("restoredAt", r.restored_at);
};
inline constexpr auto failure_input_fields = [](auto& r, auto&& v) {
  expectation_fields(r, v);
  v("errorCode", r.error_code);
  v("retryable", r.retryable);
  v("terminalResult", r.terminal_result);
};

inline constexpr auto prepare_permanent_delete_input_fields = [](auto& r, auto&& v) {
  v("lifecycleActionId", r.lifecycle_action_id);
  permanent_expectation_fields(r, v);
  permanent_plan_fields(r, v);
};
inline constexpr auto pinned_permanent_action_fields = [](auto& r, auto&& v) {
  v("lifecycleActionId", r.lifecycle_action_id);
  v("expectedRevision", r.expected_revision);
  v("impactDigest", r.impact_digest);
};
inline constexpr auto permanent_planning_commit_input_fields = [](auto& r, auto&& v) {
  pinned_permanent_action_fields(r, v);
  committed_planning_fields(r, v);
};
inline constexpr auto finalize_permanent_delete_input_fields = [](auto& r, auto&& v) {
  pinned_permanent_action_fields(r, v);
  v("terminalAt", r.terminal_at);
};

}  // namespace db::reviews
