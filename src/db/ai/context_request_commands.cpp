// The user's or the interface's decision on a pending context request, other than approval.
#include "db/ai/command_flow.h"
#include "db/ai/commands.h"
#include "db/ai/context_requests.h"
#include "db/ai/conversations.h"
#include "db/ai/snapshot.h"

namespace db::ai {
namespace {

// The early refusal and a lost compare-and-set share this code; only the message tells them apart.
AiError terminal_conflict(std::string_view message) {
  return ai_durable_error("AI_CONTEXT_REQUEST_TERMINAL_CONFLICT", message);
}

// Both commands end here. Their updates ask for state='PENDING' in the WHERE clause, so a request
// that is already decided changes 0 rows, and the conflict is returned before the activity time is
// touched or anything is committed.
CommandOutcome finish_decision(Session& s, Transaction& tx, std::string_view update_sql,
                               const std::vector<Value>& params, std::string_view conflict,
                               const std::string& conversation_id, const std::string& decided_at) {
  return finish_compare_and_set(s, tx, update_sql, params, context_request_decision_error, terminal_conflict(conflict),
                                conversation_id, decided_at);
}

}  // namespace

shell::Reply db_reject_ai_context_request(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_decide_ai_context_request_input,
                              [](Session& s, const DecideAIContextRequestInput& in) -> CommandOutcome {
    // The texts are checked before the transaction begins, so bad input never takes the write
    // lock.
    if (auto r = check_input_texts(in); !r) return std::unexpected(r.error());
    // BEGIN IMMEDIATE takes SQLite's write lock before the read, so no other connection can change
    // the state between the test below and the update.
    auto tx = Transaction::begin_immediate(s.connection());
    if (!tx) return std::unexpected(context_request_decision_error(tx.error()));
    auto request = read_conversation_context_request(s, in.conversation_id, in.context_request_id);
    if (!request) return std::unexpected(request.error());
    // Refusing here keeps the action message from being inserted for a request that is already
    // decided.
    if (request->state != "PENDING")
      return std::unexpected(terminal_conflict("This Context Request already has a terminal decision"));
    // The message is written first because the update stores its id as the decision's action
    // message. Both belong to one transaction, so neither is committed without the other.
    auto message = insert_context_request_action_message(s, in.conversation_id, in.action_message_id,
                                                         "REJECT_CONTEXT_REQUEST", in.context_request_id, in.decided_at);
    if (!message) return std::unexpected(message.error());
    return finish_decision(s, *tx,
                           "UPDATE ai_context_requests SET state='REJECTED',decision_action_message_id=?1,"
                           "decision_type='REJECT',decision_at=?2,decision_reason=NULL "
                           "WHERE id=?3 AND conversation_id=?4 AND state='PENDING'",
                           {in.action_message_id, in.decided_at, in.context_request_id, in.conversation_id},
                           "Context Request decision changed before rejection could commit", in.conversation_id,
                           in.decided_at);
  });
}

shell::Reply db_mark_ai_context_request_stale(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_mark_ai_context_request_stale_input,
                              [](Session& s, const MarkAIContextRequestStaleInput& in) -> CommandOutcome {
    if (auto r = check_input_texts(in); !r) return std::unexpected(r.error());
    auto tx = Transaction::begin_immediate(s.connection());
    if (!tx) return std::unexpected(context_request_decision_error(tx.error()));
    // Only the failure of this read matters: it gives its own error, where the update alone would
    // report a conflict. The state is not tested here, so a decided request is caught by the
    // update's row count.
    auto request = read_conversation_context_request(s, in.conversation_id, in.context_request_id);
    if (!request) return std::unexpected(request.error());
    // Unlike a rejection, this writes no action message and leaves decision_action_message_id as
    // it is, but it stores the given reason, which a rejection sets to NULL.
    return finish_decision(s, *tx,
                           "UPDATE ai_context_requests SET state='STALE_OR_INVALID',decision_type='STALE',"
                           "decision_at=?1,decision_reason=?2 WHERE id=?3 AND conversation_id=?4 AND state='PENDING'",
                           {in.decided_at, in.reason, in.context_request_id, in.conversation_id},
                           "Context Request decision changed before stale marking could commit", in.conversation_id,
                           in.decided_at);
  });
}

}  // namespace db::ai
