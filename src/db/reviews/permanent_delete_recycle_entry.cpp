/*
 * Loads one recycle entry by id and decides whether it is still in the state a permanent delete
 * may start from.
 */
#include "db/reviews/permanent_delete_recycle_entry.h"

#include "db/reviews/row_columns.h"

namespace db::reviews {

// Every condition must hold, and the creator id is tested for presence before it is dereferenced.
// An entry that already has a terminal action, a deletion time or another revision fails: with
// expected_revision 3, an entry at 4 has changed since the plan and is refused.
bool RecycleEntryState::restorable_entry_of(std::string_view review_id, std::string_view source_delete_action_id,
                                            std::int64_t expected_revision) const {
  return entity_type == "review" && entity_id == review_id && created_by_lifecycle_action_id &&
         *created_by_lifecycle_action_id == source_delete_action_id && can_restore == 1 &&
         restore_status == "not_started" && !terminal_lifecycle_action_id && revision == expected_revision &&
         !deleted_at;
}

std::expected<std::optional<RecycleEntryState>, std::string> read_recycle_entry_state(Connection& conn,
                                                                                      std::string_view id) {
  RecycleEntryState e;
  // Columns land in the variables by position, so the SELECT list and the arguments after the
  // bound id must keep the same order.
  auto found = read_first_row_into(
      conn,
      "SELECT id,entity_type,entity_id,entity_deleted_at,created_by_lifecycle_action_id,can_restore,restore_status,"
      "terminal_lifecycle_action_id,terminal_at,revision,deleted_at FROM recycle_entries WHERE id=?1",
      {Value(std::string(id))}, e.id, e.entity_type, e.entity_id, e.entity_deleted_at, e.created_by_lifecycle_action_id,
      e.can_restore, e.restore_status, e.terminal_lifecycle_action_id, e.terminal_at, e.revision, e.deleted_at);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<RecycleEntryState>();
  return std::optional(std::move(e));
}

}  // namespace db::reviews
