/*
 * Turns an operation's envelope into a write of the old current manuscript, and moves the
 * operation's row from phase to phase. The two functions do not call each other: the write leaves
 * the database alone, and the caller records its result as a separate phase step. Each step
 * returns a freshly loaded operation, which the following step must start from.
 */
#include "db/formal_switch/settlement.h"

#include "manuscripts/switch_io.h"

namespace db::formal_switch {

std::expected<SettlementWriteClass, std::string> apply_formal_switch_settlement_write(
    const FormalSwitchImmutableEnvelopeV1& e, const SettlementTarget& target) {
  // The second test matters when an envelope names the same reference as old and target: the first
  // test passes, and the write is still refused.
  if (target.file_ref_identity != e.old_current_file_ref_identity ||
      target.file_ref_identity == e.target_file_ref_identity)
    return std::unexpected("FORMAL_SWITCH_SETTLEMENT_MUTATION_IDENTITY_REJECTED");
  const auto& plan = e.settlement_plan;
  // The target says where to write; the revision, span, replacement bytes and hashes all come from
  // the envelope.
  manuscripts::ManuscriptSettlementWriteRequest request{
      .file_path = target.file_path,
      .expected_path_identity = target.expected_path_identity,
      .expected_file_name = target.expected_file_name,
      .expected_revision = e.old_current_expected_physical_revision,
      .expected_pre_image_sha256 = plan.expected_whole_file_hash,
      .expected_span_sha256 = plan.expected_controlled_region_preimage_hash,
      .replacement = plan.replacement_bytes,
      .expected_post_image_sha256 = plan.expected_whole_file_post_hash,
      .location_mode = target.location_mode,
      .span_start = plan.byte_start,
      .span_end = plan.byte_end,
      .configured_root = target.configured_root,
  };
  auto outcome = manuscripts::write_explicit_manuscript_for_switch(request);
  if (!outcome) return std::unexpected(outcome.error());
  using C = manuscripts::ManuscriptSettlementClass;
  switch (outcome->settlement_class) {
    case C::Applied: return SettlementWriteClass::applied;
    case C::AlreadyApplied: return SettlementWriteClass::already_applied;
    // Kept apart from conflict, which covers only the two mismatch classes below.
    case C::AppliedDigestMismatch: return SettlementWriteClass::unknown;
    case C::PreconditionMismatch:
    case C::SpanMismatch: break;
  }
  return SettlementWriteClass::conflict;
}

std::expected<LoadedFormalSwitchOperation, std::string> advance_formal_switch_phase(
    Connection& conn, const LoadedFormalSwitchOperation& op, std::string_view expected_phase, const MatrixState& next,
    std::int64_t now_epoch_ms) {
  if (op.record.payload_sha256.size() != 32) return std::unexpected("FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  // Revision and hash come from the operation in hand, so a stale copy fails. After a move from
  // revision 2 the result holds 3, and reusing the old copy is refused.
  auto moved = cas_formal_switch_phase(conn, op.envelope.operation_id, expected_phase, op.record.phase_revision,
                                       op.record.payload_sha256, next, now_epoch_ms);
  if (!moved) return std::unexpected("FORMAL_SWITCH_PHASE_CAS_FAILED:" + moved.error().text());
  // The compare-and-set returns only the record, so the envelope is decoded again from the row
  // read back.
  auto envelope = verify_formal_switch_payload_integrity(*moved);
  if (!envelope) return std::unexpected(envelope.error());
  return LoadedFormalSwitchOperation{std::move(*moved), std::move(*envelope)};
}

}  // namespace db::formal_switch
