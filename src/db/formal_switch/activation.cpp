/*
 * Judges what an editor runtime reports about a switched file and stores the verdict on the
 * operation. The check briefly locks a process-wide map to find or create the mutex for the
 * logical identity, then compares evidence with handoff under that mutex, without touching the
 * database. The recorder takes the verdict in a separate call and moves the operation out of
 * activation_pending, either to resolved or into terminal containment.
 */
#include "db/formal_switch/activation.h"

#include <memory>
#include <unordered_map>

#include "core/breakable_mutex.h"
#include "core/text.h"
#include "db/formal_switch/settlement.h"

namespace db::formal_switch {
namespace {

struct ActivationLocks {
  core::BreakableMutex mu;
  std::unordered_map<std::string, std::shared_ptr<core::BreakableMutex>> by_identity;  // guarded by mu
};

ActivationLocks& activation_locks() {
  static ActivationLocks locks;
  return locks;
}

}  // namespace

FormalSwitchActivationClass check_formal_switch_runtime_activation(const FormalSwitchActivationHandoff& handoff,
                                                                   const FormalSwitchActivationEvidence& evidence) {
  using C = FormalSwitchActivationClass;
  // Declared outside the block so that the map guard is released before this identity's mutex is
  // awaited; holding both would let one slow identity block the rest.
  std::shared_ptr<core::BreakableMutex> lock;
  {
    auto& locks = activation_locks();
    auto guard = locks.mu.lock();
    if (guard.broken()) return C::unknown;
    auto& slot = locks.by_identity[handoff.activation_logical_identity];
    if (!slot) slot = std::make_shared<core::BreakableMutex>();
    lock = slot;
  }
  auto guard = lock->lock();
  if (guard.broken()) return C::unknown;
  if (evidence.logical_identity != handoff.activation_logical_identity ||
      evidence.file_ref_id != handoff.target_file_ref_identity)
    return C::unknown;
  if (core::is_blank(evidence.actual_runtime_handle) || core::is_blank(evidence.runtime_consumer_id)) return C::unknown;
  // The check itself answers already_active or unknown; applied can reach the recorder only from
  // another source.
  return evidence.exact_active ? C::already_active : C::unknown;
}

std::size_t formal_switch_activation_lock_count() {
  auto& locks = activation_locks();
  auto guard = locks.mu.lock();
  return locks.by_identity.size();
}

std::expected<LoadedFormalSwitchOperation, std::string> record_formal_switch_activation_outcome(
    Connection& conn, const LoadedFormalSwitchOperation& op, FormalSwitchActivationClass outcome,
    std::int64_t now_epoch_ms) {
  const auto& r = op.record;
  if (outcome != FormalSwitchActivationClass::unknown) {
    // The settlement and database outcomes are carried over as they stand; this step settles just
    // the activation outcome and the terminal code.
    MatrixState next{"resolved", r.settlement_outcome, r.db_outcome,
                     outcome == FormalSwitchActivationClass::applied ? "APPLIED" : "ALREADY_ACTIVE",
                     std::string("RESOLVED")};
    return advance_formal_switch_phase(conn, op, "activation_pending", next, now_epoch_ms);
  }
  if (r.payload_sha256.size() != 32) return std::unexpected("FORMAL_SWITCH_PAYLOAD_HASH_INVALID");
  // Containment counts as success here, so a caller must look at the returned phase, not at the
  // error, to tell it from a resolved operation.
  auto moved = record_formal_switch_terminal_containment(conn, r.operation_id, "activation_pending", r.phase_revision,
                                                         r.payload_sha256, true, r.settlement_outcome, r.db_outcome,
                                                         "UNKNOWN", now_epoch_ms);
  if (!moved) return std::unexpected("FORMAL_SWITCH_CONTAINMENT_CAS_FAILED:" + moved.error().text());
  auto envelope = verify_formal_switch_payload_integrity(*moved);
  if (!envelope) return std::unexpected(envelope.error());
  return LoadedFormalSwitchOperation{std::move(*moved), std::move(*envelope)};
}

}  // namespace db::formal_switch
