/*
 * Carries out the bridge's requests against one connection and shapes their answers as JSON. A
 * visitor at the end picks the action for the request's type. Begin and continue both hand an
 * operation id to the same drive routine, while activation and cancel load the stored operation
 * and move it on only from the phase they expect. The two recovery listings first insist that the
 * legacy recovery counts are zero, then build their items through one shared helper. Errors from
 * lower layers are mostly passed up as they are, some with a code put in front.
 */
#include "db/formal_switch/bridge/actions.h"

#include "db/formal_switch/activation.h"
#include "db/formal_switch/bridge/admission.h"
#include "db/formal_switch/bridge/begin.h"
#include "db/formal_switch/bridge/file_refs.h"
#include "db/formal_switch/bridge/handlers.h"
#include "db/formal_switch/bridge/handoffs.h"
#include "db/formal_switch/bridge/relationships.h"
#include "db/formal_switch/bridge/target_cleanup.h"
#include "db/formal_switch/drive.h"
#include "manuscripts/stale_temp_files.h"

namespace db::formal_switch {
namespace {

using Json = nlohmann::ordered_json;

// Gate for both recovery listings: one non-zero count of the four is enough to refuse, so counts
// of 0, 0, 1, 0 give the error. inspect_legacy_drain_action skips this gate so that the counts can
// be seen while they still block the listings.
std::expected<void, std::string> require_drained(Connection& conn) {
  auto drain = inspect_legacy_switch_recovery_drain(conn);
  if (!drain) return std::unexpected(drain.error());
  for (auto count : *drain)
    if (count != 0) return std::unexpected("LEGACY_UNRESOLVED_REFERENCE_RECOVERY_NOT_DRAINED");
  return {};
}

// Merges three sources: phase and terminal code from the unresolved row, file ids and subtype from
// the envelope, parent and project from the owner relationship. Absent optionals become null
// rather than being left out, so an item has the same keys for any owner, in this order.
Json recovery_item(const UnresolvedFormalSwitchOperation& row, const LoadedFormalSwitchOperation& op,
                   ManuscriptChannel channel, const FormalSwitchOwnerRelationship& relation) {
  const auto& e = op.envelope;
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"operationId", row.operation_id},
              {"ownerType", row.owner_type},
              {"ownerId", row.owner_id},
              {"manuscriptChannel", std::string(manuscript_channel_text(channel))},
              {"ownerSubtype", e.owner_subtype ? Json(std::string(formal_switch_review_type_text(*e.owner_subtype)))
                                               : Json(nullptr)},
              {"phase", row.phase},
              {"phaseRevision", row.phase_revision},
              {"terminalCode", opt(row.terminal_code)},
              {"oldCurrentFileRefId", e.old_current_file_ref_identity},
              {"defaultFileRefId", e.default_file_ref_identity},
              {"targetFileRefId", e.target_file_ref_identity},
              {"parentOwnerId", opt(relation.parent_owner_id)},
              {"projectId", opt(relation.project_id)},
              {"createdAtEpochMs", op.record.created_at_epoch_ms}};
}

Json recoveries(Json items) { return Json{{"status", "recoveries"}, {"items", std::move(items)}}; }

}  // namespace

BridgeResult inspect_legacy_drain_action(Connection& conn) {
  auto drain = inspect_legacy_switch_recovery_drain(conn);
  if (!drain) return std::unexpected(drain.error());
  // The counts are picked by position, so these indexes must follow the order in which
  // inspect_legacy_switch_recovery_drain returns them.
  return Json{{"status", "legacyDrain"},
              {"experimentUnresolved", (*drain)[0]},
              {"experimentPreparedOrUnknown", (*drain)[1]},
              {"experimentRunUnresolved", (*drain)[2]},
              {"experimentRunPreparedOrUnknown", (*drain)[3]}};
}

// Two stages: the begin call must succeed before anything is driven, and then only the operation
// id is passed on. An error from the second stage therefore does not mean that the begin failed;
// continue_action enters the same drive with the same id.
BridgeResult begin_action(Connection& conn, const bridge_request::Begin& r) {
  auto prepared = begin_reference_owner_formal_switch(conn, r.input);
  if (!prepared) return std::unexpected(prepared.error());
  return drive_formal_switch_operation(conn, prepared->operation.envelope.operation_id, r.input.occurred_at,
                                       r.input.occurred_at_epoch_ms);
}

BridgeResult continue_action(Connection& conn, const bridge_request::Continue& r) {
  return drive_formal_switch_operation(conn, r.operation_id, r.occurred_at, r.occurred_at_epoch_ms);
}

