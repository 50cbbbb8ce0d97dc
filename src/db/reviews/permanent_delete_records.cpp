/*
 * Turns the stored rows of a permanent-delete action into records. Two SELECTs, decoded through
 * shared field lists, supply the action row and its target rows; read_action_with_targets joins
 * them on one connection, action first. A caller with a lifecycle action id comes straight to that
 * join, while a caller with only a review id first has the open action's id looked up. Absence
 * travels as an empty optional and failure as a string code, so callers must test both layers
 * before using a record.
 */
#include "db/reviews/permanent_delete_records.h"

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "db/reviews/record_fields.h"
#include "db/reviews/row_columns.h"

namespace db::reviews {
namespace {

// Rows are decoded through permanent_action_fields, so this column list and that field list must
// change together. The operation_type condition makes the id of another kind of action read as
// absent, not as an error.
constexpr std::string_view action_sql =
    "SELECT lifecycle_action_id,revision,operation_type,review_id,project_id,expected_review_updated_at,"
    "expected_review_deleted_at,expected_planning_epoch,expected_planning_revision,"
    "planned_committed_planning_revision,committed_planning_epoch,committed_planning_revision,"
    "source_delete_action_id,exact_recycle_entry_id,expected_recycle_entry_revision,impact_plan_version,"
    "impact_digest,impact_plan_json,confirmed_at,planning_effect_id,operation_log_effect_id,"
    "binding_cleanup_effect_id,file_ref_cleanup_effect_id,recycle_terminal_effect_id,current_stage,"
    "terminal_result,last_error_code,last_error_retryable,created_at,updated_at,terminal_at "
    "FROM review_lifecycle_actions WHERE lifecycle_action_id=?1 AND operation_type='review_permanent_delete'";

// The CASE ranks kinds before ids: file_ref "a" comes after binding "z", because rank 2 follows
// rank 1. Any kind not named falls into rank 4.
constexpr std::string_view targets_sql =
    "SELECT target_kind,target_id,expected_revision,owner_type,owner_id,manuscript_channel,disposition,reason "
    "FROM review_lifecycle_action_targets WHERE lifecycle_action_id=?1 ORDER BY CASE target_kind "
    "WHEN 'binding' THEN 1 WHEN 'file_ref' THEN 2 WHEN 'entity_link' THEN 3 ELSE 4 END,target_id ASC";

// Reads the action and its targets; the connection is the caller's and is closed with it.
PermanentReadback read_action_with_targets(Connection& conn, std::string_view id) {
  auto action = read_review_permanent_delete_action(conn, id);
  if (!action) return std::unexpected(action.error());
  // Stops before the targets are read, so target rows without a matching permanent-delete action
  // are never reported.
  if (!*action) return std::optional<ReviewPermanentDeleteActionReadback>();
  auto targets = read_review_permanent_delete_targets(conn, id);
  if (!targets) return std::unexpected(targets.error());
  return ReviewPermanentDeleteActionReadback{std::move(**action), std::move(*targets)};
}

}  // namespace

nlohmann::ordered_json ReviewPermanentDeleteActionRecord::to_json() const {
  return core::fields_json(*this, permanent_action_fields);
}

nlohmann::ordered_json StoredPermanentDeleteTarget::to_json() const { return core::fields_json(*this, stored_target_fields); }

nlohmann::ordered_json ReviewPermanentDeleteActionReadback::to_json() const {
  // Created as an array up front so that an action without targets serializes as [] and not as
  // null. The targets keep the order of the vector.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : targets) list.push_back(t.to_json());
  return {{"action", action.to_json()}, {"targets", std::move(list)}};
}

PermanentActionRead read_review_permanent_delete_action(Connection& conn, std::string_view lifecycle_action_id) {
  static const std::string prefix = "permanent_action_readback_failed: ";
  auto row = first_row(conn, action_sql, {Value(std::string(lifecycle_action_id))});
  if (!row) return std::unexpected(prefix + row.error());
  if (!*row) return std::optional<ReviewPermanentDeleteActionRecord>();
  auto record = read_record_row<ReviewPermanentDeleteActionRecord>(**row, permanent_action_fields);
  if (!record) return std::unexpected(prefix + record.error());
  return std::optional(std::move(*record));
}

// Picks rows by action id alone, without checking that the action exists or what type it has;
// read_action_with_targets gets that check by reading the action first.
std::expected<std::vector<StoredPermanentDeleteTarget>, std::string> read_review_permanent_delete_targets(
    Connection& conn, std::string_view lifecycle_action_id) {
  return collect_rows<StoredPermanentDeleteTarget>(
      conn, targets_sql, lifecycle_action_id,
      {"permanent_action_target_readback_prepare_failed", "permanent_action_target_readback_failed",
       "permanent_action_target_collect_failed"},
      [](const Statement& s) { return read_record_row<StoredPermanentDeleteTarget>(s, stored_target_fields); });
}

PermanentReadback readback_review_permanent_delete_action(const shell::Shell& shell, std::string_view lifecycle_action_id) {
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  return read_action_with_targets(*conn, lifecycle_action_id);
}

PermanentReadback read_pending_review_permanent_delete_action(const shell::Shell& shell, std::string_view review_id) {
  // Trimming serves only this emptiness test. The query below binds review_id as it was passed,
  // surrounding spaces included.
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
  // The id was just found, so an absent action here means the row stopped matching between the two
  // reads, which no transaction holds together. It becomes an error so that the caller does not
  // take it for "nothing pending".
  if (found && !*found) return std::unexpected(std::string("pending_permanent_action_readback_missing"));
  return found;
}

}  // namespace db::reviews
