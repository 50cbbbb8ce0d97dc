// Process start: the process instance identifier, the clocks, the shared state objects, the
// one-shot setup hook and the run-event teardown. Shell-independent: both shells call these.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "shell/shell.h"

namespace app {

// Immutable; handed to the provisioning runtime by the setup hook.
struct RuntimeContext {
  std::string process_instance_id;
  std::shared_ptr<const core::WallClock> wall_clock;
};

struct ProcessContext {
  std::shared_ptr<const std::string> process_instance_id;  // version-4 UUID, new at every start
  std::shared_ptr<const core::MonotonicClock> monotonic_clock;
  std::shared_ptr<const RuntimeContext> runtime_context;
};

// Makes the identifier (kernel random source) and the clocks. Error: the random source's text.
std::expected<ProcessContext, std::string> make_process_context();

// Where the AI providers are reached. `honour_test_seam`: MARLUNE_TEST_AI_BASE_URL, when set,
// sends every provider request to that loopback origin (marlune-headless and `marlune
// --automation` only; a normal start ignores it).
enum class AiEndpoints { providers, honour_test_seam };

// The resource folder handed to the shell: `given` when the command line named one, else where the
// executable expects it. Each file the application reads from it at run time that is missing is
// named on standard error, so an incomplete installation says what it lacks; the start goes on and
// the command that needs the file answers with its own error. Empty when the default folder does
// not exist.
std::filesystem::path locate_resources(std::filesystem::path given);

// Constructs the cross-window authorities and registers the shared state objects, in their
// fixed order. Error: the registry's text for a type registered twice, or the one line that
// refuses a test seam value that is not a loopback origin.
std::expected<void, std::string> register_shared_state(shell::Shell& shell, const ProcessContext& context,
                                                       AiEndpoints ai_endpoints = AiEndpoints::providers);

// Exit was asked for: stop what would hold it up (provider transfers in flight), before the
// shell waits for running asynchronous commands.
void on_exit_requested(shell::Shell& shell);

// The setup hook: main window, icons, database, database path for commands. Writes its own
// stderr line for a failed step; the error is the text the shell's panic wraps.
std::expected<void, std::string> setup_application(shell::Shell& shell, const ProcessContext& context);

// Run-event teardown: what a destroyed window held is released; exit stops what runs.
void on_window_destroyed(shell::Shell& shell, std::string_view label);
// A window's page was replaced: everything the document that left held ends, as for a destroyed
// window, while the window itself stays.
void on_page_replaced(shell::Shell& shell, std::string_view label);
void on_exit(shell::Shell& shell);

// Writes the message to standard error and ends the process with status 101.
[[noreturn]] void panic(std::string_view message);
// The shell's panic around a failed setup hook: "Failed to setup app: error encountered during setup hook: {}".
[[noreturn]] void panic_setup_failed(std::string_view hook_error);

}  // namespace app