// Proves the switch again from current state before believing the runtime's report: phase, owner
// and channel, binding, target file, then the evidence itself. The order matters because the phase
// is written only after these checks, so a failure in them leaves the operation in
// activation_pending for another attempt.
BridgeResult resolve_activation_action(Connection& conn, const bridge_request::ResolveActivation& r) {
  auto loaded = load_formal_switch_operation(conn, r.operation_id);
  if (!loaded) return std::unexpected(loaded.error());
  const auto& op = *loaded;
  // A repeated request for a finished operation gets the resolved response straight away, without
  // checking the evidence or writing again.
  if (op.record.phase == "resolved") return formal_switch_resolved_response(op);
  if (op.record.phase != "activation_pending") return std::unexpected("FORMAL_SWITCH_ACTIVATION_PHASE_INVALID");
  const auto& e = op.envelope;
  auto owner = parse_formal_switch_owner_type(op.record.owner_type);
  if (!owner) return std::unexpected(owner.error());
  auto channel = admit_formal_switch_owner_channel(*owner, op.record.manuscript_channel);
  if (!channel) return std::unexpected(channel.error());
  auto binding = read_formal_switch_binding(conn, e);
  if (!binding) return std::unexpected(binding.error());
  // The binding must still point at the target file for the same owner and channel and must not be
  // deleted. If the current file has been changed since the switch, activation of the old target
  // is refused here.
  if (binding->current_file_ref_id != e.target_file_ref_identity || binding->owner_type != owner_type_text(*owner) ||
      binding->owner_id != e.owner_id || binding->manuscript_channel != manuscript_channel_text(*channel) ||
      binding->deleted_at)
    return std::unexpected("FORMAL_SWITCH_ACTIVATION_BINDING_CONFLICT");
  auto ref = read_formal_switch_file_ref(conn, *owner, *channel, e.owner_id, e.target_file_ref_identity);
  if (!ref) return std::unexpected(ref.error());
  auto file = read_formal_switch_manuscript_file(*ref);
  if (!file) return std::unexpected(file.error());
  const auto& a = r.activation;
  // The file has just been read from disk, so a report made against other content is caught: with
  // 120 bytes reported and 121 read, the request ends here even if the revision matches.
  if (a.authoritative_physical_revision != file->revision || a.authoritative_raw_byte_length != file->bytes.size())
    return std::unexpected("FORMAL_SWITCH_ACTIVATION_ACTUAL_TARGET_CONFLICT");
  // Either proof will do: the database reads as the exact post state, or the commit is found to
  // stand. The second is looked up only when the first does not hold. With neither, the handoff is
  // computed with true as its second argument.
  bool exact = read_formal_switch_db_post_state(conn, op, formal_switch_owner_handler(*owner)) ==
                   FormalSwitchDbPostState::exact_post ||
               formal_switch_commit_stands(conn, op);
  auto handoff = compute_formal_switch_finalization_identity(op, !exact);
  if (!handoff) return std::unexpected(handoff.error());
  auto outcome = check_formal_switch_runtime_activation(
      *handoff, {a.actual_runtime_handle, a.runtime_consumer_id, a.logical_identity, a.file_ref_id,
                 a.runtime_generation, a.exact_active});
  auto recorded = record_formal_switch_activation_outcome(conn, op, outcome, r.occurred_at_epoch_ms);
  if (!recorded) return std::unexpected(recorded.error());
  // An unknown verdict comes back from the recorder as a successful containment, so the phase is
  // what reveals it. The caller then gets an error although the containment has already been
  // recorded, and a retry meets the phase check near the top.
  if (recorded->record.phase != "resolved") return std::unexpected("FORMAL_SWITCH_ACTIVATION_CONVERGENCE_UNKNOWN");
  // The target's marker cleanup is the switch's one write to it and is never repeated by a later
  // process, so a cleanup killed mid-write would leave its lock and temporary files for good.
  manuscripts::remove_dead_writers_leftovers(ref->path);
  return formal_switch_resolved_response(*recorded);
}

