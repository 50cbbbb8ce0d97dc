// marlune [--automation] [--resource-dir DIR]: the desktop application.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "app/dispatch/dispatcher.h"
#include "app/instance_lock.h"
#include "app/process_start.h"
#include "platform/linux/resource_dir.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  gtk_shell::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      options.automation = true;
    } else if (std::strcmp(argv[i], "--resource-dir") == 0 && i + 1 < argc) {
      options.resource_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: marlune [--automation] [--resource-dir DIR]\n");
      return 2;
    }
  }
  if (options.resource_dir.empty()) {
    if (auto dir = platform::default_resource_dir()) options.resource_dir = *dir;
  }

  auto context = app::make_process_context();
  if (!context) app::panic(context.error());

  options.app_data_dir = shell::default_app_data_dir();
  auto lock = app::InstanceLock::acquire(options.app_data_dir);
  if (!lock) {
    if (lock.error().failure == app::InstanceLock::Failure::already_running) {
      std::fprintf(stderr, "Marlune is already running\n");
      return 0;
    }
    app::panic("failed to lock the app data directory: " + lock.error().message);
  }

  int gtk_argc = 1;
  if (!gtk_init_check(&gtk_argc, &argv)) app::panic("failed to build Marlune: cannot open the display");

  gtk_shell::GtkShell shell(options);
  if (auto r = shell.load_dialog_responses(); !r) app::panic("failed to build Marlune: " + r.error());
  if (auto r = app::register_shared_state(shell, *context); !r) app::panic(r.error());

  app::Dispatcher dispatcher(shell);
  shell.set_dispatcher(&dispatcher);
  shell.create_main_window();
  if (auto r = app::setup_application(shell, *context); !r) app::panic_setup_failed(r.error());

  int status = shell.run();
  // Let running asynchronous commands answer before the exit events.
  dispatcher.drain();
  shell.run_posted();
  app::on_exit(shell);
  std::fflush(stderr);
  std::_Exit(status);
}
