// The save-as record commands and the create-new phase, as the dispatcher calls them.
#pragma once
#include "shell/command.h"

namespace db::save_as {

shell::Reply create_save_as_operation_command(shell::CommandCall& call);
shell::Reply transition_save_as_operation_command(shell::CommandCall& call);
shell::Reply readback_save_as_operation_command(shell::CommandCall& call);
shell::Reply list_reconcilable_save_as_operations_command(shell::CommandCall& call);
shell::Reply claim_save_as_operation_observation_command(shell::CommandCall& call);
shell::Reply save_as_create_new_with_readback_command(shell::CommandCall& call);

}  // namespace db::save_as
