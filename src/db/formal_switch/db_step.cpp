/*
 * Carries out the database half of a switch: it checks that the stored rows still match the
 * digests in the envelope, changes the owner's fields and the binding, and records a success log,
 * all in one transaction. The public function tests the record and classifies the durable state
 * first, so a switch that is already in place returns without a write. The inner function then
 * repeats the log check under the lock, compares, writes, reads everything back and inserts the
 * log last. After the commit the durable state is classified once more, and that reading decides
 * the answer.
 */
#include "db/formal_switch/db_step.h"

#include <nlohmann/json.hpp>

namespace db::formal_switch {
namespace {

using Result = FormalSwitchDbStepResult;
using Step = std::expected<Result, std::string>;

// One snapshot of the rows a switch depends on. It is taken before and after the writes, so both
// sides are built by the same reads and can be compared field by field.
struct ReadState {
  FormalSwitchBindingRow binding;
  ReferenceOwnerLifecycle lifecycle;
  Digest lifecycle_digest{};
  ReferenceOwnerState state;
};

// The binding and the lifecycle must be read before the digest, which covers both. The first
// failing read ends the snapshot with its own error, so a partly filled state never reaches the
// caller.
std::expected<ReadState, std::string> read_state(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e,
                                                 const ReferenceOwnerHandler& handler) {
  ReadState s;
  auto binding = read_formal_switch_binding(conn, e);
  if (!binding) return std::unexpected(binding.error());
  s.binding = std::move(*binding);
  auto lifecycle = handler.read_owner_lifecycle(conn, e);
  if (!lifecycle) return std::unexpected(lifecycle.error());
  s.lifecycle = std::move(*lifecycle);
  auto digest = compute_formal_switch_lifecycle_coverage_digest(e, s.lifecycle, s.binding);
  if (!digest) return std::unexpected(digest.error());
  s.lifecycle_digest = *digest;
  auto state = handler.read_owner_state(conn, e);
  if (!state) return std::unexpected(state.error());
  s.state = std::move(*state);
  return s;
}

// Runs inside the open transaction; the caller commits only on `committed`.
Step transact(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e, const LoadedFormalSwitchOperation& op,
              const ReferenceOwnerHandler& handler, std::string_view occurred_at) {
  // The lookup is repeated here because the caller classified the state before it held the write
  // lock, and another connection may have committed the same operation in between. A log alone is
  // not enough: the rows must also read as the exact post state, otherwise the result is
  // inconsistent.
  auto log = find_formal_switch_success_log_id(conn, e.operation_id);
  if (!log) return std::unexpected(log.error().message);
  if (*log)
    return read_formal_switch_db_post_state(conn, op, handler) == FormalSwitchDbPostState::exact_post
               ? Result::already_committed
               : Result::inconsistent;
  auto pre = read_state(conn, e, handler);
  if (!pre) return std::unexpected(pre.error());
  auto row_digest = compute_formal_switch_protected_row_digest(e, pre->state, pre->lifecycle_digest);
  if (!row_digest) return std::unexpected(row_digest.error());
  auto binding_digest = compute_formal_switch_binding_digest(pre->binding);
  if (!binding_digest) return std::unexpected(binding_digest.error());
  // This is the compare half of a compare-and-swap. The digests stored in the envelope must equal
  // those of the rows as they are now; if one differs, nothing has been written yet and the
  // operation reports a conflict.
  if (*row_digest != e.owner_protected_row_digest || *binding_digest != e.binding_digest ||
      pre->lifecycle_digest != e.lifecycle_coverage_digest)
    return Result::cas_conflict;

  if (auto applied = handler.apply_owner_replacements(conn, e); !applied) return std::unexpected(applied.error());
  // The binding is addressed by the id found in the snapshot, and a soft-deleted row does not
  // match. Zero changed rows therefore becomes a conflict, and the owner replacements made just
  // before are rolled back with it.
  auto moved = conn.execute("UPDATE manuscript_bindings SET current_file_ref_id=?1,updated_at=?2 WHERE id=?3 AND deleted_at IS NULL",
                            {e.target_file_ref_identity, std::string(occurred_at), pre->binding.id});
  if (!moved) return std::unexpected(moved.error().message);
  if (*moved != 1) return Result::cas_conflict;

  // Reads inside the same transaction see its own uncommitted writes, so this snapshot shows what
  // a commit would make durable.
  auto post = read_state(conn, e, handler);
  if (!post) return std::unexpected(post.error());
  const auto& b = post->binding;
  // Owner fields must now equal the replacements, and the current file must be the target. State
  // outside the owned fields, both default references and the lifecycle must be unchanged. A
  // handler that touches more than its own fields fails here, before the commit.
  if (!owner_fields_equal_replacements(post->state.protected_fields, e.replacement_dto,
                                       handler.empty_replacement_reads_as_none()) ||
      post->state.unowned_state_digest != pre->state.unowned_state_digest ||
      b.current_file_ref_id != e.target_file_ref_identity ||
      b.default_manuscript_file_ref_id != pre->binding.default_manuscript_file_ref_id ||
      b.default_folder_file_ref_id != pre->binding.default_folder_file_ref_id || post->lifecycle != pre->lifecycle)
    return std::unexpected("FORMAL_SWITCH_TRANSACTION_POST_CONDITION_FAILED");
  auto specific = handler.read_owner_specific_post_evidence(conn, e);
  if (!specific) return std::unexpected(specific.error());
  auto verified = handler.verify_owner_specific_post_evidence(conn, e, *specific);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) return std::unexpected("FORMAL_SWITCH_OWNER_EXACT_POST_EVIDENCE_INVALID");
  auto post_binding_digest = compute_formal_switch_binding_digest(b);
  if (!post_binding_digest) return std::unexpected(post_binding_digest.error());

