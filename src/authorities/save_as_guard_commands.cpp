// The save-as target commands: observation, the process generation and the five guard
// commands; each rejects with the bare code text.
#include <nlohmann/json.hpp>

#include "authorities/authority_reply.h"
#include "authorities/commands.h"
#include "authorities/manuscript_save_as_target_guard.h"
#include "shell/command_frame.h"

namespace authorities {
namespace {

shell::Reply reject(std::string_view code) { return std::unexpected(nlohmann::ordered_json(code)); }

// Registered at start-up before any command can arrive; its absence answers as a broken lock.
template <class Act, class ToJson>
shell::Reply guard_reply(shell::CommandCall& call, Act&& act, ToJson&& to_json) {
  return authority_reply<ManuscriptSaveAsTargetGuardAuthority>(
      call, save_as_guard_release_failed, [](auto e) { return reject(e); }, act, to_json);
}

}  // namespace

shell::Reply observe_save_as_target_candidate(shell::CommandCall& call) {
  auto observation = observe_save_as_target(call.text("targetPath"));
  if (!observation) return reject(observation.error());
  return save_as_target_observation_json(*observation);
}

shell::Reply observe_save_as_process_generation(shell::CommandCall& call) {
  auto authority = call.state<ManuscriptSaveAsTargetGuardAuthority>();
  if (!authority) return reject(save_as_guard_release_failed);
  return nlohmann::ordered_json{{"processGeneration", authority->process_generation()}};
}

shell::Reply acquire_save_as_target_guard(shell::CommandCall& call) {
  return shell::run_input_command(call, "target", read_save_as_target_candidate, [&](const auto& target) {
    return guard_reply(
        call,
        [&](auto& a) {
          return a.acquire(call.window(), call.text("operationId"), call.number("operationGeneration"), target);
        },
        save_as_target_guard_grant_json);
  });
}

shell::Reply retain_save_as_target_guard(shell::CommandCall& call) {
  return guard_reply(
      call, [&](auto& a) { return a.retain(call.window(), call.text("proof")); }, save_as_target_guard_grant_json);
}

shell::Reply validate_save_as_target_guard(shell::CommandCall& call) {
  return shell::run_input_command(call, "target", read_save_as_target_candidate, [&](const auto& target) {
    return guard_reply(
        call, [&](auto& a) { return a.validate(call.window(), call.text("proof"), target); },
        save_as_target_guard_grant_json);
  });
}

shell::Reply release_save_as_target_guard(shell::CommandCall& call) {
  return guard_reply(
      call, [&](auto& a) { return a.release(call.window(), call.text("proof")); }, reference_release_json);
}

shell::Reply detach_save_as_target_guard_window(shell::CommandCall& call) { return detach_window_reply<ManuscriptSaveAsTargetGuardAuthority>(call); }

}  // namespace authorities
