// The save-as target commands: observation, the process generation and the five guard
// commands; each rejects with the bare code text.
#include <nlohmann/json.hpp>

#include "authorities/commands.h"
#include "authorities/manuscript_save_as_target_guard.h"
#include "shell/command_frame.h"

namespace authorities {
namespace {

shell::Reply reject(std::string_view code) { return std::unexpected(nlohmann::ordered_json(code)); }

// Registered at start-up before any command can arrive; its absence answers as a broken lock.
std::shared_ptr<ManuscriptSaveAsTargetGuardAuthority> guard_authority_of(shell::CommandCall& call) {
  return call.state<ManuscriptSaveAsTargetGuardAuthority>();
}

shell::Reply grant_reply(const std::expected<SaveAsTargetGuardGrant, std::string_view>& grant) {
  if (!grant) return reject(grant.error());
  return save_as_target_guard_grant_json(*grant);
}

}  // namespace

shell::Reply observe_save_as_target_candidate(shell::CommandCall& call) {
  auto observation = observe_save_as_target(call.text("targetPath"));
  if (!observation) return reject(observation.error());
  return save_as_target_observation_json(*observation);
}

shell::Reply observe_save_as_process_generation(shell::CommandCall& call) {
  auto authority = guard_authority_of(call);
  if (!authority) return reject(save_as_guard_release_failed);
  return nlohmann::ordered_json{{"processGeneration", authority->process_generation()}};
}

shell::Reply acquire_save_as_target_guard(shell::CommandCall& call) {
  return shell::run_input_command(
      call, "target", read_save_as_target_candidate, [&](const auto& target) -> shell::Reply {
        auto authority = guard_authority_of(call);
        if (!authority) return reject(save_as_guard_release_failed);
        return grant_reply(
            authority->acquire(call.window(), call.text("operationId"), call.number("operationGeneration"), target));
      });
}

shell::Reply retain_save_as_target_guard(shell::CommandCall& call) {
  auto authority = guard_authority_of(call);
  if (!authority) return reject(save_as_guard_release_failed);
  return grant_reply(authority->retain(call.window(), call.text("proof")));
}

shell::Reply validate_save_as_target_guard(shell::CommandCall& call) {
  return shell::run_input_command(call, "target", read_save_as_target_candidate,
                                  [&](const auto& target) -> shell::Reply {
                                    auto authority = guard_authority_of(call);
                                    if (!authority) return reject(save_as_guard_release_failed);
                                    return grant_reply(authority->validate(call.window(), call.text("proof"), target));
                                  });
}

shell::Reply release_save_as_target_guard(shell::CommandCall& call) {
  auto authority = guard_authority_of(call);
  if (!authority) return reject(save_as_guard_release_failed);
  auto released = authority->release(call.window(), call.text("proof"));
  if (!released) return reject(released.error());
  return reference_release_json(*released);
}

shell::Reply detach_save_as_target_guard_window(shell::CommandCall& call) {
  auto authority = guard_authority_of(call);
  std::uint64_t count = authority ? authority->detach_window(call.window()) : 0;
  return nlohmann::ordered_json{{"releasedCount", count}};
}

}  // namespace authorities
