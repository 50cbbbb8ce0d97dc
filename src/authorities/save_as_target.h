// Save-as targets: the candidate file the page proposes, its normalised identity, the
// observation of a proposed path on disk, and the observation generation of the process.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace authorities {

inline constexpr std::string_view save_as_candidate_invalid = "SAVE_AS_TARGET_CANDIDATE_INVALID";

// The seven texts exactly as received.
struct SaveAsTargetCandidate {
  std::string display_path;
  std::string normalized_path;
  std::string path_identity_key;
  std::string parent_path_identity_key;
  std::string parent_physical_identity_hash;
  std::string normalized_final_filename;
  std::string location_mode;
};
// Reads a candidate: an object with the seven string keys, or an array of seven strings in
// order. Error: the reader's message.
std::expected<SaveAsTargetCandidate, std::string> read_save_as_target_candidate(const nlohmann::json& value);
nlohmann::ordered_json save_as_target_candidate_json(const SaveAsTargetCandidate& candidate);

// What names the file: four trimmed texts, the file name lower-cased for Windows-form keys.
struct SaveAsTargetIdentity {
  std::string path_identity_key;
  std::string parent_path_identity_key;
  std::string parent_physical_identity_hash;
  std::string normalized_final_filename;
  bool operator==(const SaveAsTargetIdentity&) const = default;
};

// Trimmed, 1 to 4096 bytes, no NUL; nullopt otherwise.
std::optional<std::string> normalize_save_as_target_text(std::string_view text);
// The identity, or save_as_candidate_invalid when any rule fails.
std::expected<SaveAsTargetIdentity, std::string_view> normalize_save_as_target_candidate(
    const SaveAsTargetCandidate& candidate);
bool save_as_target_identity_equals(const SaveAsTargetIdentity& a, const SaveAsTargetIdentity& b);

// A random version-4 UUID made at the first call and kept until the process ends (never
// stored). Thread-safe; fails only while the kernel's random source fails.
std::expected<std::string, std::string> observation_process_generation();

struct SaveAsTargetObservation {
  std::string normalized_target_path;
  std::string proposed_target_path_identity;
  std::string canonical_parent_path_identity;
  std::string parent_physical_identity_hash;
  std::string normalized_final_filename;
  std::string observation_generation;
  std::string observation_proof;
  std::optional<std::string> target_physical_identity_hash;
};
nlohmann::ordered_json save_as_target_observation_json(const SaveAsTargetObservation& observation);

// Looks at a proposed target path (read-only). Errors: "SAVE_AS_PATH_INVALID",
// "SAVE_AS_PARENT_MISSING", "SAVE_AS_TARGET_CANDIDATE_INVALID".
std::expected<SaveAsTargetObservation, std::string_view> observe_save_as_target(std::string_view target_path);

}  // namespace authorities
