#include <nlohmann/json.hpp>

#include "db/reviews/permanent_delete_writers.h"
#include "db/reviews/record_fields.h"

namespace db::reviews {

std::expected<PreparePermanentDeleteInput, std::string> decode_prepare_permanent_delete_input(
    const nlohmann::json& value) {
  return decode_record<PreparePermanentDeleteInput>(
      value, "PreparePermanentDeleteInput",
      {"lifecycleActionId", "reviewId", "projectId", "expectedReviewUpdatedAt", "expectedReviewDeletedAt",
       "expectedPlanningEpoch", "expectedPlanningRevision", "plannedCommittedPlanningRevision",
       "sourceDeleteActionId", "exactRecycleEntryId", "expectedRecycleEntryRevision", "impactPlanVersion",
       "impactDigest", "impactPlanJson", "confirmedAt", "planningEffectId", "operationLogEffectId",
       "bindingCleanupEffectId", "fileRefCleanupEffectId", "recycleTerminalEffectId"},
      [](Fields& f, PreparePermanentDeleteInput& o) {
        f.text(o.lifecycle_action_id).text(o.review_id).text(o.project_id).text(o.expected_review_updated_at);
        f.text(o.expected_review_deleted_at).text(o.expected_planning_epoch).text(o.expected_planning_revision);
        f.text(o.planned_committed_planning_revision).text(o.source_delete_action_id).text(o.exact_recycle_entry_id);
        f.i64(o.expected_recycle_entry_revision).i64(o.impact_plan_version).text(o.impact_digest);
        f.text(o.impact_plan_json).text(o.confirmed_at).text(o.planning_effect_id).text(o.operation_log_effect_id);
        f.text(o.binding_cleanup_effect_id).text(o.file_ref_cleanup_effect_id).text(o.recycle_terminal_effect_id);
      });
}

std::expected<RecordPermanentPlanningCommitInput, std::string> decode_permanent_planning_commit_input(
    const nlohmann::json& value) {
  return decode_record<RecordPermanentPlanningCommitInput>(
      value, "RecordPermanentPlanningCommitInput",
      {"lifecycleActionId", "expectedRevision", "impactDigest", "committedPlanningEpoch", "committedPlanningRevision"},
      [](Fields& f, RecordPermanentPlanningCommitInput& o) {
        f.text(o.lifecycle_action_id).i64(o.expected_revision).text(o.impact_digest);
        f.text(o.committed_planning_epoch).text(o.committed_planning_revision);
      });
}

std::expected<FinalizePermanentDeleteInput, std::string> decode_finalize_permanent_delete_input(
    const nlohmann::json& value) {
  return decode_record<FinalizePermanentDeleteInput>(
      value, "FinalizePermanentDeleteInput", {"lifecycleActionId", "expectedRevision", "impactDigest", "terminalAt"},
      [](Fields& f, FinalizePermanentDeleteInput& o) {
        f.text(o.lifecycle_action_id).i64(o.expected_revision).text(o.impact_digest).text(o.terminal_at);
      });
}

bool is_permanent_delete_action_id(std::string_view id) {
  if (id.empty() || id.size() > 240) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace db::reviews
