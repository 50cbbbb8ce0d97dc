// The provisioning commands as the dispatcher calls them.
#pragma once
#include "shell/command.h"

namespace provisioning {

shell::Reply provision_managed_entry_command(shell::CommandCall& call);
shell::Reply provision_experiment_manuscript_command(shell::CommandCall& call);
shell::Reply provision_experiment_run_manuscript_command(shell::CommandCall& call);

}  // namespace provisioning
