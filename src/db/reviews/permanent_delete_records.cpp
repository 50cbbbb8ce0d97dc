#include "db/reviews/permanent_delete_records.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "db/reviews/row_columns.h"

namespace db::reviews {
namespace {

constexpr std::string_view action_sql =
    "SELECT lifecycle_action_id,revision,operation_type,review_id,project_id,expected_review_updated_at,"
    "expected_review_deleted_at,expected_planning_epoch,expected_planning_revision,"
    "planned_committed_planning_revision,committed_planning_epoch,committed_planning_revision,"
    "source_delete_action_id,exact_recycle_entry_id,expected_recycle_entry_revision,impact_plan_version,"
    "impact_digest,impact_plan_json,confirmed_at,planning_effect_id,operation_log_effect_id,"
    "binding_cleanup_effect_id,file_ref_cleanup_effect_id,recycle_terminal_effect_id,current_stage,"
    "terminal_result,last_error_code,last_error_retryable,created_at,updated_at,terminal_at "
    "FROM review_lifecycle_actions WHERE lifecycle_action_id=?1 AND operation_type='review_permanent_delete'";

constexpr std::string_view targets_sql =
    "SELECT target_kind,target_id,expected_revision,owner_type,owner_id,manuscript_channel,disposition,reason "
    "FROM review_lifecycle_action_targets WHERE lifecycle_action_id=?1 ORDER BY CASE target_kind "
    "WHEN 'binding' THEN 1 WHEN 'file_ref' THEN 2 WHEN 'entity_link' THEN 3 ELSE 4 END,target_id ASC";

std::expected<ReviewPermanentDeleteActionRecord, std::string> map_review_permanent_delete_action_row(const Statement& s) {
  ReviewPermanentDeleteActionRecord r;
  ColumnCursor c(s);
  std::int64_t retryable = 0;
  c.text(r.lifecycle_action_id);
  c.i64(r.revision);
  c.text(r.operation_type);
  c.text(r.review_id);
  c.text(r.project_id);
  c.text(r.expected_review_updated_at);
  c.text(r.expected_review_deleted_at);
  c.text(r.expected_planning_epoch);
  c.text(r.expected_planning_revision);
  c.text(r.planned_committed_planning_revision);
  c.opt_text(r.committed_planning_epoch);
  c.opt_text(r.committed_planning_revision);
  c.text(r.source_delete_action_id);
  c.text(r.exact_recycle_entry_id);
  c.i64(r.expected_recycle_entry_revision);
  c.i64(r.impact_plan_version);
  c.text(r.impact_digest);
  c.text(r.impact_plan_json);
  c.text(r.confirmed_at);
  c.text(r.planning_effect_id);
  c.text(r.operation_log_effect_id);
  c.text(r.binding_cleanup_effect_id);
  c.text(r.file_ref_cleanup_effect_id);
  c.text(r.recycle_terminal_effect_id);
  c.text(r.current_stage);
  c.opt_text(r.terminal_result);
  c.opt_text(r.last_error_code);
  c.i64(retryable);
  c.text(r.created_at);
  c.text(r.updated_at);
  c.opt_text(r.terminal_at);
  if (c.error()) return std::unexpected(*c.error());
  r.last_error_retryable = retryable != 0;
  return r;
}

std::expected<StoredPermanentDeleteTarget, std::string> map_permanent_delete_target_row(const Statement& s) {
  StoredPermanentDeleteTarget t;
  ColumnCursor c(s);
  c.text(t.target_kind);
  c.text(t.target_id);
  c.text(t.expected_revision);
  c.opt_text(t.owner_type);
  c.opt_text(t.owner_id);
  c.opt_text(t.manuscript_channel);
  c.text(t.disposition);
  c.text(t.reason);
  if (c.error()) return std::unexpected(*c.error());
  return t;
}

// Reads the action and its targets; the connection is the caller's and is closed with it.
PermanentReadback read_action_with_targets(Connection& conn, std::string_view id) {
  auto action = read_review_permanent_delete_action(conn, id);
  if (!action) return std::unexpected(action.error());
  if (!*action) return std::optional<ReviewPermanentDeleteActionReadback>();
  auto targets = read_review_permanent_delete_targets(conn, id);
  if (!targets) return std::unexpected(targets.error());
  return ReviewPermanentDeleteActionReadback{std::move(**action), std::move(*targets)};
}

}  // namespace

nlohmann::ordered_json ReviewPermanentDeleteActionRecord::to_json() const {
  return {{"lifecycleActionId", lifecycle_action_id},
          {"revision", revision},
          {"operationType", operation_type},
          {"reviewId", review_id},
          {"projectId", project_id},
          {"expectedReviewUpdatedAt", expected_review_updated_at},
          {"expectedReviewDeletedAt", expected_review_deleted_at},
          {"expectedPlanningEpoch", expected_planning_epoch},
          {"expectedPlanningRevision", expected_planning_revision},
          {"plannedCommittedPlanningRevision", planned_committed_planning_revision},
          {"committedPlanningEpoch", core::ordered_json_or_null(committed_planning_epoch)},
          {"committedPlanningRevision", core::ordered_json_or_null(committed_planning_revision)},
          {"sourceDeleteActionId", source_delete_action_id},
          {"exactRecycleEntryId", exact_recycle_entry_id},
          {"expectedRecycleEntryRevision", expected_recycle_entry_revision},
          {"impactPlanVersion", impact_plan_version},
          {"impactDigest", impact_digest},
          {"impactPlanJson", impact_plan_json},
          {"confirmedAt", confirmed_at},
          {"planningEffectId", planning_effect_id},
          {"operationLogEffectId", operation_log_effect_id},
          {"bindingCleanupEffectId", binding_cleanup_effect_id},
          {"fileRefCleanupEffectId", file_ref_cleanup_effect_id},
          {"recycleTerminalEffectId", recycle_terminal_effect_id},
          {"currentStage", current_stage},
          {"terminalResult", core::ordered_json_or_null(terminal_result)},
          {"lastErrorCode", core::ordered_json_or_null(last_error_code)},
          {"lastErrorRetryable", last_error_retryable},
          {"createdAt", created_at},
          {"updatedAt", updated_at},
          {"terminalAt", core::ordered_json_or_null(terminal_at)}};
}

nlohmann::ordered_json StoredPermanentDeleteTarget::to_json() const {
  return {{"targetKind", target_kind},
          {"targetId", target_id},
          {"expectedRevision", expected_revision},
          {"ownerType", core::ordered_json_or_null(owner_type)},
          {"ownerId", core::ordered_json_or_null(owner_id)},
          {"manuscriptChannel", core::ordered_json_or_null(manuscript_channel)},
          {"disposition", disposition}, {"reason", reason}};
}

nlohmann::ordered_json ReviewPermanentDeleteActionReadback::to_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : targets) list.push_back(t.to_json());
  return {{"action", action.to_json()}, {"targets", std::move(list)}};
}

