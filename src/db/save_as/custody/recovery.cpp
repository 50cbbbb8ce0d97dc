// Recovery activation: a later activation of an interrupted R3 candidate takes custody over
// under `shared_recovery` with a new runtime binding.
#include <algorithm>
#include <array>

#include "core/text.h"
#include "db/save_as/custody/custody.h"
#include "db/save_as/custody/support.h"
#include "db/save_as/create/record/row.h"

namespace db::save_as {
namespace {

using namespace custody_detail;
using Input = RecordCandidateRecoveryActivationInput;

// Recovery rebinds an existing receipt to a new runtime and moves it to `shared_recovery`, all
// inside one immediate transaction. The operation and the receipt are read first, then tested in a
// fixed order: identity, replay, and last the caller's expectations with the receipt's
// eligibility. The update repeats most of these conditions in its WHERE clause and raises the
// revision by one, which is how a repeated call is later recognised. The changed row is read back
// before the commit.
bool identity_holds(const Input& in, const SaveAsOperationRecord& op, const SaveAsCandidateCustodyReceipt& r) {
  return op.stage == SaveAsOperationStage::r3_activation_pending && same_owner(op, in.owner) &&
         op.target_file_ref_id == in.candidate_file_ref_id && r.receipt_id == in.receipt_id &&
         same_owner(r, in.owner) && r.candidate_file_ref_id == in.candidate_file_ref_id;
}

// Say the caller expected revision 4 and the first call moved the receipt to 5. A retry that still
// expects 4 finds 5 with the same runtime and counts as done. Had another write moved it on to 6,
// the retry would end as a revision conflict.
bool already_recovered(const Input& in, const SaveAsCandidateCustodyReceipt& r) {
  return same_runtime(r, in.runtime) && r.revision == in.expected_custody_revision + 1 &&
         r.current_custody_authority == "shared_recovery" && r.custody_state == "transferred";
}

// Handle and generation are compared as optionals, so a receipt that was planned but never
// activated matches a request that leaves both empty.
bool expectation_holds(const Input& in, const SaveAsCandidateCustodyReceipt& r) {
  return r.revision == in.expected_custody_revision && r.runtime_handle == in.expected_runtime_handle &&
         r.runtime_consumer_id == in.expected_runtime_consumer_id &&
         r.runtime_generation == in.expected_runtime_generation;
}

// State and holder must both be listed. A receipt under `durable_cleanup`, or in a state such as
// `cleanup_claimed`, is refused, so recovery does not take over a candidate whose cleanup has
// begun.
bool eligible(const SaveAsCandidateCustodyReceipt& r) {
  constexpr std::array<std::string_view, 4> states = {"activation_planned", "activated_held", "transfer_pending",
                                                      "transferred"};
  constexpr std::array<std::string_view, 4> holders = {"r3_authority", "shared_recovery", "outputs_adapter",
                                                       "outputs_lifecycle"};
  return std::ranges::find(states, r.custody_state) != states.end() &&
         std::ranges::find(holders, r.current_custody_authority) != holders.end();
}

}  // namespace

CustodyResult record_save_as_candidate_recovery_activation(const shell::Shell& shell, const Input& in,
                                                           const core::WallClock& clock) {
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  // Checked before the transaction begins, so bad input never takes the write lock. Generation 0
  // is accepted, and the texts are stored untrimmed.
  if (core::trim_white_space(in.runtime.handle).empty() || core::trim_white_space(in.runtime.consumer_id).empty() ||
      in.runtime.generation < 0)
    return fail(custody_identity_mismatch);
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return fail(custody_storage_failed);
  auto op = read_save_as_operation_row(*conn, in.operation_id);
  if (!op) return std::unexpected(std::string(op.error()));
  if (!*op) return fail(custody_operation_not_found);
  auto current = read_present_custody_receipt(*conn, in.operation_id);
  if (!current) return std::unexpected(current.error());
  const SaveAsCandidateCustodyReceipt& receipt = *current;
  // Identity comes before the replay test, so a repeated call with another owner or file gets a
  // mismatch and not the receipt.
  if (!identity_holds(in, **op, receipt)) return fail(custody_identity_mismatch);
  // This has to come before expectation_holds, because the first successful call already raised
  // the revision and a retry would fail there.
  if (already_recovered(in, receipt)) {
    if (!tx->commit()) return fail(custody_response_loss);
    return receipt;
  }
  if (!expectation_holds(in, receipt) || !eligible(receipt)) return fail(custody_revision_conflict);
  auto now = now_text(clock);
  if (!now) return std::unexpected(now.error());
  // Handle and generation are matched with IS because `=` is not true for NULL in SQL, and a
  // planned receipt holds NULL in both. The holder list is not repeated in the WHERE clause; that
  // rule rests on eligible() above.
  auto back = update_one_and_read_back(
      *conn,
      "UPDATE manuscript_save_as_candidate_custody SET revision=revision+1,runtime_handle=?1,runtime_generation=?2,"
      "runtime_consumer_id=?3,current_custody_authority='shared_recovery',custody_state='transferred',updated_at=?4 "
      "WHERE operation_id=?5 AND receipt_id=?6 AND revision=?7 AND owner_type=?8 AND owner_id=?9 AND channel=?10 "
      "AND candidate_file_ref_id=?11 AND runtime_handle IS ?12 AND runtime_generation IS ?13 "
      "AND runtime_consumer_id=?14 "
      "AND custody_state IN ('activation_planned','activated_held','transfer_pending','transferred')",
      {in.runtime.handle, in.runtime.generation, in.runtime.consumer_id, *now, in.operation_id, in.receipt_id,
       in.expected_custody_revision, in.owner.owner_type, in.owner.owner_id, in.owner.channel, in.candidate_file_ref_id,
       value_or_null(in.expected_runtime_handle), value_or_null(in.expected_runtime_generation),
       in.expected_runtime_consumer_id},
      custody_revision_conflict, in.operation_id);
  if (!back) return back;
  // If the change did land in spite of this error, the same request sent again is answered by
  // already_recovered.
  if (!tx->commit()) return fail(custody_response_loss);
  return back;
}

}  // namespace db::save_as
