// What lies at a local path and whether it may be used there. Never fails on a bad path: the
// answer is a record with a status. Safe on any thread; no state.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace manuscripts {

struct LocalPathInspection {
  std::string status;  // available, missing, wrong_type, unavailable, managed_placement_invalid
  std::string path;
  std::string expected_resource_kind;
  std::optional<std::string> actual_resource_kind;  // "file" or "folder"
  std::optional<std::string> canonical_path;
  bool symlink_detected = false;
  std::optional<std::string> error_code;

  nlohmann::ordered_json to_json() const;
};

// `configured_root`: nullopt or blank means no root.
LocalPathInspection inspect_local_path_status(const std::string& path, const std::string& expected_kind,
                                              const std::optional<std::string>& configured_root);
// The canonical path when the inspection says "available".
std::optional<std::string> resolve_available_local_path(const std::string& path, const std::string& expected_kind,
                                                        const std::optional<std::string>& configured_root);

}  // namespace manuscripts
