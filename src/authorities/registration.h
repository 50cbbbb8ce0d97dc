// How the application shell builds, registers and tears down the cross-window authorities.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "shell/state_registry.h"

namespace authorities {

// Constructs the authorities from the process instance identifier (each keeps a copy as its
// generation) and registers them in start-up order. Error: the registry's text.
std::expected<void, std::string> register_authorities(shell::StateRegistry& state, std::string_view process_instance_id,
                                                      std::shared_ptr<const core::MonotonicClock> clock);

// A destroyed window's leases, producer session, writable admissions and unclaimed save-as
// guards end, in that order; authorities that are not registered are skipped. Never fails.
// A window whose page was replaced (reload, navigation, crashed web process) is detached the same
// way: the document that held them is gone and can never release them.
void detach_window_from_authorities(shell::StateRegistry& state, std::string_view window_label);

// At exit: drops the planning producer and revokes its pending challenges. Harmless to repeat.
void shutdown_planning_authority(shell::StateRegistry& state);

}  // namespace authorities
