// Pieces shared by the stage writers: the forward stage compare-and-set and the read-back and
// COMMIT that end every successful stage.
#pragma once
#include <cstdint>
#include <expected>
#include <string_view>

#include "db/database.h"
#include "db/reviews/lifecycle_action.h"

namespace db::reviews {

// Moves a pending action at (revision, stage) to `to_stage`, adding 1 to the revision and
// clearing the last error. Answers the number of changed rows.
std::expected<std::int64_t, DbError> move_stage(Connection& conn, std::string_view to_stage,
                                                std::string_view lifecycle_action_id, std::int64_t expected_revision,
                                                std::string_view expected_stage);

// Reads the action back (a missing row is `missing_message`) and commits.
ActionResult read_back_and_commit(Connection& conn, Transaction& tx, std::string_view lifecycle_action_id,
                                  std::string_view missing_message);

// The compact JSON array of the four refresh keys that every lifecycle effect row carries.
const std::string& review_lifecycle_refresh_keys_text();

// Commits a transaction that wrote nothing and answers the record as it was read.
ActionResult commit_unchanged(Transaction& tx, ReviewLifecycleActionRecord record);

}  // namespace db::reviews
