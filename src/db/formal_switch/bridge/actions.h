// The bridge's actions on one open connection. Each answers a response object or an error text.
#pragma once
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/formal_switch/bridge/request.h"

namespace db::formal_switch {

using BridgeResult = std::expected<nlohmann::ordered_json, std::string>;

// Entry point for a parsed request of any kind; it also reaches the target cleanup action, which
// is declared in its own header.
BridgeResult run_formal_switch_bridge_action(Connection& conn, const ReferenceOwnerFormalSwitchBridgeRequest& request);

BridgeResult inspect_legacy_drain_action(Connection& conn);
BridgeResult begin_action(Connection& conn, const bridge_request::Begin& request);
BridgeResult continue_action(Connection& conn, const bridge_request::Continue& request);
// Answers the resolved response when the operation is already resolved, so repeating the request
// is harmless.
BridgeResult resolve_activation_action(Connection& conn, const bridge_request::ResolveActivation& request);
BridgeResult cancel_prepared_action(Connection& conn, const bridge_request::CancelPrepared& request);
BridgeResult list_recoveries_action(Connection& conn, const bridge_request::ListRecoveries& request);
// Unlike list_recoveries_action it takes no filter and covers all owners whose type is recognised.
BridgeResult discover_recoveries_action(Connection& conn);

}  // namespace db::formal_switch
