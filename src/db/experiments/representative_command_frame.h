// The frame shared by the representative-run commands: one connection with one write
// transaction around a command's body, after the input frame.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/experiments/representative_relations.h"
#include "db/records/command_support.h"
#include "shell/command_frame.h"

namespace db::experiments {

using RepresentativeOutcome = std::expected<nlohmann::ordered_json, std::string>;

inline shell::Reply representative_reply(RepresentativeOutcome outcome) {
  if (!outcome) return records::reject(std::move(outcome.error()));
  return std::move(*outcome);
}

// Opens the connection, begins the write transaction and runs `body(connection, transaction)`,
// which commits under its own step. Whatever it leaves uncommitted is rolled back.
template <class Body>
shell::Reply run_representative_write(const shell::CommandCall& call, Body&& body) {
  auto conn = open_database(call.shell());
  if (!conn) return records::reject(std::move(conn.error()));
  auto tx = begin_representative_transaction(*conn);
  if (!tx) return records::reject(std::move(tx.error()));
  return representative_reply(std::forward<Body>(body)(*conn, *tx));
}

// Reads `input` with `decode` (refusing before anything is opened), then runs
// `body(connection, transaction, input)` as above.
template <class Decode, class Body>
shell::Reply run_representative_input_write(shell::CommandCall& call, Decode decode, Body body) {
  return shell::run_input_command(call, "input", decode, [&](const auto& in) {
    return run_representative_write(call, [&](Connection& conn, Transaction& tx) { return body(conn, tx, in); });
  });
}

}  // namespace db::experiments
