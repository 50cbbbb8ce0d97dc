// Read-only lookups that let the interface find an interrupted action again.
#include "db/reviews/lifecycle_stages.h"
#include "db/reviews/row_columns.h"

namespace db::reviews {

OptionalAction readback_review_lifecycle_action(Connection& conn, std::string_view lifecycle_action_id) {
  return read_review_lifecycle_action(conn, lifecycle_action_id);
}

// The lookup in prepare has no such type filter, so a review with a pending permanent delete is
// refused there while this answers no action.
OptionalAction read_pending_review_lifecycle_action(Connection& conn, std::string_view review_id) {
  return read_action_where(conn,
                           "review_id=?1 AND terminal_result IS NULL AND operation_type<>'review_permanent_delete'",
                           review_id, "pending action readback failed: ");
}

std::expected<std::vector<ReviewLifecycleActionRecord>, ReviewLifecycleError> list_pending_review_lifecycle_actions(
    Connection& conn) {
  // Built on the first call and then reused. Ties on updated_at fall to created_at and then to the
  // unique action id, which keeps the order stable between calls.
  static const std::string sql = "SELECT " + action_columns +
                                 " FROM review_lifecycle_actions WHERE terminal_result IS NULL ORDER BY updated_at DESC, "
                                 "created_at DESC, lifecycle_action_id ASC";
  auto fail = [](const std::string& e) { return storage_failure_with_context("pending action list readback failed: ", e); };
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(storage_failure_with_context("pending action list prepare failed: ", stmt.error().message));
  std::vector<ReviewLifecycleActionRecord> out;
  while (true) {
    // A step gives an error, false at the end of the rows, or true with a row ready to map.
    auto row = stmt->step();
    if (!row) return std::unexpected(fail(row.error().message));
    if (!*row) break;
    auto record = map_review_lifecycle_action_row(*stmt);
    // One unreadable row fails the whole list, so a caller never takes a partial list for a
    // complete one.
    if (!record) return std::unexpected(fail(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace db::reviews
