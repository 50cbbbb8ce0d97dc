// The common frame of the durable AI commands: decode, open, run on one session, answer.
#pragma once
#include <utility>

#include "db/ai/conversations.h"
#include "db/ai/foundation.h"
#include "db/ai/inputs.h"
#include "db/ai/snapshot.h"
#include "db/database.h"
#include "shell/command_frame.h"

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
  return shell::run_input_command(call, "input", decode, [&](const Input& in) {
    return run_ai_command(call, [&](Session& s) { return body(s, in); });
  });
}

// A database failure as the caller's error family.
using WriteErrorMap = AiError (*)(const DbError&);

// Commits (writing nothing more) and answers the conversation's snapshot read after the commit.
inline CommandOutcome commit_and_snapshot(Session& s, Transaction& tx, const std::string& conversation_id,
                                          WriteErrorMap write_error) {
  if (auto r = tx.commit(); !r) return std::unexpected(write_error(r.error()));
  auto snapshot = read_ai_conversation_snapshot(s, conversation_id);
  if (!snapshot) return std::unexpected(snapshot.error());
  return serialize_ai_conversation_snapshot(*snapshot);
}

// The end of a decision: its compare-and-set (which must change exactly one row, else
// `conflict`), the conversation's activity time, the commit and the snapshot.
inline CommandOutcome finish_compare_and_set(Session& s, Transaction& tx, std::string_view update_sql,
                                             const std::vector<Value>& params, WriteErrorMap write_error,
                                             const AiError& conflict, const std::string& conversation_id,
                                             const std::string& at) {
  auto changed = execute_cached(s, update_sql, params);
  if (!changed) return std::unexpected(write_error(changed.error()));
  if (*changed != 1) return std::unexpected(conflict);
  if (auto r = touch_conversation(s, conversation_id, at); !r) return std::unexpected(write_error(r.error()));
  return commit_and_snapshot(s, tx, conversation_id, write_error);
}

// A call's preparation: `write()`, answering whether it authorized a new call, runs in one BEGIN
// IMMEDIATE transaction; a new call stamps the conversation's activity time with `started_at`.
// The pre-gate result is read after the commit.
template <class Write>
CommandOutcome prepare_then_pre_gate(Session& s, WriteErrorMap write_error, const std::string& conversation_id,
                                     const std::string& started_at, Write&& write) {
  AiResult<bool> authorized = [&]() -> AiResult<bool> {
    auto tx = Transaction::begin_immediate(s.connection());
    if (!tx) return std::unexpected(write_error(tx.error()));
    auto written = write();
    if (!written) return written;
    if (*written)
      if (auto r = touch_conversation(s, conversation_id, started_at); !r) return std::unexpected(write_error(r.error()));
    if (auto r = tx->commit(); !r) return std::unexpected(write_error(r.error()));
    return written;
  }();
  if (!authorized) return std::unexpected(authorized.error());
  return read_ai_provider_pre_gate_result(s, *authorized, conversation_id);
}

}  // namespace db::ai
