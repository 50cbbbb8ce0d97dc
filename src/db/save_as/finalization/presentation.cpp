// P4 outcome acceptance and the finalization request: the row's creation and its binding to the
// owner lease.
#include "core/text.h"
#include "db/save_as/finalization/record/codes.h"
#include "db/save_as/finalization/finalization.h"
#include "db/save_as/finalization/record/timestamp.h"
#include "db/save_as/finalization/record/write.h"

namespace db::save_as {
namespace {

// Tells a repeated call from a conflicting one by comparing the receipt and, through the defaulted
// ==, the whole PresentationOutcome. The expected operation revision is left out on purpose of the
// comparison, so a retry still matches after the operation row has moved on.
bool same_outcome(const SaveAsFinalizationRecord& row, const RecordPresentationCompletedInput& in) {
  return row.receipt_id == in.receipt_id && row.p4 == in.outcome;
}

}  // namespace

// Creates the finalization row at revision 0, or answers with the one already stored. The
// immediate transaction takes SQLite's write lock before the first read, so two callers for one
// operation cannot both find no row and both insert. Returns ahead of the final commit leave
// nothing behind.
FinalizationOutcome record_save_as_presentation_completed(Connection& conn, const RecordPresentationCompletedInput& in) {
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return fail(code::finalization_response_unknown);
  auto existing = read_save_as_finalization_row(conn, in.operation_id);
  if (!existing) return std::unexpected(existing.error());
  // The stored row is looked at before the operation is read, so a replay is answered even when
  // the operation has since left p4_presentation_pending. The row comes back in whatever state it
  // has reached by then, not as it was first inserted.
  if (*existing) {
    if (same_outcome(**existing, in)) return std::move(**existing);
    return fail(code::p4_outcome_acceptance_conflict);
  }
  auto operation = read_finalizing_operation(conn, in.operation_id, code::finalization_response_unknown);
  if (!operation) return std::unexpected(operation.error());
  auto custody = read_save_as_custody_identity(conn, in.operation_id);
  if (!custody) return std::unexpected(custody.error());
  const SaveAsOperationRecord& op = *operation;
  const PresentationOutcome& o = in.outcome;
  // The outcome must belong to the operation as stored: same revision, stage and generations, and
  // a custody row that names the same candidate and receipt. The test of target_file_ref_id has to
  // stay ahead of its dereference. A terminal outcome revision of 0, the struct's default, is
  // refused; 1 is the lowest accepted.
  const bool guard = op.revision == in.expected_operation_revision && text_of(op.stage) == "p4_presentation_pending" &&
                     op.operation_generation == o.operation_generation &&
                     op.producer_process_generation == o.process_generation && op.target_file_ref_id &&
                     *op.target_file_ref_id == custody->candidate_file_ref_id && custody->receipt_id == in.receipt_id &&
                     !core::is_blank(o.permit_id) && !core::is_blank(o.terminal_outcome_id) &&
                     o.terminal_outcome_code == "TERMINAL_SUCCESS" && o.terminal_outcome_revision > 0;
  if (!guard) return fail(code::finalization_revision_conflict);
  // Derived from the operation's updated_at, so the new row is not dated before the operation it
  // finalizes, even if the clock has gone back.
  const std::string t = next_save_as_finalization_timestamp(op.updated_at);
  // Receipt, owner, channel and candidate are taken from the custody row, so the row records what
  // the database holds. The 13 values bind by position to ?1 to ?13, and ?13 fills both created_at
  // and updated_at. The request and lease columns are left for issue_save_as_finalization_request.
  auto inserted = conn.execute(
      "INSERT INTO manuscript_save_as_finalizations (\n"
      "operation_id,revision,finalization_state,receipt_id,owner_type,owner_id,\n"
      "channel,candidate_file_ref_id,p4_permit_id,p4_operation_generation,\n"
      "p4_process_generation,terminal_outcome_id,terminal_outcome_code,\n"
      "terminal_outcome_revision,created_at,updated_at\n"
      ") VALUES (?1,0,'presentation_completed',?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?13)",
      {in.operation_id, custody->receipt_id, custody->owner_type, custody->owner_id, custody->channel,
       custody->candidate_file_ref_id, o.permit_id, o.operation_generation, o.process_generation, o.terminal_outcome_id,
       o.terminal_outcome_code, o.terminal_outcome_revision, t});
  if (!inserted) return fail(code::finalization_response_unknown);
  return read_back_and_commit(conn, *tx, in.operation_id);
}

// Moves the row from presentation_completed to lifecycle_install_pending and ties it to one lease.
// The row is read and updated in the same immediate transaction, which begin_guarded_row opens.
FinalizationOutcome issue_save_as_finalization_request(Connection& conn, const IssueFinalizationRequestInput& in) {
  auto guarded = begin_guarded_row(conn, in.operation_id);
  if (!guarded) return std::unexpected(guarded.error());
  const SaveAsFinalizationRecord& row = guarded->row;
  // A request was already issued. The same receipt and lease get the stored row back, with its
  // first request id and nonce, so a lost answer can be asked for again. The expected revision is
  // not compared here, because issuing the request raised it.
  if (row.finalization_request_id) {
    if (row.receipt_id == in.receipt_id && same_lease(row, in.lease)) return row;
    return fail(code::finalization_request_conflict);
  }
  // The generations have different lower bounds: a mount generation of 0 is refused, while a
  // replacement generation of 0 is accepted.
  const bool guard = row.revision == in.expected_finalization_revision &&
                     row.finalization_state == "presentation_completed" && row.receipt_id == in.receipt_id &&
                     in.lease.mount_generation > 0 && in.lease.replacement_generation >= 0;
  if (!guard) return fail(code::finalization_revision_conflict);
  // Tokens are drawn after the replay check and the guard, so a repeated or refused call creates
  // none.
  auto request_id = fresh_token();
  if (!request_id) return std::unexpected(request_id.error());
  auto nonce = fresh_token();
  if (!nonce) return std::unexpected(nonce.error());
  const std::string t = next_save_as_finalization_timestamp(row.updated_at);
  // The WHERE clause repeats the guard's revision and state, so the statement is a compare-and-set
  // by itself. With expected revision 0 the row ends at revision 1; if no row matches, the answer
  // is the revision conflict and nothing is committed.
  return update_read_back_and_commit(conn, guarded->tx,
                                     "UPDATE manuscript_save_as_finalizations SET\n"
                                     "revision=revision+1,finalization_state='lifecycle_install_pending',\n"
                                     "finalization_request_id=?1,acknowledgement_nonce=?2,\n"
                                     "owner_instance_token=?3,mount_token=?4,lease_token=?5,\n"
                                     "mount_generation=?6,replacement_generation=?7,updated_at=?8\n"
                                     "WHERE operation_id=?9 AND revision=?10\n"
                                     "AND finalization_state='presentation_completed'",
                                     {*request_id, *nonce, in.lease.owner_instance_token, in.lease.mount_token,
                                      in.lease.lease_token, in.lease.mount_generation, in.lease.replacement_generation,
                                      t, in.operation_id, in.expected_finalization_revision},
                                     in.operation_id, code::finalization_revision_conflict);
}

}  // namespace db::save_as
