#include <cstdio>

#include "app/process_start.h"
#include "db/material_runtime.h"
#include "db/schema/initialize.h"

namespace app {
namespace {
void write_line(const char* prefix, const std::string& text) {
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
  std::fflush(stderr);
}
}  // namespace

std::expected<void, std::string> setup_application(shell::Shell& shell, const ProcessContext& context) {
  (void)context;
  if (!shell.has_window("main")) return std::unexpected(std::string("Marlune main window was not created"));

  if (auto icons = shell.install_window_icons(); !icons) {
    write_line("Marlune Windows icon initialization failed: ", icons.error());
    return std::unexpected(icons.error());
  }

  auto path = db::schema::initialize_database(shell);
  if (!path) {
    write_line("Marlune SQLite initialization failed: ", path.error());
    return std::unexpected(path.error());
  }

  if (auto r = shell.state().put(std::make_shared<db::MaterialRuntime>(db::MaterialRuntime{*path})); !r)
    return std::unexpected(r.error());
  return {};
}

}  // namespace app
