#include "db/reviews/lifecycle_action.h"

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "db/reviews/row_columns.h"

namespace db::reviews {
namespace {

void put_opt(nlohmann::ordered_json& out, const char* key, const std::optional<std::string>& v) {
  out[key] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

const std::string action_columns =
    "lifecycle_action_id,revision,operation_type,review_id,project_id,expected_review_source_state,"
    "expected_review_updated_at,expected_review_deleted_at,target_review_updated_at,target_review_deleted_at,"
    "expected_planning_epoch,expected_planning_revision,planned_committed_planning_revision,"
    "committed_planning_epoch,committed_planning_revision,planning_effect_id,source_delete_action_id,"
    "exact_recycle_entry_id,operation_log_effect_id,recycle_effect_id,current_stage,terminal_result,"
    "last_error_code,last_error_retryable,created_at,updated_at,terminal_at";

nlohmann::ordered_json ReviewLifecycleActionRecord::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["lifecycleActionId"] = lifecycle_action_id;
  out["revision"] = revision;
  out["operationType"] = operation_type;
  out["reviewId"] = review_id;
  out["projectId"] = project_id;
  out["expectedReviewSourceState"] = expected_review_source_state;
  out["expectedReviewUpdatedAt"] = expected_review_updated_at;
  put_opt(out, "expectedReviewDeletedAt", expected_review_deleted_at);
  out["targetReviewUpdatedAt"] = target_review_updated_at;
  put_opt(out, "targetReviewDeletedAt", target_review_deleted_at);
  out["expectedPlanningEpoch"] = expected_planning_epoch;
  out["expectedPlanningRevision"] = expected_planning_revision;
  out["plannedCommittedPlanningRevision"] = planned_committed_planning_revision;
  put_opt(out, "committedPlanningEpoch", committed_planning_epoch);
  put_opt(out, "committedPlanningRevision", committed_planning_revision);
  out["planningEffectId"] = planning_effect_id;
  put_opt(out, "sourceDeleteActionId", source_delete_action_id);
  out["exactRecycleEntryId"] = exact_recycle_entry_id;
  out["operationLogEffectId"] = operation_log_effect_id;
  out["recycleEffectId"] = recycle_effect_id;
  out["currentStage"] = current_stage;
  put_opt(out, "terminalResult", terminal_result);
  put_opt(out, "lastErrorCode", last_error_code);
  out["lastErrorRetryable"] = last_error_retryable;
  out["createdAt"] = created_at;
  out["updatedAt"] = updated_at;
  put_opt(out, "terminalAt", terminal_at);
  return out;
}

std::expected<ReviewLifecycleActionRecord, std::string> map_review_lifecycle_action_row(const Statement& row) {
  ReviewLifecycleActionRecord r;
  int col = 0;
  std::string error;
  auto text = [&](std::string& out) {
    auto v = column_text(row, col++);
    if (!v) { if (error.empty()) error = v.error(); return; }
    out = std::move(*v);
  };
  auto opt = [&](std::optional<std::string>& out) {
    auto v = column_opt_text(row, col++);
    if (!v) { if (error.empty()) error = v.error(); return; }
    out = std::move(*v);
  };
  auto integer = [&](std::int64_t& out) {
    auto v = column_i64(row, col++);
    if (!v) { if (error.empty()) error = v.error(); return; }
    out = *v;
  };
  std::int64_t retryable = 0;
  text(r.lifecycle_action_id);
  integer(r.revision);
  text(r.operation_type);
  text(r.review_id);
  text(r.project_id);
  text(r.expected_review_source_state);
  text(r.expected_review_updated_at);
  opt(r.expected_review_deleted_at);
  text(r.target_review_updated_at);
  opt(r.target_review_deleted_at);
  text(r.expected_planning_epoch);
  text(r.expected_planning_revision);
  text(r.planned_committed_planning_revision);
  opt(r.committed_planning_epoch);
  opt(r.committed_planning_revision);
  text(r.planning_effect_id);
  opt(r.source_delete_action_id);
  text(r.exact_recycle_entry_id);
  text(r.operation_log_effect_id);
  text(r.recycle_effect_id);
  text(r.current_stage);
  opt(r.terminal_result);
  opt(r.last_error_code);
  integer(retryable);
  text(r.created_at);
  text(r.updated_at);
  opt(r.terminal_at);
  if (!error.empty()) return std::unexpected(error);
  r.last_error_retryable = retryable == 1;
  return r;
}

std::expected<std::optional<ReviewLifecycleActionRecord>, ReviewLifecycleError> read_review_lifecycle_action(
    Connection& conn, std::string_view lifecycle_action_id) {
  static const std::string sql = "SELECT " + action_columns + " FROM review_lifecycle_actions WHERE lifecycle_action_id=?1";
  auto fail = [](const std::string& e) { return storage_failure_with_context("action readback failed: ", e); };
  auto row = first_row(conn, sql, {std::string(lifecycle_action_id)});
  if (!row) return std::unexpected(fail(row.error()));
  if (!*row) return std::optional<ReviewLifecycleActionRecord>();
  auto record = map_review_lifecycle_action_row(**row);
  if (!record) return std::unexpected(fail(record.error()));
  return std::optional<ReviewLifecycleActionRecord>(std::move(*record));
}

ActionResult read_existing_action(Connection& conn, std::string_view lifecycle_action_id) {
  auto action = read_review_lifecycle_action(conn, lifecycle_action_id);
  if (!action) return std::unexpected(action.error());
  if (!*action) return std::unexpected(action_not_found());
  return std::move(**action);
}

ActionResult read_review_lifecycle_action_expecting(Connection& conn, std::string_view lifecycle_action_id,
                                                    std::int64_t expected_revision, std::string_view expected_stage) {
  auto action = read_existing_action(conn, lifecycle_action_id);
  if (!action) return action;
  if (action->terminal_result || action->revision != expected_revision || action->current_stage != expected_stage)
    return std::unexpected(stage_conflict("effect stage CAS expectation failed"));
  return action;
}

std::optional<int> review_lifecycle_stage_rank(std::string_view stage) {
  static constexpr std::string_view stages[] = {"prepared", "planning_committed", "operation_log_recorded",
                                                "recycle_effect_recorded", "completed"};
  for (int i = 0; i < 5; ++i)
    if (stages[i] == stage) return i;
  return std::nullopt;
}

std::string effect_base(std::string_view lifecycle_action_id) {
  return "review-lifecycle:" + std::string(lifecycle_action_id);
}

std::string lifecycle_now() { return core::now_rfc3339_utc(); }

}  // namespace db::reviews
