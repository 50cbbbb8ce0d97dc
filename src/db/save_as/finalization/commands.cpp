// Each wrapper decodes `input` (refusing with the invalid-args text before any database work),
// takes the process generation where the command needs it, opens the connection (its error
// text passes unchanged) and answers the row or the bare code as a JSON string.
#include "db/save_as/save_as.h"

#include <nlohmann/json.hpp>

#include "authorities/manuscript_save_as_target_guard.h"
#include "db/save_as/finalization/finalization.h"
#include "shell/command_frame.h"

namespace db::save_as {
namespace {

// Wraps the text as a JSON string value, so a refusal reaches the caller as the bare code and not
// as an object.
shell::Reply reject(std::string text) { return std::unexpected(nlohmann::ordered_json(std::move(text))); }

shell::Reply answer(const FinalizationOutcome& r) {
  if (!r) return reject(r.error());
  return serialize_save_as_finalization_record(*r);
}

// Tells three outcomes apart: a failure is rejected, a missing row is a successful null, and a
// found row is serialized.
shell::Reply answer(const std::expected<std::optional<SaveAsFinalizationRecord>, std::string>& r) {
  if (!r) return reject(r.error());
  if (!*r) return nlohmann::ordered_json(nullptr);
  return serialize_save_as_finalization_record(**r);
}

shell::Reply answer(const std::expected<std::vector<SaveAsFinalizationRecord>, std::string>& r) {
  if (!r) return reject(r.error());
  // Created as an array explicitly, because a default JSON value is null and an empty list would
  // then answer null instead of [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : *r) out.push_back(serialize_save_as_finalization_record(record));
  return out;
}

shell::Reply answer(const std::expected<SaveAsWindowPContainmentResult, std::string>& r) {
  if (!r) return reject(r.error());
  return serialize_save_as_window_p_containment_result(*r);
}

// Decodes `input`, opens the database and runs `body` on the connection and the input.
template <class Decode, class Body>
shell::Reply run(shell::CommandCall& call, Decode decode, Body body) {
  // The body's result type picks the answer overload, which is why answer is wrapped in a lambda:
  // an overloaded name can't be passed by itself. A body with a new result type needs its own
  // overload. The inner lambda spells out its return type because its early return and the body's
  // result have different types.
  return shell::run_input_command(
      call, "input", decode,
      [&](const auto& in) -> decltype(body(std::declval<Connection&>(), in)) {
        // The connection belongs to this lambda and is gone once the body returns, so results must
        // own their data: they are turned into JSON only afterwards.
        auto conn = open_database(call.shell());
        if (!conn) return std::unexpected(conn.error());
        return body(*conn, in);
      },
      [](const auto& result) { return answer(result); });
}

// As run, for the commands that act as the running process.
template <class Decode, class Body>
shell::Reply run_as_process(shell::CommandCall& call, Decode decode, Body body) {
  // Registered at start-up before any command can arrive.
  auto authority = call.state<authorities::ManuscriptSaveAsTargetGuardAuthority>();
  // Checked ahead of the decoding in run, so a missing authority is reported even when the input
  // is malformed too.
  if (!authority) return std::unexpected(call.invalid_args("authority", "the save-as target guard authority is not registered"));
  // The generation comes from process state and not from the input record, so a caller can't name
  // another process. The lambda adds it as the third argument, which the claim and contain
  // functions expect.
  return run(call, decode, [&](Connection& conn, const auto& in) { return body(conn, in, authority->process_generation()); });
}

// For commands without an input record: the body picks its single argument out of the call itself,
// which happens only after the database has opened.
template <class Body>
shell::Reply run_read(shell::CommandCall& call, Body body) {
  auto conn = open_database(call.shell());
  if (!conn) return reject(conn.error());
  return answer(body(*conn));
}

}  // namespace

shell::Reply readback_save_as_finalization_command(shell::CommandCall& call) {
  // The optional result selects the overload that answers null for an operation without a row.
  return run_read(call, [&](Connection& conn) { return readback_save_as_finalization(conn, call.text("operationId")); });
}

shell::Reply list_pending_save_as_finalizations_command(shell::CommandCall& call) {
  // The limit goes to the query function just as the call delivers it; no range is applied here.
  return run_read(call, [&](Connection& conn) { return list_pending_save_as_finalizations(conn, call.number("limit")); });
}

shell::Reply list_interrupted_save_as_finalizations_command(shell::CommandCall& call) {
  return run_read(call,
                  [&](Connection& conn) { return list_interrupted_save_as_finalizations(conn, call.number("limit")); });
}

shell::Reply record_save_as_presentation_completed_command(shell::CommandCall& call) {
  return run(call, decode_record_presentation_completed_input, record_save_as_presentation_completed);
}

shell::Reply issue_save_as_finalization_request_command(shell::CommandCall& call) {
  return run(call, decode_issue_finalization_request_input, issue_save_as_finalization_request);
}

// The generation passed along is stored with the claim and compared on the next one, which is how
// a repeated claim from the same process is recognised.
shell::Reply claim_save_as_finalization_command(shell::CommandCall& call) {
  return run_as_process(call, decode_claim_finalization_input, claim_save_as_finalization);
}

// Needs no process generation, because the decision is tied to its claim by the claim token inside
// the input.
shell::Reply record_save_as_lifecycle_decision_command(shell::CommandCall& call) {
  return run(call, decode_record_lifecycle_decision_input, record_save_as_lifecycle_decision);
}

// Takes the same kind of input as the lifecycle decision but is the way in for the word revoked,
// which lifecycle_target turns down.
shell::Reply record_save_as_revoked_decision_command(shell::CommandCall& call) {
  return run(call, decode_record_revoked_decision_input, record_save_as_revoked_decision);
}

shell::Reply finalize_save_as_operation_command(shell::CommandCall& call) {
  return run(call, decode_finalize_operation_input, finalize_save_as_operation);
}

shell::Reply block_save_as_finalization_command(shell::CommandCall& call) {
  // Blocking shares its decoder and settle function with compensation; the final true is the only
  // difference, so a change to either shared part affects both commands.
  return run(call, decode_complete_compensation_input,
             [](Connection& conn, const CompleteCompensationInput& in) { return settle_save_as_finalization(conn, in, true); });
}

shell::Reply complete_save_as_finalization_compensation_command(shell::CommandCall& call) {
  return run(call, decode_complete_compensation_input, [](Connection& conn, const CompleteCompensationInput& in) {
    // False selects the compensation outcome of the shared settle function.
    return settle_save_as_finalization(conn, in, false);
  });
}

shell::Reply contain_interrupted_save_as_finalization_command(shell::CommandCall& call) {
  return run_as_process(call, decode_contain_interrupted_save_as_input, contain_interrupted_save_as_finalization);
}

// Unlike the two contain commands around it, this one runs without the process generation.
shell::Reply reconcile_interrupted_save_as_preserving_target_command(shell::CommandCall& call) {
  return run(call, decode_reconcile_interrupted_save_as_input, reconcile_interrupted_save_as_preserving_target);
}

shell::Reply contain_pre_presentation_missing_binding_save_as_command(shell::CommandCall& call) {
  return run_as_process(call, decode_contain_pre_presentation_missing_binding_input,
                        contain_pre_presentation_missing_binding_save_as);
}

}  // namespace db::save_as
