// The producer's atomic D2 commit: registers the target file reference and confirms the
// operation, with its audit event, in one transaction; a replay after the commit writes nothing.
#include "db/save_as/commit/d2.h"
#include "db/save_as/commit/support.h"
#include "db/save_as/commit/unknown/reconciliation_events.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/record/timestamp.h"

namespace db::save_as {
namespace {

using namespace d2_detail;

// Commits D2 for the process that produced the operation, with the row read, the checks and the
// write under one immediate transaction. The checks run in order: containment fence, expected
// state, producer identity, stage. A row already confirmed goes to the replay, which reads the
// stored result back; a row with confirmed D1 and complete proof gets its file reference
// registered and is then updated under its revision and fence. Refusals return before any commit.
// The three stages tested here are those in which containment has taken the D2 over from its
// producer.
bool fenced_by_containment(SaveAsOperationStage stage) {
  return stage == SaveAsOperationStage::d2_reconciliation_contained ||
         stage == SaveAsOperationStage::d2_reconciliation_conflict ||
         stage == SaveAsOperationStage::d2_reconciled_terminal;
}

// Answers from the stored result instead of writing. The commit only closes the transaction, and a
// missing file reference is refused like one that does not match the row exactly.
D2Result replay(Connection& conn, Transaction& tx, const SaveAsOperationRecord& row) {
  auto result = read_save_as_d2_result(conn, row.operation_id, "reconciled");
  if (!result) return pass(result.error());
  if (!result->file_ref || !save_as_target_file_ref_is_exact(*result->file_ref, row))
    return conflict("D2_UNKNOWN_FILE_REF_CONFLICT", "confirmed D2 FileRef failed exact durable readback", "identity",
                    std::nullopt, row.target_file_ref_id);
  if (!tx.commit()) return storage("atomic D2 idempotent commit failed");
  return result;
}

// The file reference is registered first because the update stores its id and its updated_at as
// the readback revision.
D2Result first_commit(Connection& conn, Transaction& tx, const SaveAsOperationRecord& row, const std::string& actor,
                      const core::WallClock& clock) {
  // Derived from the row's last update as well as the clock, and shared by the file reference, the
  // operation row and the audit event.
  const std::string now = next_save_as_timestamp(row.updated_at, clock);
  auto registered = register_save_as_target_file_ref(conn, row, now);
  if (!registered) return pass(registered.error());
  // Both counters guard the write and move together: a row read at revision 7 and fence 2 becomes
  // 8 and 3, and another write still holding 7 and 2 matches nothing.
  auto changed = conn.execute(
      "UPDATE manuscript_save_as_operations SET revision=revision+1,commit_fence_revision=commit_fence_revision+1,"
      "target_file_ref_id=?1,d2_readback_revision=?2,stage='d2_confirmed',d2_commit_state='confirmed',"
      "reconciliation_state='resolved',blocking_code=NULL,updated_at=?3 "
      "WHERE operation_id=?4 AND revision=?5 AND commit_fence_revision=?6 "
      "AND stage='d1_confirmed' AND d1_commit_state='confirmed' AND d2_commit_state='not_started'",
      {registered->file_ref.id, registered->file_ref.updated_at, now, row.operation_id, row.revision,
       row.commit_fence_revision});
  // The audit event is written through the callback from the updated record, on the same
  // connection as the update.
  return settle_fenced_write(conn, tx, changed, row.operation_id, registered->disposition,
                             {"atomic D2", "operation update", "audit"}, [&](const SaveAsOperationRecord& after) {
                               return record_d2_system_audit_event(conn, after, "d2_atomic_commit_confirmed", actor,
                                                                   now);
                             });
}

}  // namespace

D2Result atomic_commit_save_as_d2(const shell::Shell& shell, const std::string& actor,
                                  const SaveAsD2AtomicCommitInput& in, const core::WallClock& clock) {
  auto conn = open_database(shell);
  if (!conn) return storage("could not open D2 authority");
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return storage("could not begin atomic D2 transaction");
  auto read = read_save_as_operation_row(*conn, in.operation_id);
  if (!read) return storage("atomic D2 operation readback failed");
  if (!*read) return pass(operation_not_found_rejection());
  const SaveAsOperationRecord& row = **read;
  // Before the expectation: a contained producer is refused whatever it expected.
  if (row.producer_process_generation == actor && fenced_by_containment(row.stage))
    return conflict("D2_UNKNOWN_LATE_WRITER_REJECTED", "producer D2 writer was fenced by durable containment", "fence",
                    std::nullopt, format_save_as_composite_state(row));
  // Comes before the producer check, so a mismatch is reported first even to another process.
  if (auto mismatch = check_save_as_operation_expectation(row, in.expected)) return pass(*mismatch);
  if (row.producer_process_generation != actor)
    return conflict("D2_UNKNOWN_STALE_PERMIT", "normal D2 writer is not the durable producer process", "identity",
                    row.producer_process_generation, actor);
  // A confirmed row without a file reference id does not count as a replay; it falls through to
  // the stage check and is rejected there.
  if (row.stage == SaveAsOperationStage::d2_confirmed && row.d2_commit_state == SaveAsCommitState::confirmed && row.target_file_ref_id)
    return replay(*conn, *tx, row);
  if (row.stage != SaveAsOperationStage::d1_confirmed || !save_as_d1_proof_is_complete(row)) {
    auto r = build_save_as_rejection("validation", "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH",
                                     "normal D2 commit requires exact confirmed D1 proof", "state",
                                     std::string("d1_confirmed"), format_save_as_composite_state(row), false);
    return pass(std::move(r));
  }
  return first_commit(*conn, *tx, row, actor, clock);
}

}  // namespace db::save_as
