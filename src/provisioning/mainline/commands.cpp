/*
 * Connects the two mainline commands to their bodies. Both go through run, which fetches the
 * managed state, builds the environment and lets the shell read the input, call the body and shape
 * the reply.
 */
#include "provisioning/mainline/commands.h"

#include "provisioning/mainline/begin.h"
#include "provisioning/mainline/finish.h"
#include "provisioning_runtime/runtime.h"
#include "shell/command_frame.h"

namespace provisioning::mainline {
namespace {

// The answer, or its text.
shell::Reply mainline_reply(MainlineAnswer answer) {
  if (!answer) return std::unexpected(nlohmann::ordered_json(answer.error()));
  return std::move(*answer);
}

// The registry and the runtime (in that order), then the input record.
template <class Input>
shell::Reply run(shell::CommandCall& call, std::expected<Input, std::string> (*read)(const nlohmann::json&),
                 MainlineAnswer (*body)(const MainlineEnvironment&, const Input&)) {
  // The order decides which missing state is reported when both are absent.
  auto registry = call.state<authorities::OwnerAuthorityLeaseRegistry>();
  if (!registry) return shell::not_managed("registry");
  auto runtime = call.state<provisioning_runtime::ProvisioningRuntime>();
  if (!runtime) return shell::not_managed("runtime");

  MainlineEnvironment env;
  env.window = call.window();
  // env borrows this pointer, so registry has to stay in scope until the command has run.
  env.registry = registry.get();
  env.context.process_instance_id = runtime->process_instance_id;
  env.context.wall_clock = std::make_shared<core::WallClock>();
  // Without a provider open_connection stays empty, which begin answers with provider_failed. The
  // lambda captures the provider by value and replaces any error of its own with that same code.
  if (auto provider = runtime->provider)
    env.open_connection = [provider]() -> std::expected<db::Connection, std::string> {
      auto conn = provider->open_connection();
      if (!conn) return std::unexpected(std::string(provider_failed));
      return std::move(*conn);
    };
  // The lambda refers to env on this frame, so it must not be kept beyond the call.
  return shell::run_input_command(
      call, "input", read, [&](const Input& in) { return body(env, in); }, mainline_reply);
}

}  // namespace

shell::Reply provisioning_mainline_begin_command(shell::CommandCall& call) {
  return run<MainlineBeginInput>(call, read_mainline_begin_input, provisioning_mainline_begin);
}

shell::Reply provisioning_mainline_finish_command(shell::CommandCall& call) {
  return run<MainlineFinishInput>(call, read_mainline_finish_input, provisioning_mainline_finish);
}

}  // namespace provisioning::mainline
