// Containment of a bare unknown D2 by a successor process: inspects what the D2 left behind and
// fences the operation, contained or in conflict, with its receipt and event.
#include "core/uuid.h"
#include "db/save_as/commit/d2.h"
#include "db/save_as/commit/unknown/check.h"
#include "db/save_as/commit/support.h"
#include "db/save_as/commit/unknown/reconciliation_events.h"
#include "db/save_as/commit/unknown/reconciliation_receipts.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/record/timestamp.h"

namespace db::save_as {
namespace {

using namespace d2_detail;

// Holds the values in which the two endings of a containment differ, so that one UPDATE and one
// receipt call serve both. The views own nothing: the text behind a finding must outlive the
// Outcome made from it.
struct Outcome {
  std::string_view action_type, result_code, event_type, state, stage, d2_state, reconciliation_state;
  bool terminal;
};

// With no finding the operation is contained: D2 stays unknown, reconciliation is pending and the
// row is not terminal. A finding blocks both states, makes the row terminal, and its own text
// becomes the result code.
Outcome outcome_of(const std::optional<std::string_view>& finding) {
  if (!finding)
    return {"containment", "D2_UNKNOWN_CONTAINED", "d2_reconciliation_contained", "containment",
            "d2_reconciliation_contained", "unknown", "pending", false};
  return {"conflict", *finding, "d2_reconciliation_conflict_recorded", "conflict", "d2_reconciliation_conflict",
          "blocked", "blocked", true};
}

// A receipt of either type under this action id means the containment already happened.
std::expected<bool, SaveAsAuthorityRejection> already_recorded(Connection& conn, const SaveAsD2ContainmentInput& in) {
  for (std::string_view type : {"containment", "conflict"}) {
    auto found = save_as_reconciliation_receipt_exists(conn, in.operation_id, type, in.action_id);
    if (!found) return storage("containment receipt readback failed");
    if (*found) return true;
  }
  return false;
}

// Expects an open transaction and a row whose actor and stage the caller has already checked. The
// inspection comes first because its finding decides nearly every column the UPDATE writes.
D2Result contain(Connection& conn, Transaction& tx, const SaveAsOperationRecord& row, const std::string& actor,
                 const SaveAsD2ContainmentInput& in, const core::WallClock& clock) {
  auto finding = inspect_d2_reconciliation(conn, row);
  if (!finding) return pass(finding.error());
  auto token = core::new_uuid_v4();
  if (!token) return storage("D2 containment update failed");
  // One timestamp, derived from the row's previous updated_at and the clock, goes into the row,
  // the receipt and the event, so the three can be matched later.
  const std::string now = next_save_as_timestamp(row.updated_at, clock);
  const Outcome o = outcome_of(*finding);
  // The WHERE clause repeats the revisions and states read earlier, so a row that no longer fits
  // them is left untouched. Both revisions go up by one: a row at revision 4, fence 2 becomes 5
  // and 3, and a permit that names 4 and 2 stops matching. Blocking code and terminal time are
  // filled in for a conflict and set to NULL for a containment.
  auto changed = conn.execute(
      "UPDATE manuscript_save_as_operations SET revision=revision+1,commit_fence_revision=commit_fence_revision+1,"
      "containment_fence_token=?1,reconciliation_result_code=?2,stage=?3,d2_commit_state=?4,"
      "reconciliation_state=?5,blocking_code=?6,updated_at=?7,terminal_at=?8 "
      "WHERE operation_id=?9 AND revision=?10 AND commit_fence_revision=?11 "
      "AND stage='d2_commit_unknown' AND d1_commit_state='confirmed' AND d2_commit_state='unknown'",
      {*token, std::string(o.result_code), std::string(o.stage), std::string(o.d2_state),
       std::string(o.reconciliation_state), o.terminal ? Value(std::string(o.result_code)) : Value(nullptr), now,
       o.terminal ? Value(now) : Value(nullptr), row.operation_id, row.revision, row.commit_fence_revision});
  // The callback takes its expected revisions from `row`, as it was before the UPDATE, and the
  // resulting ones from `after`. Swapping the two would falsify the receipt.
  return settle_fenced_write(
      conn, tx, changed, row.operation_id, o.state, {"D2 containment"}, [&](const SaveAsOperationRecord& after) {
        return record_d2_reconciliation_action(conn, row, after,
                                               {o.action_type, in.action_id, actor, o.result_code, o.event_type, now});
      });
}

}  // namespace

D2Result contain_unknown_save_as_d2(const shell::Shell& shell, const std::string& actor,
                                    const SaveAsD2ContainmentInput& in, const core::WallClock& clock) {
  auto conn = open_database(shell);
  if (!conn) return storage("could not open D2 containment authority");
  if (actor.empty() || in.action_id.empty()) return input_invalid("containment action and actor identity are required");
  // An immediate transaction takes SQLite's write lock before the first read, so no other writer
  // can change the row between the checks and the UPDATE.
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return storage("could not begin D2 containment transaction");
  // The replay probe must come before the expected state is read. A first run has already moved
  // the stage and both revisions, while a repeated request still carries the old expected values.
  auto replayed = already_recorded(*conn, in);
  if (!replayed) return pass(replayed.error());
  if (*replayed) return replay_recorded(*conn, *tx, in.operation_id, "containment");
  auto read = read_expected_save_as_operation(*conn, in.operation_id, in.expected, "containment operation readback");
  if (!read) return pass(read.error());
  const SaveAsOperationRecord& row = *read;
  // The process generation that produced the operation may not contain it; the actor has to be a
  // different one.
  if (row.producer_process_generation == actor)
    return conflict("D2_UNKNOWN_STALE_PERMIT", "containment requires an independent successor process", "identity",
                    std::nullopt, actor);
  if (row.stage != SaveAsOperationStage::d2_commit_unknown || row.d1_commit_state != SaveAsCommitState::confirmed ||
      row.d2_commit_state != SaveAsCommitState::unknown)
    return conflict("D2_UNKNOWN_TERMINAL_STATE_CONFLICT", "only bare d2_commit_unknown may enter containment", "state",
                    std::string("d2_commit_unknown"), format_save_as_composite_state(row));
  return contain(*conn, *tx, row, actor, in, clock);
}

}  // namespace db::save_as
