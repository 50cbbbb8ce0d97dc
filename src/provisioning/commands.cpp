/*
 * Turns three bridge calls into requests for the provisioning functions. Each command reads its
 * named arguments from the call, passes them on with a gate built from the same call, and returns
 * the outcome as JSON. The gate is a callback, so the stored root is looked up when the
 * provisioning code asks for it, not when the command starts.
 */
#include "provisioning/commands.h"

#include "db/database.h"
#include "db/managed_root_setting.h"
#include "manuscripts/path_rules.h"
#include "provisioning/managed_entry.h"

namespace provisioning {
namespace {

// The caller names the root, so anything that reaches the bridge could otherwise create folders
// anywhere: only the stored managed root (same identity key) is accepted.
RootGate stored_root_gate(shell::CommandCall& call) {
  // The lambda holds `call` by reference, so it must not outlive the command that made it. A
  // database that does not open, a failed read and an unset root all answer false, just like a
  // root that does not match.
  return [&call](std::string_view configured_root) {
    auto conn = db::open_database(call.shell());
    if (!conn) return false;
    auto stored = db::read_configured_managed_root(*conn);
    if (!stored || !*stored) return false;
    return manuscripts::normalize_path_identity_key(**stored) ==
           manuscripts::normalize_path_identity_key(configured_root);
  };
}

}  // namespace

shell::Reply provision_managed_entry_command(shell::CommandCall& call) {
  ManagedEntryRequest request{call.text("ownerType"),   call.text("manuscriptChannel"), call.text("configuredRoot"),
                              call.text("targetDirectory"), call.text("bodyPath"),      call.text("initialContent"),
                              call.boolean("allowCreateBody")};
  return provision_managed_entry(request, stored_root_gate(call)).to_json();
}

shell::Reply provision_experiment_manuscript_command(shell::CommandCall& call) {
  // Fields are filled by position; the third is empty here, where the run command passes the
  // parent experiment's workspace.
  WorkspaceRequest request{call.text("configuredRoot"), call.text("projectWorkspace"), std::nullopt,
                           call.text("targetWorkspace"), call.text("defaultFilePath"), call.text("initialContent")};
  return provision_experiment_manuscript(request, stored_root_gate(call)).to_json();
}

shell::Reply provision_experiment_run_manuscript_command(shell::CommandCall& call) {
  WorkspaceRequest request{call.text("configuredRoot"),  call.text("projectWorkspace"),
                           call.text("parentExperimentWorkspace"), call.text("targetWorkspace"),
                           call.text("defaultFilePath"), call.text("initialContent")};
  return provision_experiment_run_manuscript(request, stored_root_gate(call)).to_json();
}

}  // namespace provisioning
