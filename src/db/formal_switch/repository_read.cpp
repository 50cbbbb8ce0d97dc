// Reading operation rows back and checking them against their own payload.

#include "core/sha256.h"
#include "db/column_reader.h"
#include "db/formal_switch/codec/attempt_metadata.h"
#include "db/formal_switch/repository.h"

namespace db::formal_switch {
namespace {

// Column positions are a contract with the reader below, which takes them by index from 0 to 29. A
// column added or moved here needs the same change in the indexes and in the record's field order.
constexpr std::string_view select_row =
    "SELECT operation_id,owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype,\n"
    " payload_version,canonical_encoding_version,engine_contract_version,descriptor_identity,descriptor_version,\n"
    " descriptor_hash,candidate_contract_version,settlement_plan_version,transaction_payload_version,recovery_payload_version,\n"
    " immutable_payload,payload_sha256,phase,phase_revision,settlement_outcome,db_outcome,activation_outcome,terminal_code,\n"
    " last_error_code,last_diagnostic_summary,attempt_metadata,created_at_epoch_ms,updated_at_epoch_ms,resolved_at_epoch_ms\n"
    " FROM formal_switch_operations WHERE operation_id=?1";

}  // namespace

// An absent row is a normal result, not an error, which lets the callers here turn it into their
// own not-found answer. Database and column failures share one prefix.
std::expected<std::optional<FormalSwitchOperationRecord>, std::string> read_formal_switch_operation_row(
    Connection& conn, std::string_view operation_id) {
  auto fail = [](const std::string& m) { return std::unexpected("FORMAL_SWITCH_OPERATION_READ_FAILED:" + m); };
  auto stmt = conn.prepare(select_row);
  if (!stmt) return fail(stmt.error().message);
  if (auto b = stmt->bind(1, std::string(operation_id)); !b) return fail(b.error().message);
  auto has_row = stmt->step();
  if (!has_row) return fail(has_row.error().message);
  if (!*has_row) return std::nullopt;
  ColumnReader r(*stmt);
  // The columns stand in the record's field order.
  FormalSwitchOperationRecord rec{
      {r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)},
      r.integer(6), r.text(7), r.integer(8), r.text(9), r.integer(10), r.blob(11), r.integer(12), r.integer(13),
      r.integer(14), r.integer(15), r.blob(16), r.blob(17), r.text(18), r.integer(19), r.text(20), r.text(21),
      r.text(22), r.opt_text(23), r.opt_text(24), r.opt_text(25), r.opt_blob(26), r.integer(27), r.integer(28),
      r.opt_integer(29)};
  // Column failures are looked at once, after all thirty reads, so the record must not be used
  // before this test.
  if (r.error()) return fail(r.error()->message);
  return rec;
}

// Returns the decoded envelope, so a caller that needs it does not decode the payload twice. The
// record is only read, never repaired.
std::expected<FormalSwitchImmutableEnvelopeV1, std::string> verify_formal_switch_payload_integrity(
    const FormalSwitchOperationRecord& rec) {
  // Hashing comes first so that the decoder sees only bytes that match the stored digest.
  if (rec.payload_sha256 != digest_bytes(core::sha256(rec.immutable_payload)))
    return std::unexpected("PAYLOAD_INTEGRITY_CONFLICT");
  auto envelope = strict_decode_formal_switch_immutable_envelope(rec.immutable_payload);
  if (!envelope) return envelope;
  // Derives from the envelope the values that the row also keeps in separate columns, ready for
  // comparison.
  auto m = materialize_formal_switch_envelope_identity(*envelope);
  if (!m) return std::unexpected(m.error());
  // Built from the row's columns, with the record itself supplying the owner fields it inherits.
  // The descriptor hash is the exception: it is copied from the derived identity, so that field
  // always compares equal here and the real comparison is the separate one below.
  FormalSwitchMaterializedIdentity stored{
      rec, rec.payload_version, rec.canonical_encoding_version, rec.engine_contract_version, rec.descriptor_identity,
      rec.descriptor_version, m->descriptor_hash, rec.candidate_contract_version, rec.settlement_plan_version,
      rec.transaction_payload_version, rec.recovery_payload_version, rec.created_at_epoch_ms};
  // The record keeps the descriptor hash as bytes, so the derived one is converted before
  // comparing. Because the creation time is part of the identity, changing that column alone makes
  // the row fail; the update time is not compared.
  if (stored != *m || rec.descriptor_hash != digest_bytes(m->descriptor_hash))
    return std::unexpected("MATERIALIZED_ENVELOPE_IDENTITY_MISMATCH");
  // Identity says nothing about progress, so the mutable columns are checked on their own as one
  // combination.
  if (auto s = db::schema::formal_switch::check_formal_switch_state(rec.state()); !s) return std::unexpected(s.error());
  // Decoded only to prove that it can be read; the result is discarded. NULL is accepted, and it
  // is what a phase move leaves behind.
  if (rec.attempt_metadata)
    if (auto a = decode_formal_switch_attempt_metadata(*rec.attempt_metadata); !a) return std::unexpected(a.error());
  return envelope;
}

// The row is moved into the result only after the check has finished reading it.
std::expected<LoadedFormalSwitchOperation, std::string> load_formal_switch_operation(Connection& conn,
                                                                                    std::string_view operation_id) {
  auto row = read_formal_switch_operation_row(conn, operation_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected("NOT_FOUND");
  auto envelope = verify_formal_switch_payload_integrity(**row);
  if (!envelope) return std::unexpected(envelope.error());
  return LoadedFormalSwitchOperation{std::move(**row), std::move(*envelope)};
}

// Selects owner and phase columns without the payload and runs no integrity check, so a row that
// load_formal_switch_operation would refuse can still be listed. No matching rows gives an empty
// vector.
std::expected<std::vector<UnresolvedFormalSwitchOperation>, std::string> list_unresolved_formal_switch_operations(
    Connection& conn) {
  // The condition is rendered from the matrix, not written out here, so the meaning of unresolved
  // stays defined in one place.
  auto predicate = db::schema::formal_switch::render_unresolved_predicate();
  if (!predicate) return std::unexpected(predicate.error());
  auto stmt = conn.prepare(
      "SELECT operation_id,owner_type,owner_id,manuscript_channel,entry_kind,owner_subtype,phase,phase_revision,"
      "terminal_code FROM formal_switch_operations WHERE " +
      *predicate + " ORDER BY created_at_epoch_ms,operation_id");
  if (!stmt) return std::unexpected(stmt.error().message);
  std::vector<UnresolvedFormalSwitchOperation> out;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(has_row.error().message);
    if (!*has_row) break;
    ColumnReader r(*stmt);
    out.push_back({{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)}, r.text(6), r.integer(7),
                   r.opt_text(8)});
    // One unreadable row fails the whole call, so a caller never mistakes a partial list for a
    // complete one.
    if (r.error()) return std::unexpected(r.error()->message);
  }
  return out;
}

// Steps once and takes the first match. The query sets no order, so if several success logs
// existed, which id comes back would be unspecified.
std::expected<std::optional<std::string>, DbError> find_formal_switch_success_log_id(Connection& conn,
                                                                                     std::string_view operation_id) {
  auto stmt = conn.prepare(
      "SELECT id FROM operation_logs WHERE operation_type='formal_switch' AND status='success' AND "
      "formal_switch_operation_id=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, std::string(operation_id)); !b) return std::unexpected(b.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::nullopt;
  auto id = read_text_column(*stmt, 0);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::string>(std::move(*id));
}

}  // namespace db::formal_switch
