// The claim of a finalization by the running process and the owner's lifecycle and revoke
// decisions recorded under that claim. None of them reads or writes the operation row.
#include <array>

#include "db/save_as/finalization/record/codes.h"
#include "db/save_as/finalization/finalization.h"
#include "db/save_as/finalization/record/timestamp.h"
#include "db/save_as/finalization/record/write.h"

namespace db::save_as {
namespace {

// Membership only makes a word well formed. Whether it may be recorded now depends on the row's
// state, and revoked is accepted by the revoke function alone.
constexpr std::array<std::string_view, 8> decision_words = {
    "prepared", "installed", "rejected", "stale", "owner_unavailable", "identity_mismatch", "install_failed",
    "revoked"};

bool is_decision_word(std::string_view word) {
  for (auto w : decision_words)
    if (w == word) return true;
  return false;
}

// check_lifecycle_decision_receipt: the receipt answers this row's request under its lease.
bool receipt_matches(const SaveAsFinalizationRecord& row, const LifecycleDecisionReceipt& r) {
  // Identity check only: the row's revision, state and claim token are left to the callers. Both
  // ids must be non-empty because they are later stored and compared to recognise repeats.
  return r.decision_version == 1 && is_decision_word(r.decision) && !r.lifecycle_decision_id.empty() &&
         !r.provisional_install_id.empty() && row.finalization_request_id == r.finalization_request_id &&
         row.acknowledgement_nonce == r.acknowledgement_nonce && row.operation_id == r.operation_id &&
         row.receipt_id == r.receipt_id && same_owner(row, r.owner) &&
         row.candidate_file_ref_id == r.candidate_file_ref_id && same_lease(row, r.lease);
}

// The state a lifecycle decision moves the row to, or nullopt when the word may not follow the
// row's state.
std::optional<std::string_view> lifecycle_target(const SaveAsFinalizationRecord& row, std::string_view decision) {
  const std::string& state = row.finalization_state;
  // Needs a row with no decision yet, so a second prepared can't replace an earlier one.
  if (decision == "prepared")
    return state == "lifecycle_install_pending" && !row.lifecycle_decision ? std::optional("lifecycle_prepared")
                                                                           : std::nullopt;
  // Both the state and the stored word must say prepared, so an install can't be recorded straight
  // from lifecycle_install_pending.
  if (decision == "installed")
    return state == "lifecycle_prepared" && row.lifecycle_decision == "prepared" ? std::optional("lifecycle_installed")
                                                                                 : std::nullopt;
  // These five words share one target state; the exact reason survives in the lifecycle_decision
  // column. For example, stale moves lifecycle_prepared to lifecycle_rejected, but gives nullopt
  // once the row is lifecycle_installed.
  if (decision == "stale" || decision == "rejected" || decision == "owner_unavailable" ||
      decision == "identity_mismatch" || decision == "install_failed")
    return state == "lifecycle_install_pending" || state == "lifecycle_prepared" ? std::optional("lifecycle_rejected")
                                                                                : std::nullopt;
  // Reached by revoked, which is a known word but has its own function and its own columns.
  return std::nullopt;
}

// The guarded row of the receipt's operation after the receipt check.
std::expected<GuardedFinalizationRow, std::string> begin_checked_row(Connection& conn,
                                                                     const LifecycleDecisionReceipt& r) {
  auto guarded = begin_guarded_row(conn, r.operation_id);
  if (!guarded) return guarded;
  // Returning here drops the guarded row together with its transaction, so nothing is committed
  // for a receipt that doesn't match.
  if (!receipt_matches(guarded->row, r)) return fail(code::decision_identity_mismatch);
  return guarded;
}

}  // namespace

// Order matters: closed rows are refused first, then a repeat is answered, and only then is the
// revision compared. Even the present holder is therefore refused after the row is finalized or
// compensated.
FinalizationOutcome claim_save_as_finalization(Connection& conn, const ClaimFinalizationInput& in,
                                               std::string_view process_generation) {
  auto guarded = begin_guarded_row(conn, in.operation_id);
  if (!guarded) return std::unexpected(guarded.error());
  const SaveAsFinalizationRecord& row = guarded->row;
  if (row.finalization_request_id != in.finalization_request_id || in.claim_generation <= 0 ||
      row.finalization_state == "finalized" || row.finalization_state == "compensated")
    return fail(code::finalization_claim_conflict);
  // A repeat of a claim that succeeded returns the row with its existing token. It must precede
  // the revision test: a claim made at revision 3 leaves the row at 4, so the same request would
  // otherwise be a conflict.
  if (row.claim_process_generation == process_generation && row.claim_generation == in.claim_generation &&
      row.claim_token)
    return row;
  if (row.revision != in.expected_finalization_revision) return fail(code::finalization_claim_conflict);
  // This process already holds the claim under another claim generation.
  if (row.claim_token && row.claim_process_generation == process_generation)
    return fail(code::finalization_claim_conflict);
  // Reached when the row is unclaimed or its claim belongs to another process generation. In the
  // second case the new token replaces the old one, and decisions still carrying the old token
  // fail their guard.
  auto token = fresh_token();
  if (!token) return std::unexpected(token.error());
  const std::string t = next_save_as_finalization_timestamp(row.updated_at);
  // Right-hand sides in SET see the old row, so claim_revision gets the same value as the new
  // revision: at revision 4 both become 5.
  return update_read_back_and_commit(
      conn, guarded->tx,
      "UPDATE manuscript_save_as_finalizations SET revision=revision+1,\n"
      "claim_token=?1,claim_revision=revision+1,claim_process_generation=?2,\n"
      "claim_generation=?3,claim_namespace='save_as_finalization',updated_at=?4\n"
      "WHERE operation_id=?5 AND revision=?6",
      {*token, std::string(process_generation), in.claim_generation, t, in.operation_id,
       in.expected_finalization_revision},
      in.operation_id, code::finalization_claim_conflict);
}

// The first decision stores the decision and install ids, and later ones must repeat them. A
// normal run is prepared followed by installed, each raising the revision by one, so the second
// call needs the revision returned by the first.
FinalizationOutcome record_save_as_lifecycle_decision(Connection& conn, const RecordDecisionInput& in) {
  const LifecycleDecisionReceipt& r = in.receipt;
  auto guarded = begin_checked_row(conn, r);
  if (!guarded) return std::unexpected(guarded.error());
  const SaveAsFinalizationRecord& row = guarded->row;
  // A repeat is answered without looking at token or revision. It holds only while the word is
  // still the latest: a late repeat of prepared after installed falls through and ends as a
  // decision conflict.
  if (row.lifecycle_decision_id == r.lifecycle_decision_id && row.provisional_install_id == r.provisional_install_id &&
      row.lifecycle_decision == r.decision)
    return row;
  const std::string& state = row.finalization_state;
  // An empty id column accepts the receipt's id, while a filled one must equal it. Testing for a
  // value first also keeps the dereference valid.
  const bool guard = row.claim_token == in.claim_token && row.revision == in.expected_finalization_revision &&
                     state != "finalization_blocked" && state != "compensated" && state != "finalized" &&
                     (!row.lifecycle_decision_id || *row.lifecycle_decision_id == r.lifecycle_decision_id) &&
                     (!row.provisional_install_id || *row.provisional_install_id == r.provisional_install_id);
  const auto target = lifecycle_target(row, r.decision);
  // A stale token, a stale revision and a word that doesn't fit the state all give the same code,
  // so callers can't tell them apart by it.
  if (!guard || !target) return fail(code::decision_conflict);
  const std::string t = next_save_as_finalization_timestamp(row.updated_at);
  // The WHERE clause repeats the revision and token tested above, and a miss there has a different
  // code, finalization_revision_conflict.
  return update_read_back_and_commit(
      conn, guarded->tx,
      "UPDATE manuscript_save_as_finalizations SET\n"
      "revision=revision+1,finalization_state=?1,provisional_install_id=?2,\n"
      "lifecycle_decision_id=?3,lifecycle_decision=?4,\n"
      "lifecycle_decision_created_at=?5,updated_at=?6\n"
      "WHERE operation_id=?7 AND revision=?8 AND claim_token=?9",
      {std::string(*target), r.provisional_install_id, r.lifecycle_decision_id, r.decision, r.decision_created_at, t,
       r.operation_id, in.expected_finalization_revision, in.claim_token},
      r.operation_id, code::finalization_revision_conflict);
}

// The receipt's lifecycle_decision_id is stored as revoke_decision_id. The row's own lifecycle
// decision columns stay untouched, so what was decided before the revoke remains readable.
FinalizationOutcome record_save_as_revoked_decision(Connection& conn, const RecordDecisionInput& in) {
  const LifecycleDecisionReceipt& r = in.receipt;
  auto guarded = begin_checked_row(conn, r);
  if (!guarded) return std::unexpected(guarded.error());
  const SaveAsFinalizationRecord& row = guarded->row;
  // Only the same decision id counts as a repeat. Another id on a row already revoked goes on to
  // the update, whose state list leaves out revoked, so it changes nothing.
  if (row.revoke_decision_id == r.lifecycle_decision_id && row.finalization_state == "revoked") return row;
  // The install id must equal the stored one, so a row that never received a provisional install
  // can't be revoked here.
  const bool guard = r.decision == "revoked" && row.revision == in.expected_finalization_revision &&
                     row.claim_token == in.claim_token && row.provisional_install_id == r.provisional_install_id &&
                     row.finalization_state != "finalized";
  if (!guard) return fail(code::decision_conflict);
  const std::string t = next_save_as_finalization_timestamp(row.updated_at);
  // The state list is the real filter on where a revoke may start. A row in finalization_blocked
  // can pass the guard above, yet it matches no row here and falls under the revision conflict
  // code.
  return update_read_back_and_commit(
      conn, guarded->tx,
      "UPDATE manuscript_save_as_finalizations SET revision=revision+1,\n"
      "finalization_state='revoked',revoke_decision_id=?1,\n"
      "revoke_decision_created_at=?2,updated_at=?3\n"
      "WHERE operation_id=?4 AND revision=?5 AND claim_token=?6\n"
      "AND finalization_state IN (\n"
      "'lifecycle_prepared','lifecycle_installed','lifecycle_rejected',\n"
      "'revoke_pending'\n"
      ")",
      {r.lifecycle_decision_id, r.decision_created_at, t, r.operation_id, in.expected_finalization_revision,
       in.claim_token},
      r.operation_id, code::finalization_revision_conflict);
}

}  // namespace db::save_as
