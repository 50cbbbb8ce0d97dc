/*
 * Contains a loaded operation or builds the JSON answer for it. The activation answer admits the
 * envelope's owner and channel, judges whether the database holds the switched state, and derives
 * the finalization identity from that judgement. The resolved answer is built from the envelope
 * alone. The commit check is the second way to reach the judgement when the post-state is not
 * exact.
 */
#include "db/formal_switch/bridge/handoffs.h"

#include "db/formal_switch/bridge/admission.h"
#include "db/formal_switch/bridge/handlers.h"
#include "db/formal_switch/evidence.h"

namespace db::formal_switch {
namespace {

// JSON null keeps the ownerSubtype member present in the answer when the envelope has no subtype.
nlohmann::ordered_json subtype_json(const FormalSwitchImmutableEnvelopeV1& e) {
  if (!e.owner_subtype) return nullptr;
  return std::string(formal_switch_review_type_text(*e.owner_subtype));
}

}  // namespace

// Phase, revision, payload hash and the three outcomes are handed on exactly as loaded, so op must
// be the current record. The kind only decides the contained flag: contained gives true, blocked
// gives false.
std::expected<void, std::string> contain_formal_switch_after_unknown_outcome(Connection& conn,
                                                                            const LoadedFormalSwitchOperation& op,
                                                                            ContainmentKind kind,
                                                                            std::int64_t now_epoch_ms) {
  const auto& r = op.record;
  // A SHA-256 digest has 32 bytes; another length is refused before the repository is called.
  if (r.payload_sha256.size() != 32) return std::unexpected("FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  auto moved = record_formal_switch_terminal_containment(conn, r.operation_id, r.phase, r.phase_revision,
                                                         r.payload_sha256, kind == ContainmentKind::contained,
                                                         r.settlement_outcome, r.db_outcome, r.activation_outcome,
                                                         now_epoch_ms);
  if (!moved) return std::unexpected("FORMAL_SWITCH_CONTAINMENT_FAILED:" + moved.error().text());
  return {};
}

// A failed read of the log or the binding also gives false, so false means that the commit could
// not be confirmed, not that it did not happen.
bool formal_switch_commit_stands(Connection& conn, const LoadedFormalSwitchOperation& op) {
  auto log = find_formal_switch_success_log_id(conn, op.envelope.operation_id);
  if (!log || !*log) return false;
  auto binding = read_formal_switch_binding(conn, op.envelope);
  return binding && binding->current_file_ref_id == op.envelope.target_file_ref_identity;
}

std::expected<nlohmann::ordered_json, std::string> build_formal_switch_activation_required(
    Connection& conn, const LoadedFormalSwitchOperation& op) {
  const auto& e = op.envelope;
  // Owner and channel pass through their text forms so that the shared parser and admission rule
  // decide whether the pair is acceptable.
  auto owner = parse_formal_switch_owner_type(owner_type_text(e.owner_type));
  if (!owner) return std::unexpected(owner.error());
  auto channel = admit_formal_switch_owner_channel(*owner, manuscript_channel_text(e.manuscript_channel));
  if (!channel) return std::unexpected(channel.error());
  // The commit check runs its queries only when the post-state is not exact, because the right
  // side of the condition is skipped otherwise.
  bool exact = read_formal_switch_db_post_state(conn, op, formal_switch_owner_handler(*owner)) ==
                   FormalSwitchDbPostState::exact_post ||
               formal_switch_commit_stands(conn, op);
  // The flag is inverted: it is true only when neither test confirmed the switch.
  auto handoff = compute_formal_switch_finalization_identity(op, !exact);
  if (!handoff) return std::unexpected(handoff.error());
  return nlohmann::ordered_json{{"status", "activationRequired"},
                                {"operationId", handoff->operation_id},
                                {"ownerType", handoff->owner_type},
                                {"ownerId", handoff->owner_id},
                                {"manuscriptChannel", std::string(manuscript_channel_text(*channel))},
                                {"ownerSubtype", subtype_json(e)},
                                {"targetFileRefId", handoff->target_file_ref_identity},
                                {"defaultFileRefId", e.default_file_ref_identity},
                                {"activationLogicalIdentity", handoff->activation_logical_identity},
                                {"finalizationIdentity", handoff->finalization_identity}};
}

// Needs no connection and has no error result. The shared members carry the same names as in the
// activation answer.
nlohmann::ordered_json formal_switch_resolved_response(const LoadedFormalSwitchOperation& op) {
  const auto& e = op.envelope;
  return {{"status", "resolved"},
          {"operationId", e.operation_id},
          {"ownerType", std::string(owner_type_text(e.owner_type))},
          {"ownerId", e.owner_id},
          {"manuscriptChannel", std::string(manuscript_channel_text(e.manuscript_channel))},
          {"ownerSubtype", subtype_json(e)},
          {"targetFileRefId", e.target_file_ref_identity},
          {"defaultFileRefId", e.default_file_ref_identity}};
}

}  // namespace db::formal_switch