PermanentActionRead read_review_permanent_delete_action(Connection& conn, std::string_view lifecycle_action_id) {
  static const std::string prefix = "permanent_action_readback_failed: ";
  auto row = first_row(conn, action_sql, {Value(std::string(lifecycle_action_id))});
  if (!row) return std::unexpected(prefix + row.error());
  if (!*row) return std::optional<ReviewPermanentDeleteActionRecord>();
  auto record = map_review_permanent_delete_action_row(**row);
  if (!record) return std::unexpected(prefix + record.error());
  return std::optional(std::move(*record));
}

std::expected<std::vector<StoredPermanentDeleteTarget>, std::string> read_review_permanent_delete_targets(
    Connection& conn, std::string_view lifecycle_action_id) {
  auto stmt = conn.prepare(targets_sql);
  if (!stmt) return std::unexpected("permanent_action_target_readback_prepare_failed: " + stmt.error().message);
  if (auto b = stmt->bind(1, Value(std::string(lifecycle_action_id))); !b)
    return std::unexpected("permanent_action_target_readback_failed: " + b.error().message);
  std::vector<StoredPermanentDeleteTarget> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected("permanent_action_target_collect_failed: " + more.error().message);
    if (!*more) break;
    auto t = map_permanent_delete_target_row(*stmt);
    if (!t) return std::unexpected("permanent_action_target_collect_failed: " + t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

PermanentReadback readback_review_permanent_delete_action(const shell::Shell& shell, std::string_view lifecycle_action_id) {
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  return read_action_with_targets(*conn, lifecycle_action_id);
}

PermanentReadback read_pending_review_permanent_delete_action(const shell::Shell& shell, std::string_view review_id) {
  if (core::trim_white_space(review_id).empty()) return std::unexpected(std::string("review_id_required"));
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  auto row = first_row(*conn,
                       "SELECT lifecycle_action_id FROM review_lifecycle_actions WHERE review_id=?1 AND "
                       "operation_type='review_permanent_delete' AND terminal_result IS NULL",
                       {Value(std::string(review_id))});
  if (!row) return std::unexpected("pending_permanent_action_readback_failed: " + row.error());
  if (!*row) return std::optional<ReviewPermanentDeleteActionReadback>();
  auto id = column_text(**row, 0);
  if (!id) return std::unexpected("pending_permanent_action_readback_failed: " + id.error());
  auto found = read_action_with_targets(*conn, *id);
  if (found && !*found) return std::unexpected(std::string("pending_permanent_action_readback_missing"));
  return found;
}

}  // namespace db::reviews
