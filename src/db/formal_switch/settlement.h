// The one file effect of a formal switch (the settlement write of the old current manuscript) and
// the phase step every move of an operation goes through.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "db/formal_switch/repository.h"

namespace db::formal_switch {

struct SettlementTarget {
  std::string file_ref_identity;
  std::string file_path;
  std::string expected_path_identity;
  std::string expected_file_name;
  std::optional<std::string> configured_root;
  std::optional<std::string> location_mode;
};

enum class SettlementWriteClass : std::uint8_t { applied, already_applied, conflict, unknown };

// Refuses a target other than the old current file reference ("FORMAL_SWITCH_SETTLEMENT_MUTATION_
// IDENTITY_REJECTED"); the writer's code texts pass through.
std::expected<SettlementWriteClass, std::string> apply_formal_switch_settlement_write(
    const FormalSwitchImmutableEnvelopeV1& envelope, const SettlementTarget& target);

// Compare-and-set from the operation in hand to `next`, reloaded and re-verified.
// "FORMAL_SWITCH_PAYLOAD_HASH_INVALID", "FORMAL_SWITCH_PHASE_CAS_FAILED:{repository error}".
std::expected<LoadedFormalSwitchOperation, std::string> advance_formal_switch_phase(
    Connection& conn, const LoadedFormalSwitchOperation& op, std::string_view expected_phase, const MatrixState& next,
    std::int64_t now_epoch_ms);

}  // namespace db::formal_switch
