// What exists for an owner scope before and after provisioning: the expected folder and
// manuscripts on disk (never following links), the owner's file references and bindings, and the
// steps of the attempt chain that made or reused an entry. Read only.
#pragma once
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "provisioning/identity/scope.h"
#include "provisioning/mainline_input.h"

namespace provisioning::mainline {

namespace pid = ::provisioning::identity;

struct MainlineFileRefRow {
  std::string id, owner_type, owner_id, manuscript_channel, resource_kind, file_role, location_mode, path,
      path_identity_key;
  std::optional<std::string> deleted_at;
};

// Error: "PROVISIONING_MAINLINE_FILE_REF_READ_FAILED".
std::expected<std::vector<MainlineFileRefRow>, std::string> list_mainline_owner_file_refs(db::Connection& conn,
                                                                                         std::string_view owner_type,
                                                                                         std::string_view owner_id);
std::expected<std::optional<MainlineFileRefRow>, std::string> read_mainline_file_ref_by_id(db::Connection& conn,
                                                                                          std::string_view id);
// Both stored texts normalise to `key`.
bool file_ref_matches_path_key(const MainlineFileRefRow& row, std::string_view key);

enum class EntryKind { file, folder };
// A regular file is a file and a directory a folder; a link, a FIFO, a socket or a device is neither.
bool is_entry_of_kind(mode_t mode, EntryKind kind);
// Present (true) or absent (false); a link or the wrong kind is
// "PROVISIONING_MAINLINE_PHYSICAL_IDENTITY_CONFLICT", another failure "…_PHYSICAL_READBACK_FAILED".
std::expected<bool, std::string> probe_mainline_physical_entry(const std::string& key, EntryKind kind);

// Whether the attempt chain from `operation_id` (at most 32 attempts) made or reused the entry at
// `path`. Besides converged evidence, a step whose effect was never observed (intended or started)
// counts when the entry is exactly what the plan makes: an empty manuscript, or a folder holding
// nothing but such manuscripts of the expected paths. Anything else on disk is never claimed.
std::expected<bool, std::string> chain_explains_physical_entry(
    db::Connection& conn, const std::optional<std::string>& operation_id, const pid::ProvisioningScope& scope,
    pid::StepKind step_kind, pid::StepScope step_scope, std::string_view path,
    const std::vector<MainlineExpectedManuscriptPath>& expected_manuscript_paths);

// Whatever is present must be accounted for by one reference with a consistent binding, or by the
// attempt chain; what is absent is fine.
std::expected<void, std::string> inspect_mainline_custody(
    db::Connection& conn, const std::optional<std::string>& operation_id, const pid::ProvisioningScope& scope,
    std::string_view expected_directory_path,
    const std::vector<MainlineExpectedManuscriptPath>& expected_manuscript_paths);

// Everything present, registered exactly once, and bound.
std::expected<void, std::string> verify_mainline_ready_custody(
    db::Connection& conn, const pid::ProvisioningScope& scope, std::string_view expected_directory_path,
    const std::vector<MainlineExpectedManuscriptPath>& expected_manuscript_paths);

}  // namespace provisioning::mainline
