// The fourteen review commands as the dispatcher's command table calls them. Each opens its own
// connection first and closes it before it answers.
#pragma once
#include "shell/command.h"

namespace db::reviews {

shell::Command prepare_review_lifecycle_action_command, record_review_lifecycle_planning_commit_command,
    record_review_lifecycle_operation_log_command, record_review_lifecycle_recycle_create_command,
    record_review_lifecycle_recycle_restore_command, complete_review_lifecycle_action_command,
    record_review_lifecycle_action_failure_command, readback_review_lifecycle_action_command,
    read_pending_review_lifecycle_action_command, list_pending_review_lifecycle_actions_command;

shell::Command read_review_structured_states_command, replace_review_structured_state_command,
    provision_review_structured_state_command, migrate_review_structured_states_command;

}  // namespace db::reviews
