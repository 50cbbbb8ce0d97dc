// The experiment and run metadata lifecycle commands and the run file-reference clean-up, as the
// dispatcher calls them. Each reads its `input` record (object by key or array by position),
// opens its own connection and closes it before it replies; every rejection is one text.
#pragma once
#include "shell/command.h"

namespace db::experiments {

// The census report of one owner, live or soft-deleted; writes nothing.
shell::Reply db_inspect_experiment_run_lifecycle(shell::CommandCall& call);
// A one-time token for a soft-deleted owner with nothing blocking and an unchanged digest.
shell::Reply db_issue_experiment_run_lifecycle_preflight_token(shell::CommandCall& call);
shell::Reply db_soft_delete_experiment_run_metadata(shell::CommandCall& call);
shell::Reply db_restore_experiment_run_metadata(shell::CommandCall& call);
shell::Reply db_confirm_experiment_run_hard_metadata_delete(shell::CommandCall& call);
// Removes two wrong run-owned manuscript file references; reads the manuscript files only.
shell::Reply db_cleanup_experiment_run_file_refs(shell::CommandCall& call);

}  // namespace db::experiments
