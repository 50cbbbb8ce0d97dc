// The two mainline commands as the dispatcher calls them.
#pragma once
#include "shell/command.h"

namespace provisioning::mainline {

shell::Command provisioning_mainline_begin_command, provisioning_mainline_finish_command;

}  // namespace provisioning::mainline
