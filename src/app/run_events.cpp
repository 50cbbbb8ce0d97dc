#include "app/process_start.h"

#include "authorities/registration.h"
#include "commands/ai/provider_transport.h"
#include "commands/ai/streaming/streaming_state.h"
#include "provisioning_runtime/runtime.h"

namespace app {

void on_window_destroyed(shell::Shell& shell, std::string_view label) {
  authorities::detach_window_from_authorities(shell.state(), label);
}

void on_page_replaced(shell::Shell& shell, std::string_view label) {
  // The new document of the same window must be able to open what the old one held writable.
  authorities::detach_window_from_authorities(shell.state(), label);
}

namespace {
// Run on both exit events; the second finds everything already stopped.
void stop_background_work(shell::Shell& shell) {
  provisioning_runtime::shutdown_provisioning_runtime(shell.state());
  authorities::shutdown_planning_authority(shell.state());
}
}  // namespace

void on_exit_requested(shell::Shell& shell) {
  if (auto transport = shell.state().get<ai::ProviderTransport>()) transport->abort_all();
  if (auto streams = shell.state().get<ai::streaming::AIStreamingState>()) streams->stop_all();
  stop_background_work(shell);
}

void on_exit(shell::Shell& shell) {
  // Both shells call this once, after the loop ends and asynchronous commands have answered.
  stop_background_work(shell);
}

}  // namespace app
