// The command `reference_owner_formal_switch_bridge`.
#pragma once
#include "shell/command.h"

namespace db::formal_switch {

shell::Reply reference_owner_formal_switch_bridge(shell::CommandCall& call);

}  // namespace db::formal_switch
