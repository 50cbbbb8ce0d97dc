/*
 * Turns a confirmed switch into a stored operation row in its initial phase. The confirmation is
 * first tied to the envelope; then the database rows and both manuscript files are read again and
 * must match the digests and revisions the envelope holds. Only then is the encoded envelope
 * inserted, with its columns taken from the decoded payload. The row is read back and checked, and
 * a repeated call with the same envelope returns the stored operation as long as it is still
 * prepared.
 */
#include "db/formal_switch/prepare.h"

#include "core/sha256.h"
#include "core/text.h"
#include "db/formal_switch/codec/canonical_registry.h"

namespace db::formal_switch {
namespace {

// What the database and the two files hold at the moment of preparing. Each member has a
// counterpart in the envelope, and prepare_formal_switch_operation compares them all.
struct Snapshot {
  Digest target_sha256{};
  std::string target_revision;
  std::uint64_t target_length = 0;
  std::string old_revision;
  Digest old_sha256{};
  Digest protected_row{};
  Digest binding{};
  Digest lifecycle{};
};

// Reads the binding first because the lifecycle digest needs it, and the lifecycle digest before
// the protected row digest that contains it. The first failing read returns its own error, so a
// conflict is reported only after everything could be read.
std::expected<Snapshot, std::string> capture_prepare_revalidation_snapshot(Connection& conn,
                                                                           const PrepareRevalidationContext& ctx,
                                                                           const FormalSwitchImmutableEnvelopeV1& e) {
  Snapshot s;
  auto binding = read_formal_switch_binding(conn, e);
  if (!binding) return std::unexpected(binding.error());
  auto lifecycle = ctx.handler->read_owner_lifecycle(conn, e);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  auto coverage = compute_formal_switch_lifecycle_coverage_digest(e, *lifecycle, *binding);
  if (!coverage) return std::unexpected(coverage.error());
  s.lifecycle = *coverage;
  auto state = ctx.handler->read_owner_state(conn, e);
  if (!state) return std::unexpected(state.error());
  auto old_file = read_formal_switch_manuscript_file(ctx.old_current_file);
  if (!old_file) return std::unexpected(old_file.error());
  s.old_revision = old_file->revision;
  s.old_sha256 = old_file->sha256;
  auto target = read_formal_switch_manuscript_file(ctx.target_file);
  if (!target) return std::unexpected(target.error());
  s.target_revision = target->revision;
  s.target_sha256 = target->sha256;
  // The length is that of the bytes read, compared later with the candidate's byte length. No
  // length is kept for the old file, which is compared by revision and hash.
  s.target_length = target->bytes.size();
  auto row = compute_formal_switch_protected_row_digest(e, *state, s.lifecycle);
  if (!row) return std::unexpected(row.error());
  s.protected_row = *row;
  auto b = compute_formal_switch_binding_digest(*binding);
  if (!b) return std::unexpected(b.error());
  s.binding = *b;
  return s;
}

}  // namespace

// The handle and the consumer id need only contain something other than white space, while the two
// identities must match exactly, untrimmed.
bool runtime_evidence_matches_identity(const ReferenceOwnerRuntimeEvidenceInput& evidence,
                                       std::string_view logical_session_identity, std::string_view file_ref_identity) {
  return !core::trim_white_space_view(evidence.actual_runtime_handle).empty() &&
         !core::trim_white_space_view(evidence.runtime_consumer_id).empty() &&
         evidence.logical_identity == logical_session_identity && evidence.file_ref_id == file_ref_identity;
}

// Checks that the confirmation belongs to this envelope. Its digest is computed again from its
// fields, and the envelope names that digest as its custody identity, so neither can be exchanged
// alone. The remaining comparisons cover the fields both carry. The preview snapshot identity has
// no comparison of its own and is held only through the digest.
std::expected<void, std::string> check_formal_switch_confirmation_binding(const FormalSwitchImmutableEnvelopeV1& e,
                                                                         const FormalSwitchFinalConfirmation& c) {
  auto hashed = encode_formal_switch_final_confirmation_evidence(c);
  if (!hashed) return std::unexpected(hashed.error());
  // The replacement hash is taken from the envelope's own list, so a confirmation given for other
  // text fails even when each identity agrees.
  auto dto = encode_formal_switch_replacement_dto(e.replacement_dto);
  if (!dto) return std::unexpected(dto.error());
  bool bound = hashed->confirmation_digest == c.confirmation_digest &&
               e.operation_custody_identity == c.confirmation_digest && c.operation_id == e.operation_id &&
               c.owner_type == owner_type_text(e.owner_type) && c.owner_id == e.owner_id &&
               c.manuscript_channel == manuscript_channel_text(e.manuscript_channel) &&
               c.entry_kind == entry_kind_text(e.entry_kind) &&
               c.old_current_file_ref_identity == e.old_current_file_ref_identity &&
               c.target_file_ref_identity == e.target_file_ref_identity &&
               c.candidate_file_ref_identity == e.candidate.file_ref_identity &&
               c.candidate_physical_revision == e.candidate.physical_revision &&
               c.candidate_sha256 == e.candidate.sha256 && c.candidate_byte_length == e.candidate.byte_length &&
               c.replacement_dto_sha256 == *dto && c.descriptor_identity == e.descriptor_identity &&
               c.descriptor_version == e.descriptor_version && c.descriptor_sha256 == e.descriptor_hash;
  if (!bound) return std::unexpected("FORMAL_SWITCH_CONFIRMATION_BINDING_MISMATCH");
  return {};
}

// The steps run from cheap to binding: confirmation, encoding, fresh snapshot, decoding, insert,
// readback. Nothing is written until all comparisons have passed.
std::expected<PreparedFormalSwitchOperation, std::string> prepare_formal_switch_operation(
    Connection& conn, const FormalSwitchImmutableEnvelopeV1& e, const FormalSwitchFinalConfirmation& confirmation,
    const ReferenceOwnerRuntimeEvidenceInput& old_current_runtime,
    const ReferenceOwnerRuntimeEvidenceInput& target_runtime, const PrepareRevalidationContext& ctx) {
  if (auto bound = check_formal_switch_confirmation_binding(e, confirmation); !bound) return std::unexpected(bound.error());
  // Encoded once. These same bytes are hashed, decoded, inserted and compared with the stored row,
  // so all later checks speak of one payload.
  auto payload = encode_formal_switch_immutable_envelope(e);
  if (!payload) return std::unexpected(payload.error());
  const std::string hash = digest_bytes(core::sha256(*payload));

  auto snapshot = capture_prepare_revalidation_snapshot(conn, ctx, e);
  if (!snapshot) return std::unexpected(snapshot.error());
  const Snapshot& s = *snapshot;
  // One false term is enough for a conflict, and the error does not say which. The runtime
  // evidence in the context must equal the arguments and also name the session and file of the
  // envelope, so checking the context's copy covers both.
  bool unchanged =
      ctx.confirmation_digest == confirmation.confirmation_digest &&
      ctx.target_file.id == e.target_file_ref_identity && s.target_revision == e.candidate.physical_revision &&
      s.target_sha256 == e.candidate.sha256 && s.target_length == e.candidate.byte_length &&
      ctx.old_current_file.id == e.old_current_file_ref_identity &&
      s.old_revision == e.old_current_expected_physical_revision &&
      s.old_sha256 == e.settlement_plan.expected_whole_file_hash && s.protected_row == e.owner_protected_row_digest &&
      s.binding == e.binding_digest && s.lifecycle == e.lifecycle_coverage_digest &&
      ctx.old_current_runtime == old_current_runtime &&
      runtime_evidence_matches_identity(ctx.old_current_runtime, e.old_current_logical_session_identity,
                                        e.old_current_file_ref_identity) &&
      ctx.target_runtime == target_runtime &&
      runtime_evidence_matches_identity(ctx.target_runtime, e.target_logical_session_identity,
                                        e.target_file_ref_identity);
  if (!unchanged) return std::unexpected("FORMAL_SWITCH_FINAL_REVALIDATION_CONFLICT");

  if (auto r = verify_canonical_envelope_registry(); !r) return std::unexpected(r.error());
  // The columns come from decoding the encoded bytes rather than from the caller's struct, so they
  // describe exactly what immutable_payload holds.
  auto decoded = strict_decode_formal_switch_immutable_envelope(*payload);
  if (!decoded) return std::unexpected(decoded.error());
  auto m = materialize_formal_switch_envelope_identity(*decoded);
  if (!m) return std::unexpected(m.error());
  auto initial = db::schema::formal_switch::formal_switch_initial_state();
  if (!initial) return std::unexpected(initial.error());

  // The phase revision starts at 0, and parameter 23 fills both the creation and the update time.
  // The terminal code, the error and attempt columns and the resolution time start as NULL. The
  // value list must keep the order of the numbered parameters.
  auto inserted = conn.execute(
      "INSERT INTO formal_switch_operations(\n"
      " operation_id,owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype,\n"
      " payload_version,canonical_encoding_version,engine_contract_version,descriptor_identity,\n"
      " descriptor_version,descriptor_hash,candidate_contract_version,settlement_plan_version,\n"
      " transaction_payload_version,recovery_payload_version,immutable_payload,payload_sha256,\n"
      " phase,phase_revision,settlement_outcome,db_outcome,activation_outcome,terminal_code,\n"
      " last_error_code,last_diagnostic_summary,attempt_metadata,created_at_epoch_ms,updated_at_epoch_ms,"
      "resolved_at_epoch_ms\n"
      ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,0,?20,?21,?22,NULL,NULL,NULL,NULL,"
      "?23,?23,NULL)",
      {m->operation_id, m->owner_type, m->owner_id, m->manuscript_channel, m->entry_kind, m->owner_subtype,
       m->payload_version, m->canonical_encoding_version, m->engine_contract_version, m->descriptor_identity,
       m->descriptor_version, Blob{digest_bytes(m->descriptor_hash)}, m->candidate_contract_version,
       m->settlement_plan_version, m->transaction_payload_version, m->recovery_payload_version, Blob{*payload},
       Blob{hash}, initial->phase, initial->settlement_outcome, initial->db_outcome, initial->activation_outcome,
       m->created_at_epoch_ms});
  // A refused insert is not an error yet, since the row may exist from an earlier call; the other
  // branch decides that.
  if (inserted) {
    if (*inserted != 1) return std::unexpected("FORMAL_SWITCH_PREPARE_AFFECTED_ROW_COUNT");
    auto row = read_formal_switch_operation_row(conn, e.operation_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected("FORMAL_SWITCH_PREPARE_READBACK_MISSING");
    // The stored row must pass the same integrity check on both branches, so a fresh insert is
    // held to the same standard as a replay.
    if (auto v = verify_formal_switch_payload_integrity(**row); !v) return std::unexpected(v.error());
  } else {
    // Whatever refused the insert, only a stored prepared row with this very payload is a replay.
    auto row = read_formal_switch_operation_row(conn, e.operation_id);
    if (!row) return std::unexpected(row.error());
    // The bytes and the hash must both be equal. A second envelope under the same operation id,
    // differing in one field, is a conflict and leaves the stored row untouched.
    if (!*row || (*row)->immutable_payload != *payload || (*row)->payload_sha256 != hash)
      return std::unexpected("FORMAL_SWITCH_DURABLE_PREPARE_CONFLICT");
    if (auto v = verify_formal_switch_payload_integrity(**row); !v) return std::unexpected(v.error());
    // Once the operation has moved beyond prepared, even an identical envelope is refused, so
    // preparing again cannot hand back an operation already under way.
    if ((*row)->phase != "prepared") return std::unexpected("FORMAL_SWITCH_DURABLE_PREPARE_CONFLICT");
  }
  // Both branches end here, so the caller receives the operation as the database holds it and not
  // as the arguments described it. The payload and hash are compared once more because this is a
  // separate read.
  auto loaded = load_formal_switch_operation(conn, e.operation_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->record.immutable_payload != *payload || loaded->record.payload_sha256 != hash)
    return std::unexpected("FORMAL_SWITCH_REVALIDATION_PREPARE_HASH_MISMATCH");
  return PreparedFormalSwitchOperation{std::move(*loaded), std::move(*payload), hash};
}

}  // namespace db::formal_switch
