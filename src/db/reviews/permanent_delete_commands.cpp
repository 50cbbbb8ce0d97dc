/*
 * Connects the shell's command calls to the permanent-delete readers and writers and turns their
 * results into JSON replies. The read commands take one text argument from the call and pass it on
 * with the shell. The writer commands pair a decoder with a writer and go through run_writer. Both
 * paths end in text_reply, so results and errors are shaped in one place.
 */
#include "db/reviews/permanent_delete_commands.h"

#include <nlohmann/json.hpp>

#include "db/reviews/permanent_delete_inventory.h"
#include "db/reviews/permanent_delete_records.h"
#include "db/reviews/permanent_delete_writers.h"
#include "shell/command_frame.h"

namespace db::reviews {
namespace {

template <class T>
shell::Reply text_reply(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(nlohmann::ordered_json(r.error()));
  // A result type with has_value() is itself optional, and an empty one answers JSON null, so
  // finding no action counts as success. The choice is made at compile time because the other
  // result types have no such member.
  if constexpr (requires { r->has_value(); }) {
    if (!r->has_value()) return nlohmann::ordered_json(nullptr);
    return (*r)->to_json();
  } else {
    return r->to_json();
  }
}

// Decodes `input` (refusing with the invalid-args text before anything is opened) and runs
// the writer.
template <class Decode, class Body>
shell::Reply run_writer(shell::CommandCall& call, Decode decode, Body body) {
  // The writer receives the shell and not an open connection, so opening the database is left to
  // it.
  return shell::run_input_command(
      call, "input", decode, [&](const auto& in) { return body(call.shell(), in); },
      [](const auto& result) { return text_reply(result); });
}

}  // namespace

shell::Reply read_review_permanent_delete_metadata_inventory_command(shell::CommandCall& call) {
  return text_reply(read_review_permanent_delete_metadata_inventory(call.shell(), call.text("reviewId")));
}

shell::Reply readback_review_permanent_delete_action_command(shell::CommandCall& call) {
  return text_reply(readback_review_permanent_delete_action(call.shell(), call.text("lifecycleActionId")));
}

shell::Reply read_pending_review_permanent_delete_action_command(shell::CommandCall& call) {
  return text_reply(read_pending_review_permanent_delete_action(call.shell(), call.text("reviewId")));
}

shell::Reply prepare_review_permanent_delete_action_command(shell::CommandCall& call) {
  return run_writer(call, decode_prepare_permanent_delete_input, prepare_review_permanent_delete_action);
}

shell::Reply record_review_permanent_delete_planning_commit_command(shell::CommandCall& call) {
  return run_writer(call, decode_permanent_planning_commit_input, record_review_permanent_delete_planning_commit);
}

shell::Reply finalize_review_permanent_delete_metadata_command(shell::CommandCall& call) {
  return run_writer(call, decode_finalize_permanent_delete_input, finalize_review_permanent_delete_metadata);
}

}  // namespace db::reviews
