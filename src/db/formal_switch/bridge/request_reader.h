// Reading the bridge request (object or positional form) before anything else runs.
#pragma once
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/formal_switch/bridge/request.h"

namespace db::formal_switch {

// The refusal is the detail of the command's invalid-args text.
std::expected<ReferenceOwnerFormalSwitchBridgeRequest, std::string> read_formal_switch_bridge_request(
    const nlohmann::json& value);

}  // namespace db::formal_switch
