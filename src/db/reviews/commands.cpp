// Entry routines of the review commands: decode the argument (refusing with the invalid-args
// text before any database work), open the connection, run the body, and answer.
#include "db/reviews/commands.h"

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/reviews/lifecycle_stages.h"
#include "db/reviews/structured_state.h"
#include "shell/command_frame.h"

namespace db::reviews {
namespace {

// The overload is picked by the result type, so one rendering lambda serves writers and lookups
// alike. A rejection becomes the error side of the reply as its {code, message, retryable} object,
// and a record becomes its 27-key object.
shell::Reply lifecycle_reply(const ActionResult& r) {
  if (!r) return std::unexpected(r.error().to_json());
  return r->to_json();
}

// Three outcomes stay apart here: a storage failure is an error, a lookup that found nothing is a
// successful JSON null, and a found action is its object. The page must therefore read null as "no
// such action" and not as a failure.
shell::Reply lifecycle_reply(const OptionalAction& r) {
  if (!r) return std::unexpected(r.error().to_json());
  if (!*r) return nlohmann::ordered_json(nullptr);
  return (*r)->to_json();
}

// Decodes `input`, opens the database and runs one lifecycle writer.
template <class Input, class Decode, class Body>
shell::Reply run_lifecycle_writer(shell::CommandCall& call, Decode decode, Body body) {
  // Three steps are handed over: decode, run, render. The explicit return type of the middle
  // lambda is needed because it returns both std::unexpected and the body's own result, from which
  // no common type can be deduced.
  return shell::run_input_command(
      call, "input", decode,
      [&](const Input& in) -> decltype(body(std::declval<Connection&>(), in)) {
        // The connection is local to this lambda, so it is closed when the body returns, before
        // the result is turned into JSON.
        auto conn = open_database(call.shell());
        // A failed open gets the same shape as a failure inside the writer: the storage failure
        // code, the database's text and retryable true.
        if (!conn) return std::unexpected(storage_failure_from_database_error(conn.error()));
        return body(*conn, in);
      },
      [](const auto& result) { return lifecycle_reply(result); });
}

// State errors are put into JSON directly, without the code, message and retryable members that
// lifecycle rejections carry.
shell::Reply state_reply(const std::expected<ReviewStructuredState, StateError>& r) {
  if (!r) return std::unexpected(nlohmann::ordered_json(r.error()));
  return r->to_json();
}

// The list keeps the order the body returned, and an empty list answers [] because the value
// starts as an array and not as null.
shell::Reply state_reply(const std::expected<std::vector<ReviewStructuredState>, StateError>& r) {
  if (!r) return std::unexpected(nlohmann::ordered_json(r.error()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& s : *r) out.push_back(s.to_json());
  return out;
}

// The state counterpart of run_lifecycle_writer. The argument key varies between its callers
// ("reviewIds", "input", "inputs"), and the input type is deduced from what `decode` yields, so it
// need not be named at the call.
template <class Decode, class Body>
shell::Reply run_state_command(shell::CommandCall& call, std::string_view key, Decode decode, Body body) {
  return shell::run_input_command(
      call, key, decode,
      [&](const auto& in) -> decltype(body(std::declval<Connection&>(), in)) {
        auto conn = open_database(call.shell());
        // The open error is passed on as it is; unlike the lifecycle path it is not wrapped in a
        // storage failure.
        if (!conn) return std::unexpected(conn.error());
        return body(*conn, in);
      },
      [](const auto& result) { return state_reply(result); });
}

}  // namespace

shell::Reply prepare_review_lifecycle_action_command(shell::CommandCall& call) {
  // The connection is opened before the input's rules are checked, so an unusable database
  // wins over an invalid input.
  return run_lifecycle_writer<PrepareActionInput>(call, decode_prepare_input, prepare_review_lifecycle_action);
}

shell::Reply record_review_lifecycle_planning_commit_command(shell::CommandCall& call) {
  return run_lifecycle_writer<RecordPlanningCommitInput>(call, decode_planning_commit_input,
                                                         record_review_lifecycle_planning_commit);
}

shell::Reply record_review_lifecycle_operation_log_command(shell::CommandCall& call) {
  return run_lifecycle_writer<OperationLogEffectInput>(call, decode_operation_log_input, record_review_lifecycle_operation_log);
}

shell::Reply record_review_lifecycle_recycle_create_command(shell::CommandCall& call) {
  return run_lifecycle_writer<RecycleCreateEffectInput>(call, decode_recycle_create_input,
                                                        record_review_lifecycle_recycle_create);
}

shell::Reply record_review_lifecycle_recycle_restore_command(shell::CommandCall& call) {
  return run_lifecycle_writer<RecycleRestoreEffectInput>(call, decode_recycle_restore_input,
                                                         record_review_lifecycle_recycle_restore);
}

shell::Reply complete_review_lifecycle_action_command(shell::CommandCall& call) {
  return run_lifecycle_writer<CompleteActionInput>(call, decode_complete_input, complete_review_lifecycle_action);
}

shell::Reply record_review_lifecycle_action_failure_command(shell::CommandCall& call) {
  return run_lifecycle_writer<RecordActionFailureInput>(call, decode_failure_input, record_review_lifecycle_action_failure);
}

// The readers take a single text argument and need no decoder, so they open the connection
// themselves. The database is opened before the argument is read, so a failed open answers first.
shell::Reply readback_review_lifecycle_action_command(shell::CommandCall& call) {
  auto conn = open_database(call.shell());
  if (!conn) return std::unexpected(storage_failure_from_database_error(conn.error()).to_json());
  return lifecycle_reply(readback_review_lifecycle_action(*conn, call.text("lifecycleActionId")));
}

// Looks up by review and not by action id. A review with nothing pending is a normal answer of
// null through the OptionalAction overload.
shell::Reply read_pending_review_lifecycle_action_command(shell::CommandCall& call) {
  auto conn = open_database(call.shell());
  if (!conn) return std::unexpected(storage_failure_from_database_error(conn.error()).to_json());
  return lifecycle_reply(read_pending_review_lifecycle_action(*conn, call.text("reviewId")));
}

// Takes no argument. One failure rejects the whole list, so the page never gets part of it, and no
// pending actions answers [].
shell::Reply list_pending_review_lifecycle_actions_command(shell::CommandCall& call) {
  auto conn = open_database(call.shell());
  if (!conn) return std::unexpected(storage_failure_from_database_error(conn.error()).to_json());
  auto list = list_pending_review_lifecycle_actions(*conn);
  if (!list) return std::unexpected(list.error().to_json());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : *list) out.push_back(a.to_json());
  return out;
}

// The argument is a list of review ids under its own key, and the result goes through whichever
// state_reply overload fits the body's return type.
shell::Reply read_review_structured_states_command(shell::CommandCall& call) {
  return run_state_command(call, "reviewIds", decode_review_ids, read_review_structured_state_list);
}

shell::Reply replace_review_structured_state_command(shell::CommandCall& call) {
  return run_state_command(
      call, "input", decode_replace_input,
      [](Connection& conn, const ReplaceReviewStructuredStateInput& in) { return replace_review_structured_state(conn, in); });
}

shell::Reply provision_review_structured_state_command(shell::CommandCall& call) {
  return run_state_command(call, "input", decode_provision_input,
                           [](Connection& conn, const ProvisionReviewStructuredStateInput& in) {
                             return provision_review_structured_state(conn, in);
                           });
}

// The whole decoded list goes to the body in one call on one connection, so how entries affect
// each other is decided there and not in this routine.
shell::Reply migrate_review_structured_states_command(shell::CommandCall& call) {
  return run_state_command(call, "inputs", decode_provision_inputs,
                           [](Connection& conn, const std::vector<ProvisionReviewStructuredStateInput>& in) {
                             return migrate_review_structured_states(conn, in);
                           });
}

}  // namespace db::reviews
