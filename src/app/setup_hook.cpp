#include <cstdio>

#include "app/process_start.h"
#include "db/formal_switch/bridge/outputs_summary_repair.h"
#include "db/material_runtime.h"
#include "db/save_as/save_as.h"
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

  // A save-as claimed by an earlier process that never began its write would hold its target for
  // ever; closing it is best effort and never stops the start.
  if (auto conn = db::open_database_file_with_foreign_keys(*path); !conn) {
    write_line("Marlune save-as start-up sweep skipped: ", conn.error());
  } else if (auto closed = db::save_as::close_earlier_pre_d1_claims(*conn, *context.process_instance_id,
                                                                     *context.runtime_context->wall_clock);
             !closed) {
    write_line("Marlune save-as start-up sweep failed: ", closed.error());
  }

  // Output rows an earlier interface stored with a map for a structured summary cannot be switched;
  // they are rewritten as the list once, best effort, and said in one line.
  if (auto conn = db::open_database_file_with_foreign_keys(*path); !conn) {
    write_line("Marlune output summary start-up repair skipped: ", conn.error());
  } else {
    auto repair = db::formal_switch::repair_outputs_summary_maps(*conn);
    std::string said;
    for (const auto& [table, rows] : repair.rewritten) said += (said.empty() ? "" : ", ") + table + " " + std::to_string(rows);
    for (const auto& failure : repair.failures) said += (said.empty() ? "failed " : ", failed ") + failure;
    if (!said.empty()) write_line("Marlune output summary start-up repair: ", said);
  }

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
