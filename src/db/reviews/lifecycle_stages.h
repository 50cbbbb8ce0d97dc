// The ten review lifecycle operations on a caller's open connection. Each writer runs its checks
// and writes inside one BEGIN IMMEDIATE transaction of its own, reads the row back before COMMIT
// and rolls back on every refusal, so a rejected call changes nothing.
#pragma once
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/reviews/lifecycle_action.h"
#include "db/reviews/lifecycle_inputs.h"

namespace db::reviews {

ActionResult prepare_review_lifecycle_action(Connection& conn, const PrepareActionInput& input);
ActionResult record_review_lifecycle_planning_commit(Connection& conn, const RecordPlanningCommitInput& input);
ActionResult record_review_lifecycle_operation_log(Connection& conn, const OperationLogEffectInput& input);
ActionResult record_review_lifecycle_recycle_create(Connection& conn, const RecycleCreateEffectInput& input);
ActionResult record_review_lifecycle_recycle_restore(Connection& conn, const RecycleRestoreEffectInput& input);
ActionResult complete_review_lifecycle_action(Connection& conn, const CompleteActionInput& input);
ActionResult record_review_lifecycle_action_failure(Connection& conn, const RecordActionFailureInput& input);

using OptionalAction = std::expected<std::optional<ReviewLifecycleActionRecord>, ReviewLifecycleError>;
OptionalAction readback_review_lifecycle_action(Connection& conn, std::string_view lifecycle_action_id);
// The review's pending soft delete or restore; a pending permanent delete is not answered here.
OptionalAction read_pending_review_lifecycle_action(Connection& conn, std::string_view review_id);
// Every pending action of any type, most recently updated first.
std::expected<std::vector<ReviewLifecycleActionRecord>, ReviewLifecycleError> list_pending_review_lifecycle_actions(
    Connection& conn);

// Planning revisions are unsigned 128-bit numbers (a compiler extension type).
__extension__ typedef unsigned __int128 PlanningRevision;

// Decimal text of an unsigned 128-bit number: an optional "+", then digits only.
std::optional<PlanningRevision> parse_planning_revision(std::string_view text);
// Both texts parse and `planned` is `expected` + 1.
bool planning_revisions_follow(std::string_view expected, std::string_view planned);

}  // namespace db::reviews