BridgeResult cancel_prepared_action(Connection& conn, const bridge_request::CancelPrepared& r) {
  auto loaded = load_formal_switch_operation(conn, r.operation_id);
  if (!loaded) return std::unexpected(loaded.error());
  const auto& rec = loaded->record;
  if (rec.phase != "prepared") return std::unexpected("FORMAL_SWITCH_SAFE_CANCEL_NOT_ALLOWED");
  // A raw SHA-256 digest is 32 bytes; a 64-character hex text would be refused here.
  if (rec.payload_sha256.size() != 32) return std::unexpected("FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  // The phase, revision and payload hash just loaded go along as the expected values, so an
  // operation that has moved on since the load is not cancelled over the newer state. The failure
  // text then carries the reason after the colon.
  auto moved = cas_formal_switch_phase(conn, rec.operation_id, "prepared", rec.phase_revision, rec.payload_sha256,
                                       {"cancelled_safe", "UNKNOWN", "NOT_APPLIED", "PENDING", std::string("CANCELLED_SAFE")},
                                       r.occurred_at_epoch_ms);
  if (!moved) return std::unexpected("FORMAL_SWITCH_SAFE_CANCEL_FAILED:" + moved.error().text());
  return Json{{"status", "canceled"}, {"operationId", r.operation_id}};
}

BridgeResult list_recoveries_action(Connection& conn, const bridge_request::ListRecoveries& r) {
  if (auto drained = require_drained(conn); !drained) return std::unexpected(drained.error());
  auto owner = parse_formal_switch_owner_type(r.owner_type);
  if (!owner) return std::unexpected(owner.error());
  auto channel = admit_formal_switch_owner_channel(*owner, r.manuscript_channel);
  if (!channel) return std::unexpected(channel.error());
  auto subtype = admit_formal_switch_owner_subtype(*owner, r.owner_subtype);
  if (!subtype) return std::unexpected(subtype.error());
  auto rows = list_unresolved_formal_switch_operations(conn);
  if (!rows) return std::unexpected(rows.error());
  // Starts as an explicit array so that no matches give [] and not null.
  Json items = Json::array();
  for (const auto& row : *rows) {
    // Owner type and id are on the row itself, so operations of other owners are dropped before
    // the costlier load, and a broken operation of another owner cannot fail this listing.
    if (row.owner_type != owner_type_text(*owner) || row.owner_id != r.owner_id) continue;
    auto op = load_formal_switch_operation(conn, row.operation_id);
    if (!op) return std::unexpected(op.error());
    // Channel and subtype are compared with the envelope, which needs the load. For an owner other
    // than a review the admitted subtype is empty, and it matches only an envelope that has none.
    if (op->envelope.manuscript_channel != *channel || op->envelope.owner_subtype != *subtype) continue;
    auto relation = read_formal_switch_owner_relationship(conn, *owner, row.owner_id);
    if (!relation) return std::unexpected(relation.error());
    items.push_back(recovery_item(row, *op, *channel, *relation));
  }
  return recoveries(std::move(items));
}

BridgeResult discover_recoveries_action(Connection& conn) {
  if (auto drained = require_drained(conn); !drained) return std::unexpected(drained.error());
  auto rows = list_unresolved_formal_switch_operations(conn);
  if (!rows) return std::unexpected(rows.error());
  Json items = Json::array();
  for (const auto& row : *rows) {
    // An owner type the canonical parser does not know is skipped instead of failing the whole
    // listing. Later problems, such as a load error or a channel that is not admitted, do end it
    // with an error and no partial list.
    if (!parse_canonical_owner_type(row.owner_type)) continue;
    auto op = load_formal_switch_operation(conn, row.operation_id);
    if (!op) return std::unexpected(op.error());
    auto owner = parse_formal_switch_owner_type(row.owner_type);
    if (!owner) return std::unexpected(owner.error());
    // The envelope's channel is turned back into text so that the pair of owner and channel passes
    // the same admission as a caller's request.
    auto channel = admit_formal_switch_owner_channel(*owner, manuscript_channel_text(op->envelope.manuscript_channel));
    if (!channel) return std::unexpected(channel.error());
    auto relation = read_formal_switch_owner_relationship(conn, *owner, row.owner_id);
    if (!relation) return std::unexpected(relation.error());
    items.push_back(recovery_item(row, *op, *channel, *relation));
  }
  return recoveries(std::move(items));
}

BridgeResult run_formal_switch_bridge_action(Connection& conn, const ReferenceOwnerFormalSwitchBridgeRequest& request) {
  namespace r = bridge_request;
  // The visitor receives a const reference, so the type is decayed before it is compared. The last
  // branch has no test of its own: a new request type without a branch would fall through to
  // cancel_prepared_action, and should be given its own line above it.
  return std::visit(
      [&](const auto& action) -> BridgeResult {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, r::InspectLegacyDrain>) return inspect_legacy_drain_action(conn);
        else if constexpr (std::is_same_v<A, r::Begin>) return begin_action(conn, action);
        else if constexpr (std::is_same_v<A, r::Continue>) return continue_action(conn, action);
        else if constexpr (std::is_same_v<A, r::ResolveActivation>) return resolve_activation_action(conn, action);
        else if constexpr (std::is_same_v<A, r::CleanupTarget>) return cleanup_target_action(conn, action);
        else if constexpr (std::is_same_v<A, r::ListRecoveries>) return list_recoveries_action(conn, action);
        else if constexpr (std::is_same_v<A, r::DiscoverRecoveries>) return discover_recoveries_action(conn);
        else return cancel_prepared_action(conn, action);
      },
      request);
}

}  // namespace db::formal_switch
