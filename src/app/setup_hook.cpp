#include <cstdio>

#include "app/process_start.h"
#include "db/material_runtime.h"
#include "db/schema/initialize.h"
#include "authorities/owner_authority_lease.h"
#include "authorities/planning_authority_transport.h"
#include "provisioning_runtime/runtime.h"

namespace app {
namespace {
void write_line(const char* prefix, const std::string& text) {
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
  std::fflush(stderr);
}
}  // namespace

std::expected<void, std::string> setup_application(shell::Shell& shell, const ProcessContext& context) {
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

  provisioning_runtime::ActivationInput input;
  input.database_path = *path;
  input.process_instance_id = *context.process_instance_id;
  input.monotonic_clock = context.monotonic_clock;
  input.planning_transport = shell.state().get<authorities::PlanningAuthorityTransportFoundation>();
  input.owner_leases = shell.state().get<authorities::OwnerAuthorityLeaseRegistry>();
  if (auto r = provisioning_runtime::activate_provisioning_runtime(shell, std::move(input)); !r) {
    write_line("Marlune Provisioning Runtime activation failed: ", std::string(provisioning_runtime::display_name(r.error())));
    return std::unexpected(std::string("Provisioning Runtime activation failed"));
  }
  return {};
}

}  // namespace app
