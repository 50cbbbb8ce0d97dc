// Dismissal of a containment notice: a receipt and its event, and no change to the operation.
#include "db/save_as/commit/d2.h"
#include "db/save_as/commit/support.h"
#include "db/save_as/commit/unknown/reconciliation_events.h"
#include "db/save_as/commit/unknown/reconciliation_receipts.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/record/timestamp.h"

namespace db::save_as {

using namespace d2_detail;

// The permit consists of both revisions, the fence token and a contained or conflict stage. The
// new receipt alone hides the notice, because the listing of visible containments leaves out
// operations that have a dismiss_notice receipt.
D2Result dismiss_contained_save_as_d2_notice(const shell::Shell& shell, const std::string& actor,
                                             const SaveAsD2DismissInput& in, const core::WallClock& clock) {
  auto conn = open_database(shell);
  if (!conn) return storage("could not open D2 dismiss authority");
  if (in.action_id.empty() || in.containment_fence_token.empty())
    return input_invalid("dismiss action and containment fence token are required");
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return storage("could not begin D2 notice dismiss transaction");
  // A repeated action id is answered from its receipt before the permit is compared, so a retry
  // succeeds even if the operation has moved on since the first dismissal.
  auto replayed = save_as_reconciliation_receipt_exists(*conn, in.operation_id, "dismiss_notice", in.action_id);
  if (!replayed) return storage("dismiss receipt readback failed");
  if (*replayed) return replay_recorded(*conn, *tx, in.operation_id, "dismiss");
  auto read = read_present_save_as_operation(*conn, in.operation_id, "dismiss operation readback");
  if (!read) return pass(read.error());
  SaveAsOperationRecord& row = *read;
  // The exact revisions are part of the permit, so a dismissal racing a confirmation either
  // lands first or is refused.
  if (row.revision != in.expected_operation_revision || row.commit_fence_revision != in.expected_fence_revision ||
      row.containment_fence_token != in.containment_fence_token ||
      (row.stage != SaveAsOperationStage::d2_reconciliation_contained &&
       row.stage != SaveAsOperationStage::d2_reconciliation_conflict))
    return conflict("D2_UNKNOWN_STALE_PERMIT", "dismiss permit does not match authoritative containment state",
                    "token", std::nullopt, format_save_as_composite_state(row));
  // This time goes to the receipt and its event only. The row keeps its updated_at, so its place
  // in the ordered listings does not change.
  const std::string at = next_save_as_timestamp(row.updated_at, clock);
  // The same row is passed as before and after, so the receipt shows equal expected and resulting
  // revisions, for example 5 and 5, which marks an action that changed nothing.
  if (!record_d2_reconciliation_action(
          *conn, row, row, {"dismiss_notice", in.action_id, actor, "notice_dismissed", "d2_containment_notice_dismissed", at}))
    return storage("dismiss receipt write failed");
  // After a failed commit the caller can't tell whether the receipt was stored. Sending the same
  // action id again settles it: the probe finds the receipt, or the dismissal is done anew.
  if (!tx->commit()) return storage("dismiss commit response was lost");
  return SaveAsD2CommandResult{std::move(row), std::nullopt, "dismissed"};
}

}  // namespace db::save_as
