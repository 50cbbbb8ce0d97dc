// Entry routines of the fourteen finalization commands, named in the dispatcher's table.
#pragma once
#include "shell/command.h"

namespace db::save_as {

// An operation without a finalization row is answered with null and not with an error, so callers
// must handle both.
shell::Reply readback_save_as_finalization_command(shell::CommandCall& call);
// No pending rows gives an empty array; the interrupted list behaves the same way.
shell::Reply list_pending_save_as_finalizations_command(shell::CommandCall& call);
shell::Reply list_interrupted_save_as_finalizations_command(shell::CommandCall& call);
shell::Reply record_save_as_presentation_completed_command(shell::CommandCall& call);
shell::Reply issue_save_as_finalization_request_command(shell::CommandCall& call);
// Depends on the target guard authority being registered, as do the two contain commands; the
// others work without it.
shell::Reply claim_save_as_finalization_command(shell::CommandCall& call);
shell::Reply record_save_as_lifecycle_decision_command(shell::CommandCall& call);
shell::Reply record_save_as_revoked_decision_command(shell::CommandCall& call);
shell::Reply finalize_save_as_operation_command(shell::CommandCall& call);
// Takes the same input record as the compensation command, so only the command name tells which
// outcome is wanted.
shell::Reply block_save_as_finalization_command(shell::CommandCall& call);
shell::Reply complete_save_as_finalization_compensation_command(shell::CommandCall& call);
shell::Reply contain_interrupted_save_as_finalization_command(shell::CommandCall& call);
shell::Reply reconcile_interrupted_save_as_preserving_target_command(shell::CommandCall& call);
shell::Reply contain_pre_presentation_missing_binding_save_as_command(shell::CommandCall& call);

}  // namespace db::save_as
