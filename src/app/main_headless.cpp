// marlune-headless [--resource-dir DIR]: the application without a window, JSON lines on stdio.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "app/dispatch/dispatcher.h"
#include "app/instance_lock.h"
#include "app/process_start.h"
#include "platform/linux/allocator.h"
#include "shell/headless/headless_shell.h"

// Follows the windowed start without a display: requests come from standard input, and the
// dispatcher is passed to run instead of being set on the shell.
int main(int argc, char** argv) {
  platform::keep_large_buffers_mapped();
  std::filesystem::path resource_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--resource-dir") == 0 && i + 1 < argc) {
      resource_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: marlune-headless [--resource-dir DIR]\n");
      return 2;
    }
  }
  resource_dir = app::locate_resources(std::move(resource_dir));

  auto context = app::make_process_context();
  if (!context) app::panic(context.error());

  // Made before the lock is taken, because the lock's folder is asked from the shell.
  headless::HeadlessShell shell(shell::default_app_data_dir(), resource_dir, stdout);
  auto lock = app::InstanceLock::acquire(shell.app_data_dir());
  if (!lock) {
    if (lock.error().failure == app::InstanceLock::Failure::already_running) {
      std::fprintf(stderr, "Marlune is already running\n");
      return 0;
    }
    app::panic("failed to lock the app data directory: " + lock.error().message);
  }
  // The AI endpoint override is honoured on every headless start, with no option needed.
  if (auto r = app::register_shared_state(shell, *context, app::AiEndpoints::honour_test_seam); !r) app::panic(r.error());

  app::Dispatcher dispatcher(shell);
  if (auto r = app::setup_application(shell, *context); !r) app::panic_setup_failed(r.error());
  int status = shell.run(std::cin, dispatcher);
  // _Exit does not flush stdio, so without this, output still buffered would be lost.
  std::fflush(stdout);
  std::_Exit(status);
}
