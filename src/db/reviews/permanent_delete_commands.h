// The review permanent-delete commands as the dispatcher's command table calls them. Every
// failure answers with a plain JSON string, never an object.
#pragma once
#include "shell/command.h"

namespace db::reviews {

shell::Reply read_review_permanent_delete_metadata_inventory_command(shell::CommandCall& call);
shell::Reply readback_review_permanent_delete_action_command(shell::CommandCall& call);
shell::Reply read_pending_review_permanent_delete_action_command(shell::CommandCall& call);
shell::Reply prepare_review_permanent_delete_action_command(shell::CommandCall& call);
shell::Reply record_review_permanent_delete_planning_commit_command(shell::CommandCall& call);
shell::Reply finalize_review_permanent_delete_metadata_command(shell::CommandCall& call);

}  // namespace db::reviews
