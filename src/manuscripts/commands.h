// The commands of the manuscript file layer, as the dispatcher calls them. Each reads its
// converted arguments from the call and answers the JSON the page receives.
#pragma once
#include "shell/command.h"

namespace manuscripts {

// Plain Markdown read and save.
shell::Reply read_markdown_file(shell::CommandCall& call);
shell::Reply save_markdown_file(shell::CommandCall& call);
// Explicit (identity-checked, compare-revision) read and save, and the unchecked overwrite.
shell::Reply read_explicit_manuscript_file(shell::CommandCall& call);
shell::Reply save_explicit_manuscript_file_atomic(shell::CommandCall& call);
shell::Reply write_current_markdown_file_atomic(shell::CommandCall& call);
// New files under the managed root, never overwriting.
shell::Reply create_managed_candidate_markdown(shell::CommandCall& call);
shell::Reply create_managed_workspace_markdown_copy(shell::CommandCall& call);
// The Markdown save dialog (asynchronous: runs on a worker thread).
shell::Reply select_markdown_save_path(shell::CommandCall& call);
// Desktop actions and path inspection.
shell::Reply open_file(shell::CommandCall& call);
shell::Reply open_folder(shell::CommandCall& call);
shell::Reply reveal_in_folder(shell::CommandCall& call);
shell::Reply inspect_local_path(shell::CommandCall& call);
shell::Reply validate_managed_folder(shell::CommandCall& call);
shell::Reply validate_existing_folder(shell::CommandCall& call);
shell::Reply save_text_file(shell::CommandCall& call);
// The managed root setting.
shell::Reply read_managed_root_configuration(shell::CommandCall& call);
shell::Reply configure_managed_root_first_time(shell::CommandCall& call);
// File references and manuscript bindings.
shell::Reply db_read_manuscript_binding_identity(shell::CommandCall& call);
shell::Reply db_write_manuscript_binding(shell::CommandCall& call);
shell::Reply db_is_file_ref_referenced_by_binding(shell::CommandCall& call);

}  // namespace manuscripts
