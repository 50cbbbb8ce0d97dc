// Small pieces shared by the record commands' bodies.
#pragma once
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/records/record_writes.h"
#include "shell/command.h"

namespace db::records {

// A rejection carrying an error text (the page receives it as a JSON string).
inline shell::Reply reject(std::string text) { return std::unexpected(nlohmann::ordered_json(std::move(text))); }

inline std::string unsupported_table(std::string_view table) { return "unsupported SQLite table: " + std::string(table); }

// One write in a transaction of its own, as the single commands run it: the checks that need no
// database, then the connection, BEGIN IMMEDIATE, the apply and the commit. The apply's value.
template <class Write, class Apply>
auto write_alone(shell::CommandCall& call, const Write& write, Apply apply)
    -> std::invoke_result_t<Apply, Connection&, const Write&> {
  if (auto r = check_write(write); !r) return std::unexpected(r.error());
  auto conn = open_database(call.shell());
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin_immediate(*conn);
  if (!tx) return std::unexpected(std::string(failure_prefix(write)) + tx.error().message);
  auto applied = apply(*conn, write);
  if (!applied) return applied;
  if (auto r = tx->commit(); !r) return std::unexpected(std::string(failure_prefix(write)) + r.error().message);
  return applied;
}

}  // namespace db::records
