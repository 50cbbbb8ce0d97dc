// marlune [--automation] [--resource-dir DIR]: the desktop application.
#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app/dispatch/dispatcher.h"
#include "app/instance_lock.h"
#include "app/process_start.h"
#include "platform/linux/allocator.h"
#include "shell/generated_context.h"
#include "shell/shell.h"
#include "shell/gtk/gtk_shell.h"

namespace {

// Carries the result out of the thread; a context still empty after the join means the build
// failed.
struct ContextBuild {
  std::optional<shell::GeneratedContext> context;
};

// Catches everything, because an exception leaving a thread's start function would end the process
// before the caller could report it.
void* build_context(void* data) {
  auto* build = static_cast<ContextBuild*>(data);
  try {
    build->context = shell::build_generated_context(shell::embedded_assets());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread 'gen-app-context' panicked: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "thread 'gen-app-context' panicked\n");
  }
  return nullptr;
}

// The configuration is built on a thread of its own with an 8 MiB stack, joined at once.
shell::GeneratedContext generated_context() {
  ContextBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &build);
  pthread_attr_destroy(&attr);
  // pthread functions return the error number instead of setting errno.
  if (rc != 0) app::panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "gen-app-context");
  // The thread writes into build on this stack frame, so it must finish before build is read or
  // goes out of scope.
  pthread_join(thread, nullptr);
  if (!build.context) {
    std::fputs("the generated application context panicked during its creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*build.context);
}

}  // namespace

// The order matters: the instance lock is taken before any shared state is made, and it is held
// until the process ends.
int main(int argc, char** argv) {
  platform::keep_large_buffers_mapped();
  gtk_shell::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      // Also lets the AI endpoint override take effect further down.
      options.automation = true;
    } else if (std::strcmp(argv[i], "--resource-dir") == 0 && i + 1 < argc) {
      options.resource_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: marlune [--automation] [--resource-dir DIR]\n");
      return 2;
    }
  }
  options.resource_dir = app::locate_resources(std::move(options.resource_dir));

  auto context = app::make_process_context();
  if (!context) app::panic(context.error());

  options.app_data_dir = shell::default_app_data_dir();
  auto lock = app::InstanceLock::acquire(options.app_data_dir);
  if (!lock) {
    if (lock.error().failure == app::InstanceLock::Failure::already_running) {
      std::fprintf(stderr, "Marlune is already running\n");
      // A second start counts as success, not as a failure.
      return 0;
    }
    app::panic("failed to lock the app data directory: " + lock.error().message);
  }

  options.context = generated_context();
  // One id names the window's class, the desktop entry and the icon in the theme, so the dock
  // groups the window with its launcher and shows its icon.
  const std::string app_id(shell::app_identifier);
  g_set_prgname(app_id.c_str());
  // GTK sees only the program name, so it does not try to parse this program's own options.
  int gtk_argc = 1;
  if (!gtk_init_check(&gtk_argc, &argv)) app::panic("failed to build Marlune: cannot open the display");
  // GDK's default class is the program name with its first letter in upper case, so the exact id
  // is set here.
  gdk_set_program_class(app_id.c_str());

  gtk_shell::GtkShell shell(options);
  if (auto r = shell.load_dialog_responses(); !r) app::panic("failed to build Marlune: " + r.error());
  auto ai_endpoints = options.automation ? app::AiEndpoints::honour_test_seam : app::AiEndpoints::providers;
  if (auto r = app::register_shared_state(shell, *context, ai_endpoints); !r) app::panic(r.error());

  app::Dispatcher dispatcher(shell);
  // Set before the windows exist, so a page's first command finds a dispatcher.
  shell.set_dispatcher(&dispatcher);
  shell.create_windows();
  if (auto r = app::setup_application(shell, *context); !r) app::panic_setup_failed(r.error());

  int status = shell.run();
  // Provider transfers stop at once; then running asynchronous commands answer before the exit events.
  app::on_exit_requested(shell);
  // Waits until the workers have queued their replies; run_posted then delivers them on this
  // thread. In the reverse order, late replies would stay in the queue.
  dispatcher.drain();
  shell.run_posted();
  app::on_exit(shell);
  std::fflush(stderr);
  // Skips destructors, so the steps above are the whole shutdown; the system releases the instance
  // lock with the process.
  std::_Exit(status);
}
