// Explicit manuscripts: a path together with the identity the caller expects there. The read
// answers the bytes with their revision; the save replaces them only while that revision holds.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace manuscripts {

// The reply of the explicit read and save; absent fields are written as JSON null.
struct ManuscriptFileSnapshot {
  bool success = false;
  std::optional<std::string> content;
  std::optional<std::string> file_name;
  std::optional<std::string> path_identity;
  std::optional<std::string> physical_identity;
  std::optional<std::string> revision;
  std::optional<std::uint64_t> byte_length;
  std::optional<std::string> line_ending;
  std::optional<bool> write_applied;
  std::optional<bool> recovery_required;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;

  static ManuscriptFileSnapshot error(std::string code, std::string message, std::optional<bool> write_applied = {},
                                      std::optional<bool> recovery_required = {});
  nlohmann::ordered_json to_json() const&;
  // Moves the content into the reply instead of copying it.
  nlohmann::ordered_json to_json() &&;
};

struct ExplicitTarget {
  std::string file_path;
  std::string expected_path_identity;
  std::string expected_file_name;
  std::optional<std::string> location_mode;  // nullopt: "external"
  std::optional<std::string> configured_root;
};

// Checks the target against the expected identity and reads it with its physical proof. Never
// fails as a value: failures are the snapshot's error form (write flags null).
ManuscriptFileSnapshot explicit_read_snapshot(const ExplicitTarget& target);

// Takes the per-path slot and the save lock, re-reads, compares `expected_revision`, writes
// atomically (never creating the file) and reads back. Identical content is not written.
ManuscriptFileSnapshot save_explicit_manuscript(const ExplicitTarget& target, const std::string& expected_revision,
                                                std::string content);

}  // namespace manuscripts
