// The end of an action: completion after the recycle effect, or a recorded failure that either
// leaves the action pending (retryable) or closes it with a failure terminal result.
#include <array>

#include "db/reviews/lifecycle_stages.h"
#include "db/reviews/stage_write.h"

namespace db::reviews {
namespace {

// "completed" is not in this list, so a failure report cannot close an action as a success.
constexpr std::array<std::string_view, 7> failure_results = {
    "cancelled_before_mutation", "planning_conflict",       "identity_conflict",    "source_state_conflict",
    "recycle_entry_conflict",    "already_terminal_by_other_action", "non_retryable_failure"};

// The flag and the terminal result must agree: a retryable failure carries none, a final one
// carries a listed result. For example, retryable with "planning_conflict" is refused, and so is
// non-retryable with no result.
bool outcome_valid(const RecordActionFailureInput& in) {
  if (in.error_code.empty()) return false;
  if (in.retryable) return !in.terminal_result;
  if (!in.terminal_result) return false;
  for (auto r : failure_results)
    if (r == *in.terminal_result) return true;
  return false;
}

}  // namespace

ActionResult complete_review_lifecycle_action(Connection& conn, const CompleteActionInput& in) {
  auto start = begin_stage_write(conn, in.lifecycle_action_id, "complete begin failed: ");
  if (!start) return std::unexpected(start.error());
  auto& [tx, action] = *start;
  // A repeated completion is answered from the stored row before the revision is checked, because
  // the first completion already raised it and the caller still holds the old one.
  if (action.current_stage == "completed" && action.terminal_result == "completed")
    return commit_unchanged(tx, std::move(action));
  // The stage must equal both the caller's expectation and "recycle_effect_recorded", so no caller
  // can complete from an earlier stage by naming it.
  if (action.revision != in.expected_revision || action.current_stage != in.expected_stage ||
      action.current_stage != "recycle_effect_recorded" || action.terminal_result)
    return std::unexpected(stage_conflict("complete stage CAS expectation failed"));
  // The WHERE clause repeats the expectation, so the write itself decides whether it still holds.
  // Binding ?1 twice gives updated_at and terminal_at the same time, and the error of an earlier
  // retryable failure is cleared.
  auto changed = conn.execute(
      "UPDATE review_lifecycle_actions SET revision=revision+1,current_stage='completed',terminal_result='completed',"
      "last_error_code=NULL,last_error_retryable=0,updated_at=?1,terminal_at=?1 WHERE lifecycle_action_id=?2 AND "
      "revision=?3 AND current_stage=?4 AND terminal_result IS NULL",
      {lifecycle_now(), in.lifecycle_action_id, in.expected_revision, in.expected_stage});
  return finish_stage_write(conn, tx, changed, in.lifecycle_action_id,
                            {"complete stage update failed: ", "complete stage CAS lost",
                             "complete readback missing"});
}

ActionResult record_review_lifecycle_action_failure(Connection& conn, const RecordActionFailureInput& in) {
  // Checked before the transaction begins, so a bad outcome is refused without touching the
  // database.
  if (!outcome_valid(in))
    return std::unexpected(lifecycle_conflict("review_lifecycle_input_invalid", "failure outcome is invalid"));
  auto start = begin_stage_write(conn, in.lifecycle_action_id, "failure begin failed: ");
  if (!start) return std::unexpected(start.error());
  auto& [tx, action] = *start;
  if (action.terminal_result) {
    // Only the same terminal failure repeated after a lost reply is answered.
    if (!in.retryable && in.terminal_result == action.terminal_result && action.last_error_code == in.error_code)
      return commit_unchanged(tx, std::move(action));
    return std::unexpected(lifecycle_conflict("review_lifecycle_terminal_conflict", "action is already terminal"));
  }
  // A retryable failure sent twice with the same revision stops here the second time, since the
  // first report raised the revision.
  if (action.revision != in.expected_revision || action.current_stage != in.expected_stage)
    return std::unexpected(stage_conflict("failure stage CAS expectation failed"));
  // The stage is left alone so that work can resume from it. A retryable failure at revision 4 in
  // "planning_committed" gives revision 5 in the same stage, with terminal_result and terminal_at
  // both null; the next writer must expect 5. A final failure sets both.
  auto changed = conn.execute(
      "UPDATE review_lifecycle_actions SET revision=revision+1,last_error_code=?1,last_error_retryable=?2,"
      "terminal_result=?3,updated_at=?4,terminal_at=CASE WHEN ?3 IS NULL THEN NULL ELSE ?4 END WHERE "
      "lifecycle_action_id=?5 AND revision=?6 AND current_stage=?7 AND terminal_result IS NULL",
      {in.error_code, std::int64_t{in.retryable ? 1 : 0}, in.terminal_result ? Value(*in.terminal_result) : Value(nullptr),
       lifecycle_now(), in.lifecycle_action_id, in.expected_revision, in.expected_stage});
  return finish_stage_write(conn, tx, changed, in.lifecycle_action_id,
                            {"failure stage update failed: ", "failure stage CAS lost",
                             "failure readback missing"});
}

}  // namespace db::reviews
