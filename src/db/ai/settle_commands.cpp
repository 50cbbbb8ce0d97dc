// Settling a started call attempt once its provider call ended. A terminal attempt is never
// written again: the same outcome replays, another one is a terminal conflict.
#include "db/ai/call_attempt_checks.h"
#include "db/ai/command_flow.h"
#include "db/ai/commands.h"
#include "db/ai/context_outputs.h"
#include "db/ai/context_requests.h"
#include "db/ai/conversations.h"
#include "db/ai/snapshot.h"

namespace db::ai {
namespace {

// One conflict code covers both refusals in these commands: a replay that differs from the stored
// outcome, and an UPDATE that found no started row left to change.
AiError terminal_conflict(std::string_view message) { return ai_durable_error("AI_DURABLE_TERMINAL_CONFLICT", message); }

// The member pointer picks one counter. Missing usage and a usage object without that counter both
// give nullopt, so a call that reported only a total of 30 gives 30 for the total and nullopt for
// input and output.
std::optional<std::int64_t> usage_count(const std::optional<AIUsageInput>& usage,
                                        std::optional<std::int64_t> AIUsageInput::*count) {
  if (!usage) return std::nullopt;
  return (*usage).*count;
}

// Three states are kept apart: an absent flag binds null, false binds 0 and true binds 1. Binding
// 0 for an absent flag would turn "not reported" into "not truncated".
Value flag_value(std::optional<bool> flag) {
  if (!flag) return nullptr;
  return std::int64_t{*flag ? 1 : 0};
}

// One settlement transaction: a terminal attempt is only compared (`replay`), a started one is
// written (`write`) and stamps its conversation's activity time with `settled_at`; then commit and
// answer the snapshot of the attempt's conversation.
template <class Replay, class Write>
CommandOutcome settle_in_transaction(Session& s, const std::string& attempt_id, const std::string& settled_at,
                                     Replay&& replay, Write&& write) {
  // The immediate transaction takes SQLite's write lock before the status is read, so no other
  // connection can settle the same attempt between that read and the write below.
  auto tx = Transaction::begin_immediate(s.connection());
  if (!tx) return std::unexpected(ai_post_provider_write_error(tx.error()));
  auto attempt = read_call_attempt_for_settlement(s, attempt_id);
  if (!attempt) return std::unexpected(attempt.error());
  // Any status but 'started' counts as terminal here, whichever outcome it was. The replay
  // callback must therefore compare the status itself: a failed attempt that is now settled as a
  // success also lands in this branch.
  if (attempt->status != "started") {
    if (auto r = replay(*attempt); !r) return std::unexpected(r.error());
  } else {
    // The activity time moves only after the write succeeded, and a replay skips it, so resending
    // a settlement leaves the conversation's activity time alone. An error here returns before the
    // commit below.
    if (auto r = write(*attempt); !r) return std::unexpected(r.error());
    if (auto r = touch_conversation(s, attempt->conversation_id, settled_at); !r)
      return std::unexpected(ai_post_provider_write_error(r.error()));
  }
  // Both branches end here, so a matching replay gets the same kind of answer as the first
  // settlement, read from the state as it is now.
  return commit_and_snapshot(s, *tx, attempt->conversation_id, ai_post_provider_write_error);
}

AiResult<void> record_success(Session& s, const AICallAttempt& a, const SettleAICallAttemptSuccessInput& in);
AiResult<void> record_failure(Session& s, const SettleAICallAttemptFailureInput& in);

// ---- success ----

AiResult<void> check_success_replay(Session& s, const AICallAttempt& a, const SettleAICallAttemptSuccessInput& in) {
  // Built the same way as in record_success: without a message it stays empty, and then matches
  // only an attempt that has no result message.
  std::optional<std::string> result_id;
  if (in.assistant_message) result_id = in.assistant_message->id;
  // The settlement time takes part in the comparison, so a caller that repeats a request must
  // resend the original settled_at; a fresh clock reading is a conflict. Usage is compared counter
  // by counter, which makes an empty usage object equal to no usage at all.
  bool same = a.status == "succeeded" && a.provider == in.provider && a.model == in.model &&
              a.response_truncated == in.response_truncated &&
              a.usage_input_tokens == usage_count(in.usage, &AIUsageInput::input_tokens) &&
              a.usage_output_tokens == usage_count(in.usage, &AIUsageInput::output_tokens) &&
              a.usage_total_tokens == usage_count(in.usage, &AIUsageInput::total_tokens) &&
              a.result_message_id == result_id && a.settled_at == in.settled_at;
  if (!same) return std::unexpected(terminal_conflict("CallAttempt terminal success cannot be overwritten"));
  if (in.assistant_message) {
    // The matching id only shows that the attempt points at this message. Role, content and
    // creation time are read back from the stored row, so reusing the id with another text is
    // still a conflict.
    auto stored = read_stored_message(s, in.assistant_message->id);
    if (!stored) return std::unexpected(stored.error());
    if (stored->role != "assistant" || stored->content != in.assistant_message->content ||
        stored->created_at != in.assistant_message->created_at)
      return std::unexpected(terminal_conflict("CallAttempt result Message cannot be overwritten"));
  }
  // Both child checks run even when the input carries no such child: a replay that drops a stored
  // child has to be noticed too, as the batch check does.
  if (auto r = check_context_request_replay(s, a, in); !r) return r;
  return check_standard_result_batch_replay(s, a, in);
}

// Which outputs a success may carry depends on the stored purpose.
bool outputs_fit_purpose(const AICallAttempt& a, const SettleAICallAttemptSuccessInput& in) {
  bool message = in.assistant_message.has_value(), request = in.context_request.has_value(),
       batch = in.standard_result_batch.has_value();
  // A chat response needs its message, may add a context request and can never carry a batch.
  if (a.purpose == "chat_response") return message && !batch;
  // A parse draft has three valid shapes: a request with the message it came from, a batch alone,
  // or nothing, the last only if parse_supplemental_context_fields accepts the attempt. A request
  // together with a batch fails in the first test.
  if (a.purpose == "parse_draft") {
    if (request) return message && !batch;
    if (batch) return !message;
    return !message && parse_supplemental_context_fields(a);
  }
  if (a.purpose == "action_draft_generation") return !message && !request && !batch;
  // A purpose not listed above fits no output, not even an empty one, so a new purpose needs its
  // own rule here before its attempts can succeed.
  return false;
}

// The order matters: the shape is checked before anything is inserted, the message goes in before
// the UPDATE that stores its id, and the request or batch follows once the attempt is known to
// have been changed.
AiResult<void> record_success(Session& s, const AICallAttempt& a, const SettleAICallAttemptSuccessInput& in) {
  if (!outputs_fit_purpose(a, in))
    return std::unexpected(ai_durable_error("AI_DURABLE_INPUT_INVALID",
                                            "success output children do not match the canonical CallAttempt purpose"));
  std::optional<std::string> result_id;
  if (in.assistant_message) {
    auto m = insert_ai_message(s, a.conversation_id, "assistant", *in.assistant_message);
    if (!m) return std::unexpected(m.error());
    result_id = m->id;
  }
  // The status condition repeats the caller's check inside the statement, so a terminal row is
  // left untouched and shows up as zero changed rows.
  auto changed = execute_cached(
      s,
      "UPDATE ai_call_attempts SET result_message_id=?1,provider=?2,model=?3,status='succeeded',"
      "response_truncated=?4,usage_input_tokens=?5,usage_output_tokens=?6,usage_total_tokens=?7,settled_at=?8 "
      "WHERE id=?9 AND status='started'",
      {optional_value(result_id), in.provider, in.model, flag_value(in.response_truncated),
       optional_value(usage_count(in.usage, &AIUsageInput::input_tokens)),
       optional_value(usage_count(in.usage, &AIUsageInput::output_tokens)),
       optional_value(usage_count(in.usage, &AIUsageInput::total_tokens)), in.settled_at, in.attempt_id});
  if (!changed) return std::unexpected(ai_post_provider_write_error(changed.error()));
  // This error returns before settle_in_transaction commits, so the message inserted above is not
  // committed without its attempt.
  if (*changed != 1) return std::unexpected(terminal_conflict("CallAttempt changed before success settlement"));
  // The else loses no output, because outputs_fit_purpose has already refused a request and a
  // batch in the same success.
  if (in.context_request) {
    if (a.purpose != "chat_response" && a.purpose != "parse_draft")
      return std::unexpected(ai_durable_error("AI_CONTEXT_REQUEST_INVALID",
                                              "Only a covered conversational CallAttempt may create a Context Request"));
    // A request got this far only with a message, so the id is normally set; the test keeps the
    // dereference below valid if the shape rules change.
    if (!result_id) return std::unexpected(context_request_source_message_error());
    if (auto r = insert_ai_context_request(s, a.conversation_id, *result_id, a.id, *in.context_request); !r)
      return std::unexpected(r.error());
  } else if (in.standard_result_batch) {
    if (auto r = insert_standard_result_batch(s, a, *in.standard_result_batch); !r) return std::unexpected(r.error());
  }
  return {};
}

// ---- failure ----

AiResult<void> check_failure_replay(const AICallAttempt& a, const SettleAICallAttemptFailureInput& in) {
  // A succeeded attempt already differs in its status. For a failed one all error details and the
  // settlement time must match, so the same error with a later settled_at is a conflict.
  bool same = a.status == "failed" && a.error_code == in.error_code && a.error_message == in.error_message &&
              a.error_retryable == in.error_retryable && a.provider_status == in.provider_status &&
              a.settled_at == in.settled_at;
  if (!same) return std::unexpected(terminal_conflict("CallAttempt terminal outcome cannot be overwritten"));
  return {};
}

// Needs only the id from the input, since a failure has no children. The result message, usage,
// provider and model columns are not written and keep what they held.
AiResult<void> record_failure(Session& s, const SettleAICallAttemptFailureInput& in) {
  auto changed = execute_cached(s,
                                "UPDATE ai_call_attempts SET status='failed',error_code=?1,error_message=?2,"
                                "error_retryable=?3,provider_status=?4,settled_at=?5 WHERE id=?6 AND status='started'",
                                {in.error_code, optional_value(in.error_message), std::int64_t{in.error_retryable ? 1 : 0},
                                 optional_value(in.provider_status), in.settled_at, in.attempt_id});
  if (!changed) return std::unexpected(ai_post_provider_write_error(changed.error()));
  if (*changed != 1) return std::unexpected(terminal_conflict("CallAttempt changed before failure settlement"));
  return {};
}

}  // namespace

// Checks that need nothing but the input run before the transaction opens. Bad input thus never
// takes the write lock, and it is reported as invalid even if the attempt is already terminal.
shell::Reply db_settle_ai_call_attempt_success(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_settle_ai_call_attempt_success_struct,
                              [](Session& s, const SettleAICallAttemptSuccessInput& in) -> CommandOutcome {
    if (auto r = check_input_texts(in); !r) return std::unexpected(r.error());
    if (in.usage)
      for (auto count : {in.usage->input_tokens, in.usage->output_tokens, in.usage->total_tokens})
        if (count && *count < 0)
          return std::unexpected(ai_durable_error("AI_DURABLE_INPUT_INVALID", "usage tokens cannot be negative"));
    // The callbacks capture the session and input by reference, which holds because
    // settle_in_transaction runs them before it returns.
    return settle_in_transaction(
        s, in.attempt_id, in.settled_at, [&](const AICallAttempt& a) { return check_success_replay(s, a, in); },
        [&](const AICallAttempt& a) { return record_success(s, a, in); });
  });
}

shell::Reply db_settle_ai_call_attempt_failure(shell::CommandCall& call) {
  return run_ai_input_command(call, deserialize_settle_ai_call_attempt_failure_struct,
                              [](Session& s, const SettleAICallAttemptFailureInput& in) -> CommandOutcome {
    if (auto r = check_input_texts(in); !r) return std::unexpected(r.error());
    // An absent message is allowed and skips the limit of 300; a present one must pass before the
    // attempt is looked at.
    if (in.error_message)
      if (auto r = validate_ai_text_field(*in.error_message, "errorMessage", 300); !r) return std::unexpected(r.error());
    // Only the lower bound is tested: 99 is refused, 100 passes, and an absent status is accepted
    // for failures that have none to report.
    if (in.provider_status && *in.provider_status < 100)
      return std::unexpected(ai_durable_error("AI_DURABLE_INPUT_INVALID", "providerStatus is invalid"));
    return settle_in_transaction(
        s, in.attempt_id, in.settled_at, [&](const AICallAttempt& a) { return check_failure_replay(a, in); },
        [&](const AICallAttempt&) { return record_failure(s, in); });
  });
}

}  // namespace db::ai
