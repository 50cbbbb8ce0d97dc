#include "app/process_start.h"

namespace app {

void on_window_destroyed(shell::Shell& shell, std::string_view label) {
  // Each authority releases what the window held, in this order, as the authorities land.
  (void)shell;
  (void)label;
}

void on_exit(shell::Shell& shell) { (void)shell; }

}  // namespace app
