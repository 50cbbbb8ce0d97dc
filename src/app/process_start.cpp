/*
 * Prepares what both programs need before their shell runs: the process identity and clocks, the
 * resource folder and the shared state. The context from make_process_context must exist first,
 * because register_shared_state passes its identifier and monotonic clock to the authorities.
 * Failures come back as text for the caller, which decides whether to hand it to panic.
 */
#include "app/process_start.h"

#include <cstdio>
#include <cstdlib>

#include "app/shell_commands.h"
#include "authorities/registration.h"
#include "commands/ai/provider_transport.h"
#include "commands/ai/streaming/streaming_state.h"
#include "commands/ai_provider_configuration/provider_configuration_service.h"
#include "core/uuid.h"
#include "db/experiments/lifecycle_token_store.h"
#include "platform/linux/resource_dir.h"

namespace app {

std::expected<ProcessContext, std::string> make_process_context() {
  auto id = core::new_uuid_v4();
  if (!id) return std::unexpected("failed to generate the process instance identifier: " + id.error());
  auto identifier = std::make_shared<const std::string>(*id);
  auto clock = std::make_shared<const core::MonotonicClock>();
  auto wall = std::make_shared<const core::WallClock>();
  // Holds its own copy of the identifier but shares the wall clock object.
  auto runtime = std::make_shared<const RuntimeContext>(RuntimeContext{*identifier, wall});
  return ProcessContext{identifier, clock, runtime};
}

std::filesystem::path locate_resources(std::filesystem::path given) {
  std::error_code ec;
  // Remembered now, because given is overwritten by the default folder below, and the last line
  // treats the two differently.
  bool named = !given.empty();
  if (!named) {
    auto dir = platform::default_resource_dir();
    if (!dir) {
      std::fprintf(stderr, "Marlune resource folder not found: %s\n", dir.error().c_str());
      return {};
    }
    given = std::move(*dir);
  }
  // A missing file is only reported. Passing ec makes the file checks answer false on an error
  // instead of throwing.
  auto file = given / bundled_demo_relative_path;
  if (!std::filesystem::is_regular_file(file, ec)) std::fprintf(stderr, "Marlune resource file missing: %s\n", file.c_str());
  // A folder the command line named is the shell's as given; a default one only when it is there.
  return named || std::filesystem::is_directory(given, ec) ? given : std::filesystem::path();
}

namespace {

// The environment variable is read only when the seam is honoured. Unset gives the default
// options; set but empty is still handed on to seam_transport_options.
std::expected<ai::TransportOptions, std::string> ai_transport_options(AiEndpoints endpoints) {
  if (endpoints != AiEndpoints::honour_test_seam) return ai::TransportOptions{};
  const char* base_url = std::getenv(ai::test_base_url_variable);
  if (!base_url) return ai::TransportOptions{};
  return ai::seam_transport_options(base_url);
}

}  // namespace

std::expected<void, std::string> register_shared_state(shell::Shell& shell, const ProcessContext& context,
                                                       AiEndpoints ai_endpoints) {
  // Checked before anything is registered, so a refused value leaves the shell's state untouched.
  // A put that fails later returns at once and leaves the earlier objects registered.
  auto transport = ai_transport_options(ai_endpoints);
  if (!transport) return std::unexpected(transport.error());
  // Each subsystem's shared object is registered here, in start-up order: the lifecycle token
  // store first, then the provider configuration (which touches no credential store until its
  // first command), the transport beside it, the streaming state and the four authorities.
  if (auto r = shell.state().put(db::experiments::new_lifecycle_token_store()); !r) return r;
  if (auto r = shell.state().put(ai::new_provider_configuration_service()); !r) return r;
  if (auto r = shell.state().put(std::make_shared<ai::ProviderTransport>(std::move(*transport))); !r) return r;
  if (auto r = shell.state().put(std::make_shared<ai::streaming::AIStreamingState>()); !r) return r;
  if (auto r = authorities::register_authorities(shell.state(), *context.process_instance_id, context.monotonic_clock);
      !r) {
    return r;
  }
  return {};
}

// The length is passed to the format because a string_view need not end in a null character. _Exit
// runs no destructors or exit handlers, hence the explicit flush.
[[noreturn]] void panic(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

[[noreturn]] void panic_setup_failed(std::string_view hook_error) {
  std::string text = "Failed to setup app: error encountered during setup hook: ";
  text.append(hook_error);
  panic(text);
}

}  // namespace app
