// The review lifecycle action: one row of review_lifecycle_actions as a record, its readers,
// the stage ranks and the deterministic effect identifiers. Every function runs on the
// caller's connection and inside the caller's transaction; none begins or commits one.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"
#include "db/reviews/action_progress.h"
#include "db/reviews/lifecycle_error.h"
#include "db/reviews/lifecycle_inputs.h"

namespace db::reviews {

// The prepared input as the row keeps it, with the action's progress.
struct ReviewLifecycleActionRecord : PrepareActionInput, ActionProgress {
  // The 27 keys in column order; absent optional values are written as null.
  nlohmann::ordered_json to_json() const;
};

using ActionResult = std::expected<ReviewLifecycleActionRecord, ReviewLifecycleError>;

inline constexpr std::string_view soft_delete_type = "review_soft_delete";
inline constexpr std::string_view restore_type = "review_restore";
inline constexpr std::string_view permanent_delete_type = "review_permanent_delete";

// The 27 column names in table order, joined by commas.
extern const std::string action_columns;

// Maps a row selected with action_columns; the error is the database's text.
std::expected<ReviewLifecycleActionRecord, std::string> map_review_lifecycle_action_row(const Statement& row);

// The action in the first row whose `where` clause holds with ?1 bound to `key`, or absent; a
// failure is `context` + the text.
std::expected<std::optional<ReviewLifecycleActionRecord>, ReviewLifecycleError> read_action_where(
    Connection& conn, std::string_view where, std::string_view key, std::string_view context);

// Absent when no row has the identifier; a failure is "action readback failed: " + the text.
std::expected<std::optional<ReviewLifecycleActionRecord>, ReviewLifecycleError> read_review_lifecycle_action(
    Connection& conn, std::string_view lifecycle_action_id);
// The action, pending, at exactly this revision and stage.
ActionResult read_review_lifecycle_action_expecting(Connection& conn, std::string_view lifecycle_action_id,
                                                    std::int64_t expected_revision, std::string_view expected_stage);
// Like read_review_lifecycle_action, but a missing row is "action not found".
ActionResult read_existing_action(Connection& conn, std::string_view lifecycle_action_id);

// prepared 0, planning_committed 1, operation_log_recorded 2, recycle_effect_recorded 3,
// completed 4; any other text has no rank.
std::optional<int> review_lifecycle_stage_rank(std::string_view stage);

// The action id rule of every review lifecycle action: 1 to 240 of [A-Za-z0-9:_-].
bool is_lifecycle_action_id(std::string_view id);

// "review-lifecycle:" + action id, the base of every effect identifier.
std::string effect_base(std::string_view lifecycle_action_id);

// The current time of every lifecycle write.
std::string lifecycle_now();

}  // namespace db::reviews
