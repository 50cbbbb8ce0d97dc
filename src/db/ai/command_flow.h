// The common frame of the durable AI commands: decode, open, run on one session, answer.
#pragma once
#include <utility>

#include "db/ai/foundation.h"
#include "db/ai/inputs.h"
#include "db/database.h"
#include "shell/command.h"

namespace db::ai {

using CommandOutcome = AiResult<nlohmann::ordered_json>;

// Runs `body(session)` on a fresh connection; the connection closes before the reply leaves.
template <class Body>
shell::Reply run_ai_command(shell::CommandCall& call, Body&& body) {
  auto conn = open_database(call.shell());
  if (!conn) return std::unexpected(nlohmann::ordered_json(conn.error()));
  CommandOutcome outcome = [&] {
    Session session(*conn);
    return body(session);
  }();
  if (!outcome) return std::unexpected(nlohmann::ordered_json(outcome.error().wire()));
  return std::move(*outcome);
}

// As above, after decoding the argument `input`; a decoding failure opens nothing.
template <class Input, class Body>
shell::Reply run_ai_input_command(shell::CommandCall& call, Decoded<Input> (*decode)(const nlohmann::json&),
                                  Body&& body) {
  auto input = decode(call.value("input"));
  if (!input) return std::unexpected(nlohmann::ordered_json(call.invalid_args("input", input.error())));
  return run_ai_command(call, [&](Session& s) { return body(s, *input); });
}

}  // namespace db::ai
