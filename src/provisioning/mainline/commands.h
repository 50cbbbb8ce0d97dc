// The two mainline commands as the dispatcher calls them.
#pragma once
#include "shell/command.h"

namespace provisioning::mainline {

shell::Reply provisioning_mainline_begin_command(shell::CommandCall& call);
shell::Reply provisioning_mainline_finish_command(shell::CommandCall& call);

}  // namespace provisioning::mainline
