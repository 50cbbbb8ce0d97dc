// Containment of a finalization whose producing process is gone, and its later reconciliation
// once the user has confirmed that the written target stays. Neither writes the finalization row.
#include "db/save_as/custody/receipt.h"
#include "db/save_as/finalization/record/codes.h"
#include "db/save_as/finalization/finalization.h"
#include "db/save_as/finalization/record/timestamp.h"
#include "db/save_as/finalization/record/write.h"

namespace db::save_as {
namespace {

// A write transaction and the operation's two rows, read inside it.
struct InterruptedRows {
  // Moved out to the caller along with the rows, so the transaction stays open while the rows are
  // checked and is still there to be committed.
  Transaction tx;
  SaveAsOperationRecord operation;
  SaveAsFinalizationRecord finalization;
};

// BEGIN IMMEDIATE, then both rows, which must exist; `unknown_code` when the transaction cannot
// start or the operation cannot be read.
std::expected<InterruptedRows, std::string> begin_interrupted_rows(Connection& conn, std::string_view id,
                                                                   std::string_view unknown_code) {
  // The write lock is taken before the reads, so the revisions compared later cannot be changed by
  // another connection in between.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return fail(unknown_code);
  auto operation = read_finalizing_operation(conn, id, unknown_code);
  if (!operation) return std::unexpected(operation.error());
  auto finalization = read_present_finalization_row(conn, id);
  if (!finalization) return std::unexpected(finalization.error());
  return InterruptedRows{std::move(*tx), std::move(*operation), std::move(*finalization)};
}

}  // namespace

// Blocks the operation and retires its custody in one transaction. The empty answer for the
// running process comes only after the revision and identity checks, so a stale request gets its
// conflict even from the process that owns the save-as.
std::expected<std::optional<SaveAsFinalizationRecord>, std::string> contain_interrupted_save_as_finalization(
    Connection& conn, const ContainInterruptedSaveAsInput& in, std::string_view process_generation) {
  auto rows = begin_interrupted_rows(conn, in.operation_id, code::interrupted_response_unknown);
  if (!rows) return std::unexpected(rows.error());
  // These names refer into `rows`, which owns the transaction until the function returns.
  auto& [tx, op, fin] = *rows;
  // Replay test. Containment leaves the finalization at presentation_completed, so the operation's
  // stage must show that it has run. An operation ended by block has the same stage but a
  // finalization_blocked row, and does not match.
  if (text_of(op.stage) == "reconciliation_blocked" && fin.finalization_state == "presentation_completed") return fin;
  // Only these three mismatches count as a revision conflict. A wrong custody revision is found in
  // the next check and answers an identity conflict.
  if (op.revision != in.expected_operation_revision || fin.revision != in.expected_finalization_revision ||
      fin.receipt_id != in.receipt_id)
    return fail(code::interrupted_revision_conflict);
  auto custody = read_present_custody_receipt(conn, in.operation_id);
  if (!custody) return std::unexpected(custody.error());
  const SaveAsCandidateCustodyReceipt& c = *custody;
  // The operation, finalization and custody rows must describe the same save-as: same receipt,
  // owner, channel, candidate, generation and producer. The target id is tested for presence
  // before it is dereferenced further down, so the order of the terms matters.
  const bool identity =
      text_of(op.stage) == "p4_presentation_pending" && op.source_file_ref_id && op.target_file_ref_id &&
      fin.finalization_state == "presentation_completed" && fin.receipt_id == c.receipt_id &&
      fin.owner_type == op.owner_type && fin.owner_id == op.owner_id && fin.channel == op.channel &&
      fin.candidate_file_ref_id == *op.target_file_ref_id && c.revision == in.expected_custody_revision &&
      c.operation_generation == op.operation_generation && c.process_generation == op.producer_process_generation &&
      c.owner_type == op.owner_type && c.owner_id == op.owner_id && c.channel == op.channel &&
      c.candidate_file_ref_id == *op.target_file_ref_id;
  if (!identity) return fail(code::interrupted_identity_conflict);
  // The running process never fences its own save-as.
  if (process_generation == op.producer_process_generation || process_generation == fin.p4.process_generation ||
      process_generation == c.process_generation)
    return std::optional<SaveAsFinalizationRecord>();
  // Derived from the finalization's updated_at although that row is not written; the same time
  // goes into the operation and custody rows.
  const std::string t = next_save_as_finalization_timestamp(fin.updated_at);
  auto operation_changed = end_save_as_operation(
      conn, "stage='reconciliation_blocked',reconciliation_state='blocked',blocking_code='SAVE_AS_OPERATION_STALE'",
      "p4_presentation_pending", t, in.operation_id, in.expected_operation_revision);
  if (!operation_changed) return failed_with(code::interrupted_operation_failed, operation_changed.error());
  // The condition is appended to the shared statement, which must therefore end within its WHERE
  // clause. Custody that is already closed gives a count of 0, and the check below turns that into
  // a revision conflict.
  auto custody_changed = conn.execute(
      std::string(retire_custody_sql) + "AND custody_state NOT IN ('cleanup_resolved','process_generation_retired')",
      {t, in.operation_id, in.expected_custody_revision, in.receipt_id});
  if (!custody_changed) return failed_with(code::interrupted_custody_failed, custody_changed.error());
  // Checked before the commit, so a blocked operation is not committed without its custody being
  // retired.
  if (*operation_changed != 1 || *custody_changed != 1) return fail(code::interrupted_revision_conflict);
  // Codes are passed explicitly so that a failure here answers in the interrupted family; finalize
  // and settle call the same helper without them.
  auto row = read_back_and_commit(conn, tx, in.operation_id, code::interrupted_response_unknown,
                                  code::interrupted_response_unknown);
  if (!row) return std::unexpected(row.error());
  return std::optional<SaveAsFinalizationRecord>(std::move(*row));
}

// Second step after containment: it closes the blocked operation as finalization_compensated. The
// custody row is only read, since it must already be retired.
FinalizationOutcome reconcile_interrupted_save_as_preserving_target(Connection& conn,
                                                                    const ReconcileInterruptedSaveAsInput& input) {
  const ContainInterruptedSaveAsInput& in = input.expected;
  auto rows = begin_interrupted_rows(conn, in.operation_id, code::reconciliation_response_unknown);
  if (!rows) return std::unexpected(rows.error());
  auto& [tx, op, fin] = *rows;
  // Replay test on the operation's stage, as in containment. An operation compensated by settle
  // has a compensated finalization row, so it is not taken for a replay.
  if (text_of(op.stage) == "finalization_compensated" && fin.finalization_state == "presentation_completed") return fin;
  auto custody = read_present_custody_receipt(conn, in.operation_id);
  if (!custody) return std::unexpected(custody.error());
  const SaveAsCandidateCustodyReceipt& c = *custody;
  // Demands the state that containment leaves behind, plus the owner, files and target path the
  // user confirmed. The stored file ids are optional, and an empty one never equals the given
  // text, so no separate presence test is needed. Here even a stale revision answers an identity
  // conflict.
  const bool guard =
      op.revision == in.expected_operation_revision && fin.revision == in.expected_finalization_revision &&
      c.revision == in.expected_custody_revision && fin.receipt_id == in.receipt_id && c.receipt_id == in.receipt_id &&
      same_owner(op, input.owner) && op.source_file_ref_id == input.source_file_ref_id &&
      op.target_file_ref_id == input.target_file_ref_id &&
      op.target_path_identity_key == input.target_path_identity_key && text_of(op.stage) == "reconciliation_blocked" &&
      fin.finalization_state == "presentation_completed" && c.custody_state == "process_generation_retired" &&
      c.current_custody_authority == "resolved";
  if (!guard) return fail(code::reconciliation_identity_conflict);
  const std::string t = next_save_as_finalization_timestamp(fin.updated_at);
  // Clearing the blocking code and leaving reconciliation_blocked takes the operation out of the
  // interrupted list; the pending list skips the new stage too.
  auto changed =
      end_save_as_operation(conn, "stage='finalization_compensated',reconciliation_state='resolved',blocking_code=NULL",
                            "reconciliation_blocked", t, in.operation_id, in.expected_operation_revision);
  // A failed statement leaves the outcome unknown, whereas a count other than 1 means that the row
  // no longer matched the expected stage and revision.
  if (!changed) return fail(code::reconciliation_response_unknown);
  if (*changed != 1) return fail(code::reconciliation_revision_conflict);
  return read_back_and_commit(conn, tx, in.operation_id, code::reconciliation_response_unknown,
                              code::reconciliation_response_unknown);
}

}  // namespace db::save_as
