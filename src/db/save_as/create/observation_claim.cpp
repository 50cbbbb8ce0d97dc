/*
 * Lets a process claim the observation of an operation whose commit is in doubt. One immediate
 * transaction reads the row, tests that it may be claimed, updates it under a compare-and-set on
 * the caller's expected values and reads it back. The record is returned only after the commit
 * succeeds, so a caller never receives a claim token from a failed commit.
 */
#include "db/save_as/create/observation_claim.h"

#include "core/record_frame.h"
#include "core/uuid.h"
#include "db/save_as/create/values.h"
#include "db/save_as/create/record/record_json.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/record/timestamp.h"

namespace db::save_as {
namespace {

using Rejected = std::unexpected<SaveAsAuthorityRejection>;
using S = SaveAsOperationStage;
using Q = SaveAsReconciliationState;

// A row already claimed can be taken over, but only by a higher generation: with 4 stored, 5
// passes and a repeated 4 is refused. A row without a generation counts as -1, so 0 is the lowest
// first claim.
bool claimable(const SaveAsOperationRecord& row, std::int64_t generation) {
  return (row.stage == S::d1_commit_unknown || row.stage == S::d2_commit_unknown) &&
         (row.reconciliation_state == Q::pending || row.reconciliation_state == Q::claimed) &&
         generation > row.observation_generation.value_or(-1);
}

}  // namespace

// The generation is only decoded here; it is compared with the stored one inside the claim's
// transaction.
std::expected<SaveAsObservationClaimInput, std::string> deserialize_save_as_observation_claim_input(
    const nlohmann::json& value) {
  namespace field = core::field;
  constexpr auto R = core::Presence::required;
  return decode_input<SaveAsObservationClaimInput>(
      value, "SaveAsObservationClaimInput", [](SaveAsObservationClaimInput& x) {
        return std::vector<core::RecordField>{
            {"operationId", R, field::text(x.operation_id)},
            {"expected", R, field::with(x.expected, deserialize_save_as_operation_expectation)},
            {"observationGeneration", R, field::i64(x.observation_generation)}};
      });
}

std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection> claim_save_as_operation_observation(
    Connection& conn, const SaveAsObservationClaimInput& input, std::string_view process_generation,
    const core::WallClock& clock) {
  // Immediate mode takes the write lock before the read, so no other connection can change the row
  // between the test below and the update.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return Rejected(build_save_as_response_loss_rejection("could not begin observation claim transaction"));
  auto row = read_expected_save_as_operation(conn, input.operation_id, input.expected, "observation claim readback");
  if (!row) return Rejected(row.error());
  const SaveAsOperationRecord& stored = *row;
  if (!claimable(stored, input.observation_generation))
    return Rejected(build_save_as_rejection(
        "validation", "SAVE_AS_J0_ILLEGAL_SAME_STAGE_INTENT",
        "observation claim is not legal for the authoritative composite state or generation", "state", std::nullopt,
        format_save_as_composite_state(stored), false));
  const auto& e = input.expected;
  // Every claim gets a new token, so a takeover replaces the one the earlier claimant holds.
  auto token = core::new_uuid_v4();
  if (!token) return Rejected(build_save_as_response_loss_rejection("observation claim update failed"));
  // The right-hand sides all see the old row: at revision 7 the update stores revision 8,
  // claim_revision 8 and observation_revision 7. The nullable claim columns are compared with IS,
  // since = would match no row when both sides are null, as on a first claim.
  auto changed = conn.execute(
      "UPDATE manuscript_save_as_operations SET revision=revision+1,\n"
      "       commit_fence_revision=commit_fence_revision+1,\n"
      "       claim_token=?1, claim_revision=revision+1, claim_process_generation=?2,\n"
      "       observation_generation=?3, observation_revision=revision,\n"
      "       reconciliation_state='claimed', updated_at=?4\n"
      " WHERE operation_id=?5 AND revision=?6 AND commit_fence_revision=?7 AND stage=?8\n"
      "   AND d1_commit_state=?9 AND d2_commit_state=?10\n"
      "   AND reconciliation_state=?11\n"
      "   AND claim_token IS ?12 AND claim_revision IS ?13\n"
      "   AND claim_process_generation IS ?14\n"
      "   AND observation_generation IS ?15 AND observation_revision IS ?16",
      {*token, std::string(process_generation), input.observation_generation,
       next_save_as_timestamp(stored.updated_at, clock), input.operation_id, e.revision, e.commit_fence_revision,
       std::string(text_of(e.stage)), std::string(text_of(e.d1_commit_state)), std::string(text_of(e.d2_commit_state)),
       std::string(text_of(e.reconciliation_state)), value_or_null(e.claim_token), value_or_null(e.claim_revision),
       value_or_null(e.claim_process_generation), value_or_null(e.observation_generation),
       value_or_null(e.observation_revision)});
  if (!changed) return Rejected(build_save_as_response_loss_rejection("observation claim update failed"));
  // Zero changed rows means the row differs from the expected values in at least one compared
  // column.
  if (*changed != 1)
    return Rejected(build_save_as_rejection("conflict", "SAVE_AS_J0_CLAIM_CONFLICT",
                                            "observation claim composite CAS did not affect exactly one row", "token",
                                            format_save_as_composite_state(e), std::nullopt, false));
  // Read before the commit, while the write lock is still held, so the record shows this claim's
  // own token and revisions and not a later writer's.
  auto reread = read_present_save_as_operation(conn, input.operation_id, "observation claim readback");
  if (!reread) return Rejected(reread.error());
  if (!tx->commit()) return Rejected(build_save_as_response_loss_rejection("observation claim commit response was lost"));
  return std::move(*reread);
}

}  // namespace db::save_as
