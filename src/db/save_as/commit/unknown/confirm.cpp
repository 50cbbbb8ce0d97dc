// Confirmation of a contained D2 by its containment actor: settles the operation terminally
// with a registered file reference, or in conflict with the code the inspection found.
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

// Registers the file reference first, because the operation update stores its id. Both writes and
// the receipt share the caller's transaction, so a rejection at any step returns before the
// commit.
D2Result settle_terminal(Connection& conn, Transaction& tx, const SaveAsOperationRecord& row, const std::string& actor,
                         const SaveAsD2ConfirmInput& in, const std::string& now) {
  // The inspection has just found no row at this target under the same write lock, so on this path
  // registration inserts a new one.
  auto registered = register_save_as_target_file_ref(conn, row, now);
  if (!registered) return pass(registered.error());
  // The WHERE clause repeats the revision, fence revision, stage and token that were read. A row
  // at revision 7 and fence 3 moves to 8 and 4, and a second update still holding 7 and 3 matches
  // nothing, which settle_fenced_write reports as a conflict. `d2_readback_revision` receives the
  // reference's `updated_at` text.
  auto changed = conn.execute(
      "UPDATE manuscript_save_as_operations SET revision=revision+1,commit_fence_revision=commit_fence_revision+1,"
      "stage='d2_reconciled_terminal',d2_commit_state='confirmed',reconciliation_state='resolved',"
      "target_file_ref_id=?1,d2_readback_revision=?2,reconciliation_result_code=?3,blocking_code=NULL,"
      "reconciliation_resolved_at=?4,updated_at=?4,terminal_at=?4 "
      "WHERE operation_id=?5 AND revision=?6 AND commit_fence_revision=?7 "
      "AND stage='d2_reconciliation_contained' AND containment_fence_token=?8",
      {registered->file_ref.id, registered->file_ref.updated_at, std::string("file_ref_reconciled_non_success"), now,
       row.operation_id, row.revision, row.commit_fence_revision, in.containment_fence_token});
  // The callback gets the operation as re-read after the update, while `row` still holds the state
  // before it, so the receipt can record both. It runs before the commit.
  return settle_fenced_write(
      conn, tx, changed, row.operation_id, "reconciled", {"D2 confirm"}, [&](const SaveAsOperationRecord& after) {
        return record_d2_reconciliation_action(
            conn, row, after,
            {"confirm", in.action_id, actor, "file_ref_reconciled_non_success", "d2_reconciled_terminal", now});
      });
}

// Records the finding as a committed result with state "conflict", not as a rejection, since a
// rejection would leave without committing and the blocked stage would be lost. No file reference
// is registered.
D2Result settle_conflict(Connection& conn, Transaction& tx, const SaveAsOperationRecord& row, const std::string& actor,
                         const SaveAsD2ConfirmInput& in, const std::string& now, std::string_view code) {
  // The code goes into both the result and the blocking column. `terminal_at` is set as for a
  // settled operation, but `reconciliation_resolved_at` is not.
  auto changed = conn.execute(
      "UPDATE manuscript_save_as_operations SET revision=revision+1,commit_fence_revision=commit_fence_revision+1,"
      "stage='d2_reconciliation_conflict',d2_commit_state='blocked',reconciliation_state='blocked',"
      "reconciliation_result_code=?1,blocking_code=?1,updated_at=?2,terminal_at=?2 "
      "WHERE operation_id=?3 AND revision=?4 AND commit_fence_revision=?5 "
      "AND stage='d2_reconciliation_contained' AND containment_fence_token=?6",
      {std::string(code), now, row.operation_id, row.revision, row.commit_fence_revision, in.containment_fence_token});
  return settle_fenced_write(
      conn, tx, changed, row.operation_id, "conflict", {"D2 confirm conflict"},
      [&](const SaveAsOperationRecord& after) {
        return record_d2_reconciliation_action(
            conn, row, after, {"conflict", in.action_id, actor, code, "d2_confirm_physical_conflict_recorded", now});
      });
}

// One confirm action can end in either receipt kind, so both are looked up under the same action
// id. A failed lookup is an error, not "false", which would let the action run again.
std::expected<bool, SaveAsAuthorityRejection> already_recorded(Connection& conn, const SaveAsD2ConfirmInput& in) {
  auto confirm = save_as_reconciliation_receipt_exists(conn, in.operation_id, "confirm", in.action_id);
  if (!confirm) return storage("D2 confirm receipt readback failed");
  if (*confirm) return true;
  auto conflict_receipt = save_as_reconciliation_receipt_exists(conn, in.operation_id, "conflict", in.action_id);
  if (!conflict_receipt) return storage("D2 confirm conflict receipt readback failed");
  return *conflict_receipt;
}

}  // namespace

D2Result confirm_contained_save_as_d2(const shell::Shell& shell, const std::string& actor,
                                      const SaveAsD2ConfirmInput& in, const core::WallClock& clock) {
  auto conn = open_database(shell);
  if (!conn) return storage("could not open D2 confirm authority");
  if (in.action_id.empty() || in.containment_fence_token.empty())
    return input_invalid("confirm action and containment fence token are required");
  // The write lock is taken up front, so the replay test, the checks, the file read and the update
  // all work on one unchanging database state.
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return storage("could not begin D2 confirm transaction");
  // Replay is tested before the stage and token. The first run moved the operation out of the
  // contained stage, so a repeated request would otherwise be refused as stale and not answered.
  auto replayed = already_recorded(*conn, in);
  if (!replayed) return pass(replayed.error());
  if (*replayed) return replay_recorded(*conn, *tx, in.operation_id, "D2 confirm");
  auto read = read_present_save_as_operation(*conn, in.operation_id, "D2 confirm operation readback");
  if (!read) return pass(read.error());
  // A reference into `read`, which has to stay alive until the settle functions return.
  const SaveAsOperationRecord& row = *read;
  if (auto mismatch = check_save_as_operation_expectation(row, in.expected)) return pass(*mismatch);
  if (row.stage != SaveAsOperationStage::d2_reconciliation_contained || row.containment_fence_token != in.containment_fence_token)
    return conflict("D2_UNKNOWN_STALE_PERMIT", "confirm permit does not match the authoritative contained stage",
                    "token", std::nullopt, format_save_as_composite_state(row));
  auto owner = read_containment_actor_generation(*conn, row.operation_id);
  if (!owner) return storage("containment actor receipt readback failed");
  // An operation without a containment receipt is refused like one contained by another actor; the
  // expected value is then empty.
  if (!*owner || **owner != actor)
    return conflict("D2_UNKNOWN_STALE_PERMIT", "confirm actor is not the durable containment owner", "identity", *owner,
                    actor);
  // One timestamp serves the operation row, a newly registered reference and the receipt, so they
  // agree.
  const std::string now = next_save_as_timestamp(row.updated_at, clock);
  auto finding = inspect_d2_reconciliation(*conn, row);
  // A failed inspection commits nothing and leaves the operation contained. An empty finding
  // settles it terminally, and a code settles it in conflict.
  if (!finding) return pass(finding.error());
  if (!*finding) return settle_terminal(*conn, *tx, row, actor, in, now);
  return settle_conflict(*conn, *tx, row, actor, in, now, **finding);
}

}  // namespace db::save_as
