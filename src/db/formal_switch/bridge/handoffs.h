// The two moments the drive loop hands back to the bridge: containing an operation whose outcome
// must not be acted on, and the activation-required answer.
#pragma once
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/formal_switch/repository.h"

namespace db::formal_switch {

enum class ContainmentKind : std::uint8_t { blocked = 0, contained = 1 };

// "FORMAL_SWITCH_PAYLOAD_HASH_INVALID", "FORMAL_SWITCH_CONTAINMENT_FAILED:{repository error}".
std::expected<void, std::string> contain_formal_switch_after_unknown_outcome(Connection& conn,
                                                                            const LoadedFormalSwitchOperation& op,
                                                                            ContainmentKind kind,
                                                                            std::int64_t now_epoch_ms);

// The "activationRequired" response. A post-state other than exact still counts as exact when the
// success log exists and the live binding points at the target: a later edit of the owner must not
// strand a committed switch.
std::expected<nlohmann::ordered_json, std::string> build_formal_switch_activation_required(
    Connection& conn, const LoadedFormalSwitchOperation& op);

// The "resolved" response of an operation.
nlohmann::ordered_json formal_switch_resolved_response(const LoadedFormalSwitchOperation& op);

// Whether a committed switch stands: its success log exists and the binding's current file is the target.
bool formal_switch_commit_stands(Connection& conn, const LoadedFormalSwitchOperation& op);

}  // namespace db::formal_switch
