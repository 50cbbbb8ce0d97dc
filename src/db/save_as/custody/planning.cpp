// Planning of a custody receipt, written before the interface activates the candidate.
#include "core/text.h"
#include "core/uuid.h"
#include "db/save_as/custody/custody.h"
#include "db/save_as/custody/support.h"
#include "db/save_as/create/record/row.h"

namespace db::save_as {
namespace {

using namespace custody_detail;

// Planning creates an operation's custody row at revision 0, or answers with the row already there
// when the same planning arrives again. Within one immediate transaction it reads the operation,
// checks the request against it, looks for an existing receipt and only then inserts. Owner,
// channel and generations are taken from the operation row; the request supplies the file
// reference and the consumer id. The new row is read back before the commit, so the answer holds
// the stored values.
bool has_non_space(const std::string& text) { return !core::trim_white_space(text).empty(); }

// A request made from an older reading fails here: expected revision 4 against an operation at 5
// is a mismatch. The consumer id is trimmed only for the blank test and is stored as given.
bool plans_for(const PlanCandidateCustodyInput& in, const SaveAsOperationRecord& op) {
  return op.revision == in.expected_operation_revision && op.target_file_ref_id == in.candidate_file_ref_id &&
         op.stage == SaveAsOperationStage::r3_activation_pending && has_non_space(in.runtime_consumer_id);
}

// The same planning seen again: any state and revision, compared untrimmed.
bool is_replay(const SaveAsCandidateCustodyReceipt& r, const PlanCandidateCustodyInput& in,
               const SaveAsOperationRecord& op) {
  // The operation's present generations are compared, so a receipt planned under an earlier
  // producer process is no replay and ends in custody_already_exists.
  return r.operation_generation == op.operation_generation && r.process_generation == op.producer_process_generation &&
         r.candidate_file_ref_id == in.candidate_file_ref_id && r.runtime_consumer_id == in.runtime_consumer_id;
}

}  // namespace

CustodyResult plan_save_as_candidate_custody(const shell::Shell& shell, const PlanCandidateCustodyInput& in,
                                             const core::WallClock& clock) {
  auto conn = open_database(shell);
  if (!conn) return std::unexpected(conn.error());
  // The write lock is taken before the first read, so no other connection can insert a receipt
  // between the lookup and the insert below.
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return fail(custody_storage_failed);
  auto op = read_save_as_operation_row(*conn, in.operation_id);
  if (!op) return std::unexpected(std::string(op.error()));
  if (!*op) return fail(custody_operation_not_found);
  if (!plans_for(in, **op)) return fail(custody_identity_mismatch);
  auto existing = read_save_as_candidate_custody_row(*conn, in.operation_id);
  if (!existing) return fail(existing.error());
  if (*existing) {
    if (!is_replay(**existing, in, **op)) return fail(custody_already_exists);
    if (!tx->commit()) return fail(custody_response_loss);
    // The row is returned as it stands, for example at revision 2 after later writes, and nothing
    // is updated.
    return std::move(**existing);
  }
  auto now = now_text(clock);
  if (!now) return std::unexpected(now.error());
  auto receipt_id = core::new_uuid_v4();
  if (!receipt_id) return fail(custody_storage_failed);
  // ?10 is bound once and fills both created_at and updated_at. Handle and generation start as
  // NULL, since the receipt is written before any activation.
  auto inserted = conn->execute(
      "INSERT INTO manuscript_save_as_candidate_custody (operation_id, revision, receipt_version, receipt_id, "
      "operation_generation, process_generation, owner_type, owner_id, channel, candidate_file_ref_id, "
      "candidate_role, runtime_handle, runtime_consumer_id, runtime_generation, activation_authority, "
      "current_custody_authority, custody_state, cleanup_claim_token, initial_automatic_attempt_count, "
      "explicit_cleanup_cycle_count, total_close_attempt_count, last_attempt_at, last_error_code, "
      "final_close_result, resolved_reason, created_at, updated_at, resolved_at) "
      "VALUES (?1,0,1,?2,?3,?4,?5,?6,?7,?8,'save_as_target',NULL,?9,NULL,'r3_authority','r3_authority',"
      "'activation_planned',NULL,0,0,0,NULL,NULL,NULL,NULL,?10,?10,NULL)",
      {in.operation_id, *receipt_id, (*op)->operation_generation, (*op)->producer_process_generation,
       (*op)->owner_type, (*op)->owner_id, (*op)->channel, in.candidate_file_ref_id, in.runtime_consumer_id, *now});
  if (!inserted) return fail(custody_storage_failed);
  auto back = read_after_write(*conn, in.operation_id);
  if (!back) return back;
  // A failed commit has a code of its own. If the row did land, planning again is answered by the
  // replay branch.
  if (!tx->commit()) return fail(custody_response_loss);
  return back;
}

}  // namespace db::save_as
