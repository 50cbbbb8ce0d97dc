// Runtime activation: the per-identity check of what the interface's editor runtime reports, and
// recording its outcome on the operation.
#pragma once
#include <expected>
#include <string>

#include "db/formal_switch/evidence.h"

namespace db::formal_switch {

struct FormalSwitchActivationEvidence {
  std::string actual_runtime_handle;
  std::string runtime_consumer_id;
  std::string logical_identity;
  std::string file_ref_id;
  std::uint64_t runtime_generation = 0;
  bool exact_active = false;
};

enum class FormalSwitchActivationClass : std::uint8_t { applied, already_active, unknown };

// Never fails: every refusal, and a lock left broken by a failed holder, is `unknown`. Checks of one
// logical identity are serialised; different identities run in parallel.
FormalSwitchActivationClass check_formal_switch_runtime_activation(const FormalSwitchActivationHandoff& handoff,
                                                                   const FormalSwitchActivationEvidence& evidence);

// Applied and already active resolve the operation; unknown contains it.
std::expected<LoadedFormalSwitchOperation, std::string> record_formal_switch_activation_outcome(
    Connection& conn, const LoadedFormalSwitchOperation& op, FormalSwitchActivationClass outcome,
    std::int64_t now_epoch_ms);

// Entries in the process-wide lock map (it never shrinks).
std::size_t formal_switch_activation_lock_count();

}  // namespace db::formal_switch
