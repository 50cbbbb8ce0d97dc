// The experiment and run metadata lifecycle commands and the run file-reference clean-up, as the
// dispatcher calls them. Each reads its `input` record (object by key or array by position),
// opens its own connection and closes it before it replies; every rejection is one text.
#pragma once
#include "shell/command.h"

namespace db::experiments {

// The census report of one owner, live or soft-deleted; writes nothing.
shell::Command db_inspect_experiment_run_lifecycle;
// A one-time token for a soft-deleted owner with nothing blocking and an unchanged digest.
shell::Command db_issue_experiment_run_lifecycle_preflight_token, db_soft_delete_experiment_run_metadata,
    db_restore_experiment_run_metadata, db_confirm_experiment_run_hard_metadata_delete;
// Removes two wrong run-owned manuscript file references; reads the manuscript files only.
shell::Command db_cleanup_experiment_run_file_refs;

}  // namespace db::experiments
