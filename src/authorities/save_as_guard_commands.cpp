// The save-as target commands: observation, the process generation and the five guard
// commands; each rejects with the bare code text.
#include <nlohmann/json.hpp>

#include "authorities/commands.h"
#include "authorities/manuscript_save_as_target_guard.h"
#include "authorities/reference_commands.h"
#include "shell/command_frame.h"

namespace authorities {
namespace {

// Registered at start-up before any command can arrive; its absence answers as a broken lock.
struct Guard {
  using Authority = ManuscriptSaveAsTargetGuardAuthority;
  // Answered when the shared state holds no guard authority. It is the same text as a failed
  // release, so a caller cannot tell the two apart by the code.
  static constexpr std::string_view broken = save_as_guard_release_failed;
  static shell::Reply reject(std::string_view code) { return std::unexpected(nlohmann::ordered_json(code)); }
  static constexpr auto read_target = read_save_as_target_candidate;
  static constexpr auto grant_json = save_as_target_guard_grant_json;
  // A successful validation answers in the same JSON form as a grant, so a change to that writer
  // changes both replies.
  static constexpr auto validation_json = save_as_target_guard_grant_json;
};
using Commands = ReferenceCommands<Guard>;

}  // namespace

// Needs no guard authority and takes no guard: the answer describes the path at the moment of the
// call and reserves nothing.
shell::Reply observe_save_as_target_candidate(shell::CommandCall& call) {
  auto observation = observe_save_as_target(call.text("targetPath"));
  if (!observation) return Guard::reject(observation.error());
  return save_as_target_observation_json(*observation);
}

// This is the guard authority's own generation, made from the process instance identifier. The
// observationGeneration inside an observation is a separate random token, so the two are not
// interchangeable.
shell::Reply observe_save_as_process_generation(shell::CommandCall& call) {
  auto authority = call.state<ManuscriptSaveAsTargetGuardAuthority>();
  if (!authority) return Guard::reject(Guard::broken);
  return nlohmann::ordered_json{{"processGeneration", authority->process_generation()}};
}

shell::Reply acquire_save_as_target_guard(shell::CommandCall& call) {
  return shell::run_input_command(call, "target", Guard::read_target, [&](const auto& target) {
    return Commands::reply(
        call,
        [&](auto& a) {
          // The window label comes from the call itself and not from an argument, so the guard is
          // tied to the window that asked for it.
          return a.acquire(call.window(), call.text("operationId"), call.number("operationGeneration"), target);
        },
        Guard::grant_json);
  });
}

shell::Reply retain_save_as_target_guard(shell::CommandCall& call) { return Commands::retain(call); }

shell::Reply validate_save_as_target_guard(shell::CommandCall& call) { return Commands::validate(call); }

shell::Reply release_save_as_target_guard(shell::CommandCall& call) { return Commands::release(call); }

shell::Reply detach_save_as_target_guard_window(shell::CommandCall& call) { return Commands::detach_window(call); }

}  // namespace authorities
