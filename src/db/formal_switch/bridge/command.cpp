#include "db/formal_switch/bridge/command.h"

#include <nlohmann/json.hpp>

#include "db/formal_switch/bridge/actions.h"
#include "db/formal_switch/bridge/request_reader.h"
#include "shell/command_frame.h"

namespace db::formal_switch {

// The request is read whole before the database is opened; every action then runs on that one
// connection, which is closed before the command answers.
shell::Reply reference_owner_formal_switch_bridge(shell::CommandCall& call) {
  return shell::run_input_command(call, "request", read_formal_switch_bridge_request,
                                  [&](const auto& request) -> shell::Reply {
                                    auto conn = open_database(call.shell());
                                    if (!conn) return std::unexpected(nlohmann::ordered_json(conn.error()));
                                    auto result = run_formal_switch_bridge_action(*conn, request);
                                    if (!result) return std::unexpected(nlohmann::ordered_json(result.error()));
                                    return std::move(*result);
                                  });
}

}  // namespace db::formal_switch
