#include "db/save_as/save_as.h"

#include "authorities/manuscript_save_as_target_guard.h"
#include "db/save_as/create/create.h"
#include "db/save_as/create/d1/create_new.h"
#include "db/save_as/create/observation_claim.h"
#include "db/save_as/create/readback.h"
#include "db/save_as/create/record/record_json.h"
#include "db/save_as/create/record/row.h"
#include "db/save_as/create/transition.h"

namespace db::save_as {
namespace {

const core::WallClock& system_clock() {
  static const core::WallClock clock;
  return clock;
}

shell::Reply rejected(const SaveAsAuthorityRejection& r) { return std::unexpected(save_as_rejection_reply(r)); }

template <class Run>
shell::Reply with_record(shell::CommandCall& call, Run run) {
  auto conn = open_database(call.shell());
  if (!conn) return rejected(build_save_as_response_loss_rejection("could not open J0"));
  auto result = run(*conn);
  if (!result) return rejected(result.error());
  return save_as_operation_to_json(*result);
}

}  // namespace

shell::Reply create_save_as_operation_command(shell::CommandCall& call) {
  auto record = save_as_operation_from_json(call.value("record"));
  if (!record) return std::unexpected(call.invalid_args("record", record.error()));
  return with_record(call, [&](Connection& conn) { return create_save_as_operation(conn, *record, system_clock()); });
}

shell::Reply transition_save_as_operation_command(shell::CommandCall& call) {
  auto input = deserialize_save_as_transition_input(call.value("input"));
  if (!input) return std::unexpected(call.invalid_args("input", input.error()));
  return with_record(call, [&](Connection& conn) { return apply_save_as_transition(conn, *input, system_clock()); });
}

shell::Reply claim_save_as_operation_observation_command(shell::CommandCall& call) {
  auto input = deserialize_save_as_observation_claim_input(call.value("input"));
  if (!input) return std::unexpected(call.invalid_args("input", input.error()));
  auto authority = call.state<authorities::ManuscriptSaveAsTargetGuardAuthority>();
  if (!authority) return std::unexpected(nlohmann::ordered_json("state not managed for field `authority`"));
  return with_record(call, [&](Connection& conn) {
    return claim_save_as_operation_observation(conn, *input, authority->process_generation(), system_clock());
  });
}

shell::Reply readback_save_as_operation_command(shell::CommandCall& call) {
  auto conn = open_database(call.shell());
  if (!conn) return std::unexpected(nlohmann::ordered_json(conn.error()));
  auto row = read_save_as_operation_row(*conn, call.text("operationId"));
  if (!row) return std::unexpected(nlohmann::ordered_json(row.error()));
  if (!*row) return nlohmann::ordered_json();
  return save_as_operation_to_json(**row);
}

shell::Reply list_reconcilable_save_as_operations_command(shell::CommandCall& call) {
  auto conn = open_database(call.shell());
  if (!conn) return std::unexpected(nlohmann::ordered_json(conn.error()));
  auto list = list_reconcilable_save_as_operations(*conn, call.number("limit"));
  if (!list) return std::unexpected(nlohmann::ordered_json(list.error()));
  auto out = nlohmann::ordered_json::array();
  for (const auto& record : *list) out.push_back(save_as_operation_to_json(record));
  return out;
}

shell::Reply save_as_create_new_with_readback_command(shell::CommandCall& call) {
  // The request holds the whole frozen text: read from the call's own value, not a copy.
  auto& value = const_cast<nlohmann::json&>(call.value("input"));
  auto request = deserialize_save_as_d1_request(value);
  if (!request) return std::unexpected(call.invalid_args("input", request.error()));
  auto authority = call.state<authorities::ManuscriptSaveAsTargetGuardAuthority>();
  if (!authority) return std::unexpected(nlohmann::ordered_json(authorities::save_as_guard_release_failed));
  const D1Context context{*authority, call.window(), [&call] { return open_database(call.shell()); }, system_clock()};
  auto result = save_as_create_new_with_readback(context, *request);
  if (!result) return std::unexpected(nlohmann::ordered_json(result.error()));
  return save_as_d1_result_json(std::move(*result));
}

}  // namespace db::save_as
