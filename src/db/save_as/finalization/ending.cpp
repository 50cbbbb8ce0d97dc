// Finalize, block and compensate: each ends the finalization row and its operation row together,
// in one transaction with one timestamp.
#include "db/save_as/finalization/record/codes.h"
#include "db/save_as/finalization/finalization.h"
#include "db/save_as/finalization/record/timestamp.h"
#include "db/save_as/finalization/record/write.h"

namespace db::save_as {
namespace {

// The finalization and operation rows, read after the replay test has passed them by.
struct EndingRows {
  // Copies taken inside the caller's transaction. Their revisions and the old updated_at feed the
  // guard, the new timestamp and the WHERE clauses of both updates.
  SaveAsFinalizationRecord finalization;
  SaveAsOperationRecord operation;
};

// Reads both rows; `replay_state` names the state its own command answers unchanged (nullopt
// result with the row in `replayed`).
std::expected<std::optional<EndingRows>, std::string> read_ending_rows(Connection& conn, std::string_view id,
                                                                       std::string_view replay_state,
                                                                       std::optional<SaveAsFinalizationRecord>& replayed) {
  // The finalization row comes first because it alone decides whether this is a replay. A missing
  // row ends here with the reader's own error.
  auto finalization = read_present_finalization_row(conn, id);
  if (!finalization) return std::unexpected(finalization.error());
  // A repeated command is answered before the operation is read and before any guard runs, since
  // its first run has already moved the operation's stage on and raised the finalization's
  // revision.
  if (finalization->finalization_state == replay_state) {
    replayed = std::move(*finalization);
    return std::optional<EndingRows>();
  }
  auto operation = read_finalizing_operation(conn, id, code::finalization_response_unknown);
  if (!operation) return std::unexpected(operation.error());
  // A filled optional means there is work to do. The caller may dereference it only after it has
  // ruled out both an error and a replay.
  return std::optional<EndingRows>(EndingRows{std::move(*finalization), std::move(*operation)});
}

}  // namespace

// Moves a lifecycle_installed finalization to finalized and its operation to completed. The order
// is replay test, guard, two updates, count check, then read back and commit; every earlier return
// leaves before the commit.
FinalizationOutcome finalize_save_as_operation(Connection& conn, const FinalizeOperationInput& in) {
  // BEGIN IMMEDIATE takes SQLite's write lock before the first read, so no other connection can
  // change the rows between the guard and the updates.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return fail(code::finalization_response_unknown);
  std::optional<SaveAsFinalizationRecord> replayed;
  auto rows = read_ending_rows(conn, in.operation_id, "finalized", replayed);
  if (!rows) return std::unexpected(rows.error());
  // A retry still carries the revision it first expected, say 4, while the row now holds 5. It
  // would fail the guard below, so the stored row is returned here.
  if (replayed) return std::move(*replayed);
  const auto& [row, op] = **rows;
  auto custody = read_save_as_custody_identity(conn, in.operation_id);
  if (!custody) return std::unexpected(custody.error());
  // The caller must know the current revision, claim token, decision id and install id, and the
  // rows must agree that the install took place: the lifecycle decided installed, the operation
  // still waits at p4_presentation_pending, and custody has passed to outputs_lifecycle.
  const bool guard = row.revision == in.expected_finalization_revision && row.claim_token == in.claim_token &&
                     row.finalization_state == "lifecycle_installed" && row.lifecycle_decision == "installed" &&
                     row.lifecycle_decision_id == in.lifecycle_decision_id &&
                     row.provisional_install_id == in.provisional_install_id &&
                     text_of(op.stage) == "p4_presentation_pending" && custody->current_custody_authority == "outputs_lifecycle";
  if (!guard) return fail(code::finalization_custody_conflict);
  const std::string t = next_save_as_finalization_timestamp(row.updated_at);
  // The input carries no operation revision, so the one read in this transaction is used. The
  // helper also gets the stage the row must still be in.
  auto operation_changed =
      end_save_as_operation(conn, "stage='completed'", "p4_presentation_pending", t, op.operation_id, op.revision);
  if (!operation_changed) return fail(code::finalization_response_unknown);
  // The WHERE clause repeats the revision, token and state of the guard, so a row that does not
  // match gives a count of 0 instead of being overwritten.
  auto finalization_changed = conn.execute(
      "UPDATE manuscript_save_as_finalizations SET revision=revision+1,\n"
      "finalization_state='finalized',custody_at_finalization='outputs_lifecycle',\n"
      "updated_at=?1,terminal_at=?1\n"
      "WHERE operation_id=?2 AND revision=?3 AND claim_token=?4\n"
      "AND finalization_state='lifecycle_installed'",
      {t, in.operation_id, in.expected_finalization_revision, in.claim_token});
  if (!finalization_changed) return fail(code::finalization_response_unknown);
  // Both rows must change or neither may. A count of 0 on either side returns before the commit,
  // even if the other update matched.
  if (*operation_changed != 1 || *finalization_changed != 1) return fail(code::finalization_revision_conflict);
  return read_back_and_commit(conn, *tx, in.operation_id);
}

// Follows the same path as finalize, with `block` choosing the replay state, the custody condition
// and the values written.
FinalizationOutcome settle_save_as_finalization(Connection& conn, const CompleteCompensationInput& in, bool block) {
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return fail(code::finalization_response_unknown);
  std::optional<SaveAsFinalizationRecord> replayed;
  auto rows = read_ending_rows(conn, in.operation_id, block ? "finalization_blocked" : "compensated", replayed);
  if (!rows) return std::unexpected(rows.error());
  if (replayed) return std::move(*replayed);
  const auto& [row, op] = **rows;
  auto custody_state = read_save_as_custody_state(conn, in.operation_id);
  if (!custody_state) return std::unexpected(custody_state.error());
  const bool custody_closed = *custody_state == "process_generation_retired" || *custody_state == "cleanup_resolved";
  // The two cases exclude each other on custody. With cleanup_resolved, block is refused and
  // compensation goes on, provided the finalization is lifecycle_rejected or revoked; with custody
  // still open, only block can pass, and it sets no condition on the finalization state.
  const bool settles = block ? !custody_closed
                             : custody_closed && (row.finalization_state == "lifecycle_rejected" ||
                                                  row.finalization_state == "revoked");
  const bool guard = row.revision == in.expected_finalization_revision && row.claim_token == in.claim_token &&
                     text_of(op.stage) == "p4_presentation_pending" && settles;
  if (!guard) return fail(code::finalization_custody_conflict);
  const std::string t = next_save_as_finalization_timestamp(row.updated_at);
  // Compensation binds NULL, which clears a blocking code the operation may still hold.
  const Value blocking_code = block ? Value(std::string("SAVE_AS_OPERATION_STALE")) : Value(nullptr);
  auto operation_changed = conn.execute(
      "UPDATE manuscript_save_as_operations SET revision=revision+1,\n"
      "stage=?1,reconciliation_state=?2,blocking_code=?3,\n"
      "updated_at=?4,terminal_at=?4\n"
      "WHERE operation_id=?5 AND revision=?6\n"
      "AND stage='p4_presentation_pending'",
      {std::string(block ? "reconciliation_blocked" : "finalization_compensated"),
       std::string(block ? "blocked" : "resolved"), blocking_code, t, in.operation_id, op.revision});
  if (!operation_changed) return fail(code::finalization_response_unknown);
  // No finalization state is named in this WHERE clause, because block may start from several; the
  // revision and claim token pin the row instead.
  auto finalization_changed = conn.execute(
      "UPDATE manuscript_save_as_finalizations SET revision=revision+1,\n"
      "finalization_state=?1,updated_at=?2,terminal_at=?2\n"
      "WHERE operation_id=?3 AND revision=?4 AND claim_token=?5",
      {std::string(block ? "finalization_blocked" : "compensated"), t, in.operation_id,
       in.expected_finalization_revision, in.claim_token});
  if (!finalization_changed) return fail(code::finalization_response_unknown);
  if (*operation_changed != 1 || *finalization_changed != 1) return fail(code::finalization_revision_conflict);
  return read_back_and_commit(conn, *tx, in.operation_id);
}

}  // namespace db::save_as
