// Giving an owner record its managed folder and Markdown manuscript under the managed root:
// create or reuse the folder, create the manuscript without ever overwriting, write, sync and
// read it back. Every failure is a result value; nothing created is ever removed.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace provisioning {

struct ProvisionResult {
  std::string status;  // "success", "skipped", "partial" or "error"
  std::string directory_path;
  std::string body_path;
  bool created_directory = false;
  bool created_body = false;
  bool reused_directory = false;
  bool reused_body = false;
  bool retryable = false;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;

  nlohmann::ordered_json to_json() const;
};

// Whether a caller-supplied root is the stored managed root. Consulted after the textual checks
// and before anything on disk is touched; false answers PROVISIONING_ROOT_INVALID.
using RootGate = std::function<bool(std::string_view configured_root)>;

struct ManagedEntryRequest {
  std::string owner_type, manuscript_channel, configured_root, target_directory, body_path, initial_content;
  bool allow_create_body = false;
};

struct WorkspaceRequest {
  std::string configured_root, project_workspace;
  std::optional<std::string> parent_experiment_workspace;  // set for runs only
  std::string target_workspace, default_file_path, initial_content;
};

// The shared physical core.
ProvisionResult provision_managed_directory_and_body(std::string_view configured_root, std::string_view target_directory,
                                                     std::string_view body_path, std::string_view initial_content,
                                                     bool allow_create_body, bool allow_initial_content,
                                                     const RootGate& root_gate);

ProvisionResult provision_managed_entry(const ManagedEntryRequest& request, const RootGate& root_gate);
ProvisionResult provision_experiment_manuscript(const WorkspaceRequest& request, const RootGate& root_gate);
ProvisionResult provision_experiment_run_manuscript(const WorkspaceRequest& request, const RootGate& root_gate);

}  // namespace provisioning
