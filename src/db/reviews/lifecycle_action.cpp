/*
 * Reads rows of review_lifecycle_actions into records and supplies the small rules the stage
 * writers share. Lookups narrow step by step: read_action_where runs the query,
 * read_existing_action turns an absent row into a rejection, and
 * read_review_lifecycle_action_expecting also demands a pending action at a given revision and
 * stage. A stage writer uses the last one just before it moves the stage, on the connection that
 * holds its transaction.
 */
#include "db/reviews/lifecycle_action.h"

#include <nlohmann/json.hpp>

#include "core/ascii_token.h"
#include "core/time.h"
#include "db/reviews/record_fields.h"
#include "db/reviews/row_columns.h"

namespace db::reviews {

// Rows mapped by map_review_lifecycle_action_row must be selected with this list, so a column
// added or moved here needs the same change in lifecycle_action_fields.
const std::string action_columns =
    "lifecycle_action_id,revision,operation_type,review_id,project_id,expected_review_source_state,"
    "expected_review_updated_at,expected_review_deleted_at,target_review_updated_at,target_review_deleted_at,"
    "expected_planning_epoch,expected_planning_revision,planned_committed_planning_revision,"
    "committed_planning_epoch,committed_planning_revision,planning_effect_id,source_delete_action_id,"
    "exact_recycle_entry_id,operation_log_effect_id,recycle_effect_id,current_stage,terminal_result,"
    "last_error_code,last_error_retryable,created_at,updated_at,terminal_at";

nlohmann::ordered_json ReviewLifecycleActionRecord::to_json() const { return core::fields_json(*this, lifecycle_action_fields); }

std::expected<ReviewLifecycleActionRecord, std::string> map_review_lifecycle_action_row(const Statement& row) {
  return read_record_row<ReviewLifecycleActionRecord>(row, lifecycle_action_fields);
}

// `where` is pasted into the SQL text while `key` is bound, so `where` must be fixed clause text
// and outside values belong in `key`. No ordering is added: a clause that can match several rows
// must bring its own.
std::expected<std::optional<ReviewLifecycleActionRecord>, ReviewLifecycleError> read_action_where(
    Connection& conn, std::string_view where, std::string_view key, std::string_view context) {
  auto fail = [context](const std::string& e) { return storage_failure_with_context(context, e); };
  auto row = first_row(conn, "SELECT " + action_columns + " FROM review_lifecycle_actions WHERE " + std::string(where),
                       {std::string(key)});
  if (!row) return std::unexpected(fail(row.error()));
  // No row is a success with an empty optional; only query and mapping failures become errors.
  if (!*row) return std::optional<ReviewLifecycleActionRecord>();
  auto record = map_review_lifecycle_action_row(**row);
  if (!record) return std::unexpected(fail(record.error()));
  return std::optional<ReviewLifecycleActionRecord>(std::move(*record));
}

std::expected<std::optional<ReviewLifecycleActionRecord>, ReviewLifecycleError> read_review_lifecycle_action(
    Connection& conn, std::string_view lifecycle_action_id) {
  return read_action_where(conn, "lifecycle_action_id=?1", lifecycle_action_id, "action readback failed: ");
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
  // A closed action, a moved revision and another stage give the same conflict. With the row at
  // revision 4, a caller expecting 3 is refused even when the stage matches.
  if (action->terminal_result || action->revision != expected_revision || action->current_stage != expected_stage)
    return std::unexpected(stage_conflict("effect stage CAS expectation failed"));
  return action;
}

// The rank is the index in this array, so the order of the names is the order of the stages:
// "operation_log_recorded" is found at index 2. Callers compare ranks to see whether a stage has
// been passed.
std::optional<int> review_lifecycle_stage_rank(std::string_view stage) {
  static constexpr std::string_view stages[] = {"prepared", "planning_committed", "operation_log_recorded",
                                                "recycle_effect_recorded", "completed"};
  for (int i = 0; i < 5; ++i)
    if (stages[i] == stage) return i;
  return std::nullopt;
}

bool is_lifecycle_action_id(std::string_view id) { return core::is_ascii_token(id, 240, "-:_"); }

std::string effect_base(std::string_view lifecycle_action_id) {
  return "review-lifecycle:" + std::string(lifecycle_action_id);
}

std::string lifecycle_now() { return core::now_rfc3339_utc(); }

}  // namespace db::reviews
