// The drive loop: carries one operation from its recorded phase through the settlement write, the
// database step and the hand-off to activation. The operation row is its only memory.
#pragma once
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "db/database.h"

namespace db::formal_switch {

// The "activationRequired" or "resolved" response, or an error text. At most ten steps per call.
std::expected<nlohmann::ordered_json, std::string> drive_formal_switch_operation(Connection& conn,
                                                                                std::string_view operation_id,
                                                                                std::string_view occurred_at,
                                                                                std::int64_t occurred_at_epoch_ms);

}  // namespace db::formal_switch
