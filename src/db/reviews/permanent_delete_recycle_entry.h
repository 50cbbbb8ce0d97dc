// The review's recycle entry as the permanent-delete writers check it before and after they
// make it terminal.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace db::reviews {

struct RecycleEntryState {
  std::string id;
  std::string entity_type;
  std::string entity_id;
  std::string entity_deleted_at;
  std::optional<std::string> created_by_lifecycle_action_id;
  std::int64_t can_restore = 0;
  std::string restore_status;
  std::optional<std::string> terminal_lifecycle_action_id;
  std::optional<std::string> terminal_at;
  std::int64_t revision = 0;
  std::optional<std::string> deleted_at;

  // Still the live, restorable entry of this review that `source_delete_action_id` created.
  bool restorable_entry_of(std::string_view review_id, std::string_view source_delete_action_id,
                           std::int64_t expected_revision) const;
};

// The entry by id, or absent; the error is the database layer's message.
std::expected<std::optional<RecycleEntryState>, std::string> read_recycle_entry_state(Connection& conn,
                                                                                      std::string_view id);

}  // namespace db::reviews
