/*
 * Turns dispatcher calls into save-as database work and shapes the outcome as JSON replies.
 * Create, transition and claim decode their input, run on a connection opened for that call and
 * share one reply builder, so a database that won't open reaches their callers as an ordinary
 * rejection. The readback and the listing open the database themselves and return its errors
 * directly as JSON. The create-new command hands over a means of opening connections instead of a
 * connection. It and the claim also need the target guard authority from the application state.
 */
#include "db/save_as/save_as.h"

#include "authorities/manuscript_save_as_target_guard.h"
#include "db/save_as/create/create.h"
#include "db/save_as/create/d1/create_new.h"
#include "db/save_as/create/observation_claim.h"
#include "db/save_as/create/readback.h"
#include "db/save_as/create/record/record_json.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/transition.h"
#include "shell/command_frame.h"

namespace db::save_as {
namespace {

// The static clock is built on first use and lives until the program ends, so contexts and calls
// may keep the reference.
const core::WallClock& system_clock() {
  static const core::WallClock clock;
  return clock;
}

using RecordResult = std::expected<SaveAsOperationRecord, SaveAsAuthorityRejection>;

// The operation record, or the rejection object.
shell::Reply record_reply(const RecordResult& result) {
  if (!result) return std::unexpected(save_as_rejection_reply(result.error()));
  return save_as_operation_to_json(*result);
}

// Runs `run(connection)`; a database that does not open is a lost response.
template <class Run>
RecordResult with_connection(shell::CommandCall& call, Run run) {
  // The connection lives only while `run` executes. The record is returned by value, so nothing in
  // the result depends on the connection once it is closed.
  auto conn = open_database(call.shell());
  if (!conn) return std::unexpected(build_save_as_response_loss_rejection("could not open J0"));
  return run(*conn);
}

}  // namespace

shell::Reply create_save_as_operation_command(shell::CommandCall& call) {
  return shell::run_input_command(
      call, "record", save_as_operation_from_json,
      [&](const SaveAsOperationRecord& record) {
        return with_connection(
            call, [&](Connection& conn) { return create_save_as_operation(conn, record, system_clock()); });
      },
      record_reply);
}

shell::Reply transition_save_as_operation_command(shell::CommandCall& call) {
  return shell::run_input_command(
      call, "input", deserialize_save_as_transition_input,
      [&](const SaveAsOperationTransitionInput& in) {
        return with_connection(call,
                               [&](Connection& conn) { return apply_save_as_transition(conn, in, system_clock()); });
      },
      record_reply);
}

shell::Reply claim_save_as_operation_observation_command(shell::CommandCall& call) {
  return shell::run_input_command(call, "input", deserialize_save_as_observation_claim_input,
                                  [&](const SaveAsObservationClaimInput& in) -> shell::Reply {
                                    // The authority is looked up before the database is opened.
                                    // The claim is made under the process generation the authority
                                    // reports, not under one named in the request.
                                    auto authority = call.state<authorities::ManuscriptSaveAsTargetGuardAuthority>();
                                    if (!authority) return shell::not_managed("authority");
                                    return record_reply(with_connection(call, [&](Connection& conn) {
                                      return claim_save_as_operation_observation(
                                          conn, in, authority->process_generation(), system_clock());
                                    }));
                                  });
}

shell::Reply readback_save_as_operation_command(shell::CommandCall& call) {
  auto conn = open_database(call.shell());
  if (!conn) return std::unexpected(nlohmann::ordered_json(conn.error()));
  auto row = read_save_as_operation_row(*conn, call.text("operationId"));
  if (!row) return std::unexpected(nlohmann::ordered_json(row.error()));
  // An unknown operation id is not an error: the reply is JSON null, which callers must tell apart
  // from a failure.
  if (!*row) return nlohmann::ordered_json();
  return save_as_operation_to_json(**row);
}

shell::Reply list_reconcilable_save_as_operations_command(shell::CommandCall& call) {
  auto conn = open_database(call.shell());
  if (!conn) return std::unexpected(nlohmann::ordered_json(conn.error()));
  auto list = list_reconcilable_save_as_operations(*conn, call.number("limit"));
  if (!list) return std::unexpected(nlohmann::ordered_json(list.error()));
  // Starting from an explicit array makes an empty result "[]"; a default JSON value would be
  // null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& record : *list) out.push_back(save_as_operation_to_json(record));
  return out;
}

shell::Reply save_as_create_new_with_readback_command(shell::CommandCall& call) {
  // The request holds the whole frozen text: read from the call's own value, not a copy.
  const auto decode = [](const nlohmann::json& value) {
    // Casting const away is valid only because the value behind the reference is not itself a
    // const object. The decoder gets write access, so don't rely on the input being unchanged
    // after decoding.
    return deserialize_save_as_d1_request(const_cast<nlohmann::json&>(value));
  };
  return shell::run_input_command(call, "input", decode, [&](const SaveAsD1Request& request) -> shell::Reply {
    auto authority = call.state<authorities::ManuscriptSaveAsTargetGuardAuthority>();
    // A missing authority is answered here with the guard release failure, unlike in the claim
    // command, which replies that the state is not managed.
    if (!authority) return std::unexpected(nlohmann::ordered_json(authorities::save_as_guard_release_failed));
    // The context holds a reference to the authority and a lambda that captures `call` by
    // reference, so it must not outlive this command. The lambda opens a new connection each time
    // it is called.
    const D1Context context{*authority, call.window(), [&call] { return open_database(call.shell()); }, system_clock()};
    auto result = save_as_create_new_with_readback(context, request);
    if (!result) return std::unexpected(nlohmann::ordered_json(result.error()));
    // The result is moved into the JSON builder and must not be used after this line.
    return save_as_d1_result_json(std::move(*result));
  });
}

}  // namespace db::save_as
