#include <nlohmann/json.hpp>

#include "db/reviews/permanent_delete_writers.h"
#include "db/reviews/record_fields.h"

namespace db::reviews {

std::expected<PreparePermanentDeleteInput, std::string> decode_prepare_permanent_delete_input(
    const nlohmann::json& value) {
  return decode_input<PreparePermanentDeleteInput>(value, "PreparePermanentDeleteInput", [](auto& r, auto&& v) {
    v("lifecycleActionId", r.lifecycle_action_id);
    permanent_expectation_fields(r, v);
    permanent_plan_fields(r, v);
  });
}

std::expected<RecordPermanentPlanningCommitInput, std::string> decode_permanent_planning_commit_input(
    const nlohmann::json& value) {
  return decode_input<RecordPermanentPlanningCommitInput>(
      value, "RecordPermanentPlanningCommitInput", [](auto& r, auto&& v) {
        v("lifecycleActionId", r.lifecycle_action_id);
        v("expectedRevision", r.expected_revision);
        v("impactDigest", r.impact_digest);
        committed_planning_fields(r, v);
      });
}

std::expected<FinalizePermanentDeleteInput, std::string> decode_finalize_permanent_delete_input(
    const nlohmann::json& value) {
  return decode_input<FinalizePermanentDeleteInput>(value, "FinalizePermanentDeleteInput", [](auto& r, auto&& v) {
    v("lifecycleActionId", r.lifecycle_action_id);
    v("expectedRevision", r.expected_revision);
    v("impactDigest", r.impact_digest);
    v("terminalAt", r.terminal_at);
  });
}

}  // namespace db::reviews
