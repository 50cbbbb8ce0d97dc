// Wrappers of the D2 commands: the authority's process generation, the input, the result or
// the rejection object.
#include "db/save_as/save_as.h"

#include "authorities/manuscript_save_as_target_guard.h"
#include "core/json.h"
#include "db/save_as/commit/d2.h"
#include "db/save_as/commit/inputs.h"
#include "db/save_as/create/record/record_json.h"
#include "shell/command_frame.h"

namespace db::save_as {
namespace {

// Connects the D2 commands to their implementations. Commands that act on one operation go through
// one template, which finds the authority, decodes the input, calls the body with the authority's
// process generation and this shared clock, and turns the result or rejection into a reply. The
// two listings take a simpler path that needs only a limit.
const core::WallClock system_clock;

// The reader, body and serializer must agree on Input and Result, which are deduced from the
// function pointers; a mismatched set does not compile.
template <class Input, class Result>
shell::Reply run(shell::CommandCall& call, std::expected<Input, std::string> (*read)(const nlohmann::json&),
                 Result (*body)(const shell::Shell&, const std::string&, const Input&, const core::WallClock&),
                 nlohmann::ordered_json (*serialize)(const typename Result::value_type&)) {
  // Without the authority there is no process generation to act as, so the command ends before its
  // input is read.
  auto authority = call.state<authorities::ManuscriptSaveAsTargetGuardAuthority>();
  if (!authority) return shell::not_managed("authority");
  return shell::run_input_command(
      call, "input", read,
      [&](const Input& in) { return body(call.shell(), authority->process_generation(), in, system_clock); },
      [&](const Result& result) -> shell::Reply {
        // A rejection travels as the error side of the reply, in its own object form.
        if (!result) return std::unexpected(save_as_rejection_reply(result.error()));
        return serialize(*result);
      });
}

// Gives the reader the exact function pointer type that run expects.
std::expected<SaveAsTerminalIntegrityInput, std::string> read_integrity(const nlohmann::json& v) {
  return read_save_as_d2_terminal_integrity_input(v);
}

// Adapts the audit to the common body shape, since it takes a bare operation id and not an input
// struct.
std::expected<SaveAsD2TerminalIntegrityResult, SaveAsAuthorityRejection> audit(const shell::Shell& shell,
                                                                               const std::string& actor,
                                                                               const SaveAsTerminalIntegrityInput& in,
                                                                               const core::WallClock& clock) {
  return audit_terminal_save_as_d2_integrity(shell, actor, in.operation_id, clock);
}

// Looks up no authority, as the listings take no actor. An error is sent as a plain JSON string,
// unlike the rejection objects above.
shell::Reply listing(shell::CommandCall& call,
                     std::expected<std::string, std::string> (*list)(const shell::Shell&, std::uint64_t)) {
  auto rows = list(call.shell(), call.number("limit"));
  if (!rows) return std::unexpected(nlohmann::ordered_json(rows.error()));
  // The rows are already JSON array text, so they are passed on as raw JSON; sent as an ordinary
  // string they would arrive quoted.
  return core::raw_json(*rows);
}

}  // namespace

shell::Reply atomic_commit_save_as_d2_command(shell::CommandCall& call) {
  return run(call, read_save_as_d2_atomic_commit_input, atomic_commit_save_as_d2, serialize_save_as_d2_result);
}
shell::Reply contain_unknown_save_as_d2_command(shell::CommandCall& call) {
  return run(call, read_save_as_d2_containment_input, contain_unknown_save_as_d2, serialize_save_as_d2_result);
}
shell::Reply confirm_contained_save_as_d2_command(shell::CommandCall& call) {
  return run(call, read_save_as_d2_confirm_input, confirm_contained_save_as_d2, serialize_save_as_d2_result);
}
shell::Reply dismiss_contained_save_as_d2_notice_command(shell::CommandCall& call) {
  return run(call, read_save_as_d2_dismiss_input, dismiss_contained_save_as_d2_notice, serialize_save_as_d2_result);
}
shell::Reply audit_terminal_save_as_d2_integrity_command(shell::CommandCall& call) {
  return run(call, read_integrity, audit, serialize_save_as_d2_integrity);
}
shell::Reply list_visible_save_as_d2_containment_command(shell::CommandCall& call) {
  return listing(call, list_visible_save_as_d2_containment);
}
shell::Reply list_reconciled_terminal_save_as_d2_operations_command(shell::CommandCall& call) {
  return listing(call, list_reconciled_terminal_save_as_d2_operations);
}

}  // namespace db::save_as
