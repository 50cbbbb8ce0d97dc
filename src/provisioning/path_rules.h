// The checks that decide whether interface paths may be provisioned under the managed root: the
// dated C-1 workspace layout of experiments and runs and the direct Markdown child rule. They only
// read metadata; every failure is one bare PROVISIONING_* code.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provisioning {

// Exactly 12 characters, each 0-9 or a-f.
bool is_twelve_lower_hex(std::string_view text);
// Named segments of a relative path, case kept, "." skipped; "..", an empty text's absence of
// segments aside, or an absolute text gives PROVISIONING_PATH_INVALID.
std::expected<std::vector<std::string>, std::string> normal_path_segments(std::string_view relative);
// Missing or a directory: fine. A link or non-directory: PROVISIONING_DIRECTORY_CONFLICT. Any
// other inspection failure: PROVISIONING_PATH_INVALID.
std::expected<void, std::string> check_workspace_entry(std::string_view path);
bool check_project_folder_name(std::string_view segment);
bool check_dated_workspace_name(std::string_view name, std::string_view month, std::string_view day,
                                std::string_view kind);
std::expected<void, std::string> check_experiment_layout(std::string_view relative_from_project);
std::expected<void, std::string> check_experiment_run_layout(std::string_view relative_from_experiment);
// UTF-16 code units of the lossy text (invalid bytes count as U+FFFD).
std::size_t path_utf16_length(std::string_view path);
std::expected<void, std::string> check_c1_workspace_layout(std::string_view owner_type, std::string_view configured_root,
                                                           std::string_view project_workspace,
                                                           const std::optional<std::string>& parent_experiment,
                                                           std::string_view target_workspace,
                                                           std::string_view file_name);
// The body is exactly one valid-text component below the directory, ending in .md or .markdown.
std::expected<void, std::string> check_manuscript_direct_child(std::string_view directory, std::string_view body);
// A component over 255 bytes, which no Linux file system can name.
bool has_overlong_component(std::string_view path);
// A ".." component anywhere in the text.
bool has_parent_component(std::string_view path);
// The file name and lexical parent of a path compared component by component, case kept.
bool same_components(std::string_view a, std::string_view b);

}  // namespace provisioning
