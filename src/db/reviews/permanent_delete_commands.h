// The review permanent-delete commands as the dispatcher's command table calls them. Every
// failure answers with a plain JSON string, never an object.
#pragma once
#include "shell/command.h"

namespace db::reviews {

shell::Command read_review_permanent_delete_metadata_inventory_command,
    readback_review_permanent_delete_action_command, read_pending_review_permanent_delete_action_command,
    prepare_review_permanent_delete_action_command, record_review_permanent_delete_planning_commit_command,
    finalize_review_permanent_delete_metadata_command;

}  // namespace db::reviews
