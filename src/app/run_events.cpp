#include "app/process_start.h"

#include "authorities/registration.h"
#include "commands/ai/provider_transport.h"

namespace app {

void on_window_destroyed(shell::Shell& shell, std::string_view label) {
  authorities::detach_window_from_authorities(shell.state(), label);
}

void on_exit_requested(shell::Shell& shell) {
  if (auto transport = shell.state().get<ai::ProviderTransport>()) transport->abort_all();
}

void on_exit(shell::Shell& shell) {
  // Both shells call this once, after the loop ends and asynchronous commands have answered.
  authorities::shutdown_planning_authority(shell.state());
}

}  // namespace app