  // nlohmann::json objects keep their keys sorted, which is the order the stored text needs.
  nlohmann::json evidence = {{"bindingPostDigest", digest_hex(*post_binding_digest)},
                             {"contractVersion", "FormalSwitchExactPostEvidenceV1"},
                             {"lifecyclePostDigest", digest_hex(post->lifecycle_digest)},
                             {"ownerUnownedPostDigest", digest_hex(post->state.unowned_state_digest)}};
  // The key is left out when the handler has no such evidence, rather than stored as null, so the
  // text differs between the two cases.
  if (*specific) evidence["ownerSpecificPostEvidence"] = **specific;
  nlohmann::json confirmation = {{"confirmationId", e.operation_custody_identity},
                                 {"confirmedAt", std::string(occurred_at)},
                                 {"confirmedByUser", true},
                                 {"exactPostEvidence", std::move(evidence)},
                                 {"required", true}};
  // The insert comes after the checks, so a log row exists only together with verified rows. It
  // stores the operation id that the lookup at the top of this function searches with.
  auto inserted = conn.execute(
      "INSERT INTO operation_logs(id,operation_type,source,module,status,risk_level,target,summary,related_entities,"
      "confirmation,warnings,errors,skipped,is_recoverable,actor_id,actor_label,refresh_keys,schema_version,created_at,"
      "updated_at,formal_switch_operation_id) VALUES(?1,'formal_switch','user','manuscript','success','high',?2,"
      "'Canonical Formal Switch','[]',?3,'[]','[]','[]',0,'local_user','Local user','[]',1,?4,?4,?5)",
      {e.success_operation_log_id, e.owner_id, confirmation.dump(), std::string(occurred_at), e.operation_id});
  if (!inserted) return std::unexpected(inserted.error().message);
  return Result::committed;
}

}  // namespace

Step apply_formal_switch_db_step(Connection& conn, const LoadedFormalSwitchOperation& op,
                                 const ReferenceOwnerHandler& handler, std::string_view occurred_at) {
  auto envelope = verify_formal_switch_payload_integrity(op.record);
  if (!envelope) return std::unexpected(envelope.error());
  const auto& rec = op.record;
  // Admissible is a record such as APPLIED, NOT_APPLIED, PENDING: the file side is finished and
  // the database side has not been recorded. An UNKNOWN settlement is refused here.
  bool settled = rec.settlement_outcome == "APPLIED" || rec.settlement_outcome == "ALREADY_APPLIED" ||
                 rec.settlement_outcome == "NOT_REQUIRED";
  if (!settled || rec.db_outcome != "NOT_APPLIED" || rec.activation_outcome != "PENDING")
    return std::unexpected("FORMAL_SWITCH_DB_ONLY_CONTINUATION_NOT_ADMISSIBLE");
  switch (read_formal_switch_db_post_state(conn, op, handler)) {
    case FormalSwitchDbPostState::exact_post: return Result::already_committed;
    case FormalSwitchDbPostState::inconsistent: return Result::inconsistent;
    // The driver searches for part of this text to decide on containment, so changing the wording
    // changes how the operation ends.
    case FormalSwitchDbPostState::unverifiable: return std::unexpected("FORMAL_SWITCH_DB_DURABLE_STATE_UNVERIFIABLE");
    case FormalSwitchDbPostState::exact_pre: break;
  }
  envelope = verify_formal_switch_payload_integrity(op.record);
  if (!envelope) return std::unexpected(envelope.error());
  const auto& e = *envelope;
  // The payload is derived again from the envelope and must equal the stored text byte for byte
  // before a write begins.
  auto payload = encode_formal_switch_transaction_payload(e);
  if (!payload) return std::unexpected(payload.error());
  if (e.transaction_payload_version != 1 || *payload != e.transaction_payload)
    return std::unexpected("FORMAL_SWITCH_TRANSACTION_PAYLOAD_INVALID");

  // An immediate transaction takes the write lock at the start, so no other writer can change the
  // rows between the digest comparison and the updates.
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected("FORMAL_SWITCH_TRANSACTION_BEGIN_FAILED:" + tx.error().message);
  auto result = transact(conn, e, op, handler, occurred_at);
  if (!result || *result != Result::committed) return result;  // the transaction rolls back on leaving
  if (auto c = tx->commit(); !c) return std::unexpected("FORMAL_SWITCH_TRANSACTION_COMMIT_FAILED:" + c.error().message);
  // The commit stands whatever this read finds. Inconsistent can therefore mean that this call's
  // writes are already durable, and the caller must not take it for a rollback.
  return read_formal_switch_db_post_state(conn, op, handler) == FormalSwitchDbPostState::exact_post ? Result::committed
                                                                                                     : Result::inconsistent;
}

}  // namespace db::formal_switch
