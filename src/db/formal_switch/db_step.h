// The database step of a formal switch: owner fields, binding and success log in one transaction.
#pragma once
#include <expected>
#include <string>

#include "db/formal_switch/evidence.h"

namespace db::formal_switch {

enum class FormalSwitchDbStepResult : std::uint8_t { committed, already_committed, cas_conflict, inconsistent };

// Moves no phase. Every early end after BEGIN IMMEDIATE rolls the transaction back.
std::expected<FormalSwitchDbStepResult, std::string> apply_formal_switch_db_step(Connection& conn,
                                                                                const LoadedFormalSwitchOperation& op,
                                                                                const ReferenceOwnerHandler& handler,
                                                                                std::string_view occurred_at);

}  // namespace db::formal_switch
