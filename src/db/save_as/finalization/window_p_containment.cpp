// Window P: an operation stranded between the candidate's activation and any presentation outcome
// is failed closed by a later process, after the file references have proven its target.
#include <nlohmann/json.hpp>

#include "db/save_as/custody/receipt.h"
#include "db/save_as/create/record/record_json.h"
#include "db/save_as/finalization/record/codes.h"
#include "db/save_as/finalization/finalization.h"
#include "db/save_as/finalization/record/timestamp.h"
#include "db/save_as/finalization/record/write.h"

namespace db::save_as {
namespace {

// The two possible blocking codes of a contained operation: this one when exactly one source
// reference is found, the next one for any other count.
constexpr std::string_view runtime_generation_stale = "SAVE_AS_RUNTIME_GENERATION_STALE";
constexpr std::string_view source_snapshot_invalid = "SAVE_AS_SOURCE_SNAPSHOT_INVALID";

// Live manuscript references of the owner at `path_identity_key`: the target's by its id
// (count_window_p_target_file_ref), or the source's, every one at the path when it has no id
// (count_window_p_source_file_refs).
constexpr std::string_view target_count_sql =
    "SELECT COUNT(*) FROM file_refs\n"
    "             WHERE id=?1 AND owner_type=?2 AND owner_id=?3 AND manuscript_channel=?4\n"
    "               AND resource_kind='file' AND file_role='manuscript'\n"
    "               AND path_identity_key=?5 AND deleted_at IS NULL";
// Takes the same five parameters in the same order as the target query. With a null id the first
// condition is true for every row, so several references at the path can be counted; with an id it
// narrows to that one.
constexpr std::string_view source_count_sql =
    "SELECT COUNT(*) FROM file_refs\n"
    "             WHERE (?1 IS NULL OR id=?1)\n"
    "               AND owner_type=?2 AND owner_id=?3 AND manuscript_channel=?4\n"
    "               AND resource_kind='file' AND file_role='manuscript'\n"
    "               AND path_identity_key=?5 AND deleted_at IS NULL";

std::expected<std::int64_t, DbError> count_owner_manuscript_refs(Connection& conn, std::string_view sql,
                                                                 const SaveAsOwner& owner,
                                                                 const std::optional<std::string>& id,
                                                                 const std::string& path_identity_key) {
  return conn.query_int(sql, {value_or_null(id), owner.owner_type, owner.owner_id, owner.channel, path_identity_key});
}

// Compares what containment does not change: ids, owner, paths, generations and receipt. Stage and
// revisions are left to the later checks, so this holds for a contained operation as well and can
// run ahead of the replay test. The target id is tested for presence before it is dereferenced.
bool identity_holds(const SaveAsOperationRecord& op, const SaveAsCandidateCustodyReceipt& c,
                    const ContainPrePresentationMissingBindingInput& in) {
  return op.operation_id == in.operation_id && op.operation_generation == c.operation_generation &&
         op.producer_process_generation == in.expected_process_generation &&
         c.process_generation == in.expected_process_generation && same_owner(op, in.owner) &&
         same_owner(c, in.owner) && op.source_file_ref_id == in.source_file_ref_id &&
         op.source_path_identity_key == in.source_path_identity_key && op.target_file_ref_id &&
         *op.target_file_ref_id == in.target_file_ref_id &&
         op.target_path_identity_key == in.target_path_identity_key &&
         c.candidate_file_ref_id == in.target_file_ref_id && c.receipt_id == in.receipt_id;
}

// Recognises the end state this command writes. The stored blocking code must match the one worked
// out now: if the source reference was found the first time and has since been deleted, the count
// goes from 1 to 0, the codes differ, and the repeated call ends in the state conflict.
bool already_contained(const SaveAsOperationRecord& op, const SaveAsCandidateCustodyReceipt& c,
                       std::string_view blocking_code) {
  return text_of(op.stage) == "reconciliation_blocked" && text_of(op.reconciliation_state) == "blocked" &&
         op.blocking_code && text_of(*op.blocking_code) == blocking_code && c.current_custody_authority == "resolved" &&
         c.custody_state == "process_generation_retired" && !c.runtime_handle;
}

// Both rows must still be at the revisions the caller saw, with the candidate activated and held
// by the expected runtime. The two updates repeat these conditions in their WHERE clauses.
bool still_in_window_p(const SaveAsOperationRecord& op, const SaveAsCandidateCustodyReceipt& c,
                       const ContainPrePresentationMissingBindingInput& in) {
  return op.revision == in.expected_operation_revision && text_of(op.stage) == "p4_presentation_pending" &&
         c.revision == in.expected_custody_revision && text_of(op.reconciliation_state) == "resolved" &&
         !op.terminal_at && c.current_custody_authority == "r3_authority" && c.custody_state == "activated_held" &&
         same_runtime(c, in.expected_runtime);
}

}  // namespace

nlohmann::ordered_json serialize_save_as_window_p_containment_result(const SaveAsWindowPContainmentResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["operation"] = save_as_operation_to_json(result.operation);
  out["custody"] = custody_receipt_json(result.custody);
  out["blockingCode"] = result.blocking_code;
  out["sourceProofComplete"] = result.source_proof_complete;
  return out;
}

// Blocks the operation and retires its custody in one transaction, so neither change is stored
// without the other. The checks run from identity to file references to replay to state, and their
// order decides which code a caller gets when several would fail. The process generation passed in
// is the running one; the input carries the one expected in the rows.
std::expected<SaveAsWindowPContainmentResult, std::string> contain_pre_presentation_missing_binding_save_as(
    Connection& conn, const ContainPrePresentationMissingBindingInput& in, std::string_view process_generation) {
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return fail(code::window_p_response_unknown);
  auto operation = read_finalizing_operation(conn, in.operation_id, code::window_p_response_unknown);
  if (!operation) return std::unexpected(operation.error());
  auto custody = read_present_custody_receipt(conn, in.operation_id);
  // Every failed read of this command is a response-unknown, the custody row's too.
  if (!custody) return custody.error() == custody_readback_failed ? fail(code::window_p_response_unknown)
                                                                   : std::unexpected(custody.error());
  // These references show the rows as they were before the updates; the result of a fresh
  // containment is built from the later reads instead.
  const SaveAsOperationRecord& op = *operation;
  const SaveAsCandidateCustodyReceipt& c = *custody;
  // A finalization row means that an outcome was accepted, so the operation is past window P.
  // Counting avoids decoding the row, so one that would not map still blocks containment.
  auto outcomes = conn.query_int("SELECT COUNT(*) FROM manuscript_save_as_finalizations WHERE operation_id=?1",
                                 {in.operation_id});
  if (!outcomes) return fail(code::window_p_response_unknown);
  if (*outcomes != 0) return fail(code::window_p_finalization_exists);
  if (!identity_holds(op, c, in)) return fail(code::window_p_identity_conflict);
  auto target =
      count_owner_manuscript_refs(conn, target_count_sql, in.owner, in.target_file_ref_id, in.target_path_identity_key);
  if (!target) return fail(code::window_p_target_proof_failed);
  // Exactly one live reference must match the target's id, owner and path. If it was deleted or
  // now has another path key the count is 0, and the command stops without writing.
  if (*target != 1) return fail(code::window_p_target_identity_conflict);
  auto source =
      count_owner_manuscript_refs(conn, source_count_sql, in.owner, in.source_file_ref_id, in.source_path_identity_key);
  if (!source) return fail(code::window_p_source_proof_failed);
  // An unproven source does not stop the containment; it changes the recorded reason. One match
  // gives the stale-generation code, while 0 or 2 matches give the invalid-snapshot code.
  const bool source_proof_complete = *source == 1;
  const std::string blocking_code(source_proof_complete ? runtime_generation_stale : source_snapshot_invalid);
  // Must come before the state check: the first containment raised both revisions and changed the
  // stage, so a repeated call would fail there. The stored rows are returned and nothing is
  // written.
  if (already_contained(op, c, blocking_code)) return SaveAsWindowPContainmentResult{op, c, blocking_code, source_proof_complete};
  if (!still_in_window_p(op, c, in)) return fail(code::window_p_state_conflict);
  // A process never contains its own window P.
  if (in.expected_process_generation == process_generation) return fail(code::window_p_process_still_current);
  // One time is used for both rows and is taken from the later of their two stored times, so
  // neither row goes backwards. If the operation was updated at 10 ms and the custody at 12 ms, a
  // clock reading 11 ms gives 13 ms.
  const std::string t = next_save_as_finalization_timestamp(later_stored_time(op.updated_at, c.updated_at));
  // Guarded by revision, stage, reconciliation state and an unset terminal_at, so an operation
  // that has already ended is not ended again.
  auto operation_changed = conn.execute(
      "UPDATE manuscript_save_as_operations SET revision=revision+1,\n"
      "stage='reconciliation_blocked',reconciliation_state='blocked',\n"
      "blocking_code=?1,updated_at=?2,terminal_at=?2\n"
      "WHERE operation_id=?3 AND revision=?4 AND stage='p4_presentation_pending'\n"
      "AND reconciliation_state='resolved' AND terminal_at IS NULL",
      {blocking_code, t, in.operation_id, in.expected_operation_revision});
  if (!operation_changed) return failed_with(code::window_p_operation_failed, operation_changed.error());
  // Runs whether or not the operation changed, so both failures surface the same way.
  auto custody_changed =
      conn.execute(std::string(retire_custody_sql) +
                       "AND current_custody_authority='r3_authority'\n"
                       "AND custody_state='activated_held' AND runtime_handle=?5\n"
                       "AND runtime_consumer_id=?6 AND runtime_generation=?7",
                   {t, in.operation_id, in.expected_custody_revision, in.receipt_id, in.expected_runtime.handle,
                    in.expected_runtime.consumer_id, in.expected_runtime.generation});
  if (!custody_changed) return failed_with(code::window_p_custody_failed, custody_changed.error());
  // Both updates must have changed one row. If the operation changed and the custody did not, this
  // return also rolls the operation's change back.
  if (*operation_changed != 1 || *custody_changed != 1) return fail(code::window_p_revision_conflict);
  // Both rows are read back before the commit, so the caller receives the raised revisions and new
  // times as stored, and a row that cannot be read stops the commit.
  auto operation_after = read_save_as_operation_row(conn, in.operation_id);
  if (!operation_after || !*operation_after) return fail(code::window_p_response_unknown);
  auto custody_after = read_save_as_candidate_custody_row(conn, in.operation_id);
  if (!custody_after) return fail(code::window_p_response_unknown);
  if (!*custody_after) return fail(code::window_p_response_unknown);
  if (!tx->commit()) return fail(code::window_p_response_unknown);
  return SaveAsWindowPContainmentResult{std::move(**operation_after), std::move(**custody_after), blocking_code,
                                        source_proof_complete};
}

}  // namespace db::save_as
