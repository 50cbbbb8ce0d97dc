// The fourteen review commands as the dispatcher's command table calls them. Each opens its own
// connection first and closes it before it answers.
#pragma once
#include "shell/command.h"

namespace db::reviews {

shell::Reply prepare_review_lifecycle_action_command(shell::CommandCall& call);
shell::Reply record_review_lifecycle_planning_commit_command(shell::CommandCall& call);
shell::Reply record_review_lifecycle_operation_log_command(shell::CommandCall& call);
shell::Reply record_review_lifecycle_recycle_create_command(shell::CommandCall& call);
shell::Reply record_review_lifecycle_recycle_restore_command(shell::CommandCall& call);
shell::Reply complete_review_lifecycle_action_command(shell::CommandCall& call);
shell::Reply record_review_lifecycle_action_failure_command(shell::CommandCall& call);
shell::Reply readback_review_lifecycle_action_command(shell::CommandCall& call);
shell::Reply read_pending_review_lifecycle_action_command(shell::CommandCall& call);
shell::Reply list_pending_review_lifecycle_actions_command(shell::CommandCall& call);

shell::Reply read_review_structured_states_command(shell::CommandCall& call);
shell::Reply replace_review_structured_state_command(shell::CommandCall& call);
shell::Reply provision_review_structured_state_command(shell::CommandCall& call);
shell::Reply migrate_review_structured_states_command(shell::CommandCall& call);

}  // namespace db::reviews
