// Pieces shared by the stage writers: the forward stage compare-and-set and the read-back and
// COMMIT that end every successful stage.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "db/database.h"
#include "db/reviews/lifecycle_action.h"

namespace db::reviews {

// A stage write's start: its BEGIN IMMEDIATE transaction and the action as it stands.
struct StageWriteStart {
  Transaction tx;
  ReviewLifecycleActionRecord action;
};

// Begins the transaction (a failure is `begin_failed` + the database text) and reads the action,
// which must exist. A writer that does not serve permanent deletes names its refusal's detail in
// `permanent_refusal`; such an action is then refused with it.
std::expected<StageWriteStart, ReviewLifecycleError> begin_stage_write(
    Connection& conn, std::string_view lifecycle_action_id, std::string_view begin_failed,
    std::optional<std::string_view> permanent_refusal = std::nullopt);

// Moves a pending action at (revision, stage) to `to_stage`, adding 1 to the revision and
// clearing the last error. Answers the number of changed rows.
std::expected<std::int64_t, DbError> move_stage(Connection& conn, std::string_view to_stage,
                                                std::string_view lifecycle_action_id, std::int64_t expected_revision,
                                                std::string_view expected_stage);

// Reads the action back (a missing row is `missing_message`) and commits.
ActionResult read_back_and_commit(Connection& conn, Transaction& tx, std::string_view lifecycle_action_id,
                                  std::string_view missing_message);

// The texts of a stage write's end: the update's failure (its database text follows), a lost
// compare-and-set, and a row missing at read-back.
struct StageWriteTexts {
  std::string_view update_failed, cas_lost, readback_missing;
};

// Ends a stage write whose UPDATE answered `changed`: exactly one row must have moved, then the
// action is read back and committed.
ActionResult finish_stage_write(Connection& conn, Transaction& tx, const std::expected<std::int64_t, DbError>& changed,
                                std::string_view lifecycle_action_id, const StageWriteTexts& texts);

// The compact JSON array of the four refresh keys that every lifecycle effect row carries.
const std::string& review_lifecycle_refresh_keys_text();

// Commits a transaction that wrote nothing and answers the record as it was read.
ActionResult commit_unchanged(Transaction& tx, ReviewLifecycleActionRecord record);

}  // namespace db::reviews
