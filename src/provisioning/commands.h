// The provisioning commands as the dispatcher calls them.
#pragma once
#include "shell/command.h"

namespace provisioning {

shell::Command provision_managed_entry_command, provision_experiment_manuscript_command,
    provision_experiment_run_manuscript_command;

}  // namespace provisioning
