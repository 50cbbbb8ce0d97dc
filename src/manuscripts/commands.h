// The commands of the manuscript file layer, as the dispatcher calls them. Each reads its
// converted arguments from the call and answers the JSON the page receives.
#pragma once
#include "shell/command.h"

namespace manuscripts {

// Plain Markdown read and save.
shell::Command read_markdown_file, save_markdown_file;
// Explicit (identity-checked, compare-revision) read and save, and the unchecked overwrite.
shell::Command read_explicit_manuscript_file, save_explicit_manuscript_file_atomic,
    write_current_markdown_file_atomic;
// New files under the managed root, never overwriting.
shell::Command create_managed_candidate_markdown, create_managed_workspace_markdown_copy;
// The Markdown save dialog (asynchronous: runs on a worker thread).
shell::Command select_markdown_save_path;
// Desktop actions and path inspection.
shell::Command open_file, open_folder, reveal_in_folder, inspect_local_path, validate_managed_folder,
    validate_existing_folder, save_text_file;
// The managed root setting.
shell::Command read_managed_root_configuration, configure_managed_root_first_time;
// File references and manuscript bindings.
shell::Command db_read_manuscript_binding_identity, db_write_manuscript_binding, db_is_file_ref_referenced_by_binding;

}  // namespace manuscripts
