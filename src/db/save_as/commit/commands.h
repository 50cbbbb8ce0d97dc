// The D2 commands as the dispatcher's command table calls them. The write commands and the
// audit take the save-as target guard authority for the running process's generation.
#pragma once
#include "shell/command.h"

namespace db::save_as {

shell::Reply atomic_commit_save_as_d2_command(shell::CommandCall& call);
shell::Reply contain_unknown_save_as_d2_command(shell::CommandCall& call);
shell::Reply confirm_contained_save_as_d2_command(shell::CommandCall& call);
shell::Reply dismiss_contained_save_as_d2_notice_command(shell::CommandCall& call);
shell::Reply audit_terminal_save_as_d2_integrity_command(shell::CommandCall& call);
shell::Reply list_visible_save_as_d2_containment_command(shell::CommandCall& call);
shell::Reply list_reconciled_terminal_save_as_d2_operations_command(shell::CommandCall& call);

}  // namespace db::save_as
