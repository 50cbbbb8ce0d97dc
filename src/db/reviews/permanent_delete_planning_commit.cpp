// The planning commit: a compare-and-set of a prepared action to planning_committed, answered
// from stored state when it is repeated after success.
#include "core/time.h"
#include "db/reviews/permanent_delete_writers.h"

namespace db::reviews {

PermanentActionResult record_review_permanent_delete_planning_commit(const shell::Shell& shell,
                                                                     const RecordPermanentPlanningCommitInput& in) {
  using Error = std::unexpected<std::string>;
  // Shared by the check before the update and the row count after it, so a caller sees one code
  // for both.
  static const std::string cas_conflict = "review_permanent_delete_planning_cas_conflict";
  auto conn = open_database(shell);
  if (!conn) return Error(conn.error());
  // The write transaction starts before the action is read, so no other writer can change it
  // between the checks and the update.
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return Error(tx.error().message);
  auto action = read_review_permanent_delete_action(*conn, in.lifecycle_action_id);
  if (!action) return Error(action.error());
  if (!*action) return Error("review_lifecycle_action_not_found");
  const auto& a = **action;
  // The expected revision is left out on purpose of this test: a first commit sent with revision 0
  // leaves the row at 1, and the same request repeated still says 0.
  bool replay = a.current_stage == "planning_committed" && a.committed_planning_epoch == in.committed_planning_epoch &&
                a.committed_planning_revision == in.committed_planning_revision && a.impact_digest == in.impact_digest;
  if (replay) {
    if (auto committed = tx->commit(); !committed) return Error(committed.error().message);
    return std::move(**action);
  }
  // The epoch must be the one expected at prepare, and the revision the one planned there.
  bool committable = a.current_stage == "prepared" && a.revision == in.expected_revision && !a.terminal_result &&
                     a.impact_digest == in.impact_digest && a.expected_planning_epoch == in.committed_planning_epoch &&
                     a.planned_committed_planning_revision == in.committed_planning_revision;
  if (!committable) return Error(cas_conflict);
  // The WHERE clause repeats the stage, revision, digest and open-result conditions, so the update
  // itself enforces them.
  auto changed = conn->execute(
      "UPDATE review_lifecycle_actions SET revision=revision+1,current_stage='planning_committed',"
      "committed_planning_epoch=?1,committed_planning_revision=?2,updated_at=?3 WHERE lifecycle_action_id=?4 AND "
      "revision=?5 AND current_stage='prepared' AND terminal_result IS NULL AND impact_digest=?6",
      {Value(in.committed_planning_epoch), Value(in.committed_planning_revision), Value(core::now_rfc3339_utc()),
       Value(in.lifecycle_action_id), Value(in.expected_revision), Value(in.impact_digest)});
  if (!changed) return Error(changed.error().message);
  // No matching row is a conflict, and the function returns before the commit.
  if (*changed != 1) return Error(cas_conflict);
  // Read again because the earlier copy still has the old revision, stage and update time.
  auto stored = read_review_permanent_delete_action(*conn, in.lifecycle_action_id);
  if (!stored) return Error(stored.error());
  if (!*stored) return Error("permanent_action_readback_missing");
  if (auto committed = tx->commit(); !committed) return Error(committed.error().message);
  return std::move(**stored);
}

}  // namespace db::reviews
