// The custody commands as the dispatcher's command table calls them.
#pragma once
#include "shell/command.h"

namespace db::save_as {

// These entry points share one signature, so a single table can hold them all. Each answers with
// the receipt as JSON or with an error string; read-back may also answer null when the operation
// has no receipt.
shell::Reply plan_save_as_candidate_custody_command(shell::CommandCall& call);
shell::Reply readback_save_as_candidate_custody_command(shell::CommandCall& call);
shell::Reply record_save_as_candidate_activation_command(shell::CommandCall& call);
shell::Reply record_save_as_candidate_recovery_activation_command(shell::CommandCall& call);
shell::Reply transfer_save_as_candidate_custody_command(shell::CommandCall& call);
shell::Reply claim_save_as_candidate_cleanup_command(shell::CommandCall& call);
shell::Reply record_save_as_candidate_cleanup_command(shell::CommandCall& call);

}  // namespace db::save_as
