// The identities the interface and the backend both compute for one provisioning operation:
// resource, placement and step evidence hashes, the mainline path key and operation ids. Pure;
// errors are bare codes. Every hash is SHA-256 as 64 lower-case hex characters.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "provisioning/identity/scope.h"

namespace provisioning::identity {

// The five-member resource identity object of a scope (nested inside step evidence).
nlohmann::json canonical_resource_identity_object(const ProvisioningScope& scope);
// Error: "PROVISIONING_MAINLINE_RESOURCE_IDENTITY_ENCODING_FAILED".
std::expected<std::string, std::string> compute_canonical_resource_identity_hash(const ProvisioningScope& scope);

// The one form in which the mainline compares and hashes paths. Trims White_Space; refuses an
// empty text, U+0000 and any text not beginning with exactly one "/"; collapses "/" runs, drops
// "." segments and the trailing "/". Case, "\" and ".." stay as written.
// Error: "PROVISIONING_MAINLINE_PATH_INVALID".
std::expected<std::string, std::string> normalize_mainline_path_key(std::string_view path);

struct MainlineExpectedManuscriptPath {
  std::string manuscript_channel;  // as sent; decoded here
  std::string path;
};
// The placement text (directory key, then the manuscript keys in channel order, joined by "|").
std::expected<std::string, std::string> mainline_placement_text(
    ScopeKind scope_kind, std::optional<ManuscriptChannel> channel, std::string_view expected_directory_path,
    const std::vector<MainlineExpectedManuscriptPath>& expected_manuscript_paths);
// The placement text's hash compared with `placement_hash`; a mismatch gives
// "PROVISIONING_MAINLINE_PLACEMENT_HASH_CONFLICT".
std::expected<void, std::string> check_mainline_placement(
    ScopeKind scope_kind, std::optional<ManuscriptChannel> channel, std::string_view expected_directory_path,
    const std::vector<MainlineExpectedManuscriptPath>& expected_manuscript_paths, std::string_view placement_hash);

// "prov-" + 64 hex: the root attempt of a scope, and an attempt chained after a predecessor.
std::string root_operation_id(const ProvisioningScope& scope, std::string_view canonical_resource_identity_hash);
std::string chained_operation_id(std::string_view predecessor_operation_id, std::int64_t predecessor_revision,
                                 Intent intent, std::string_view canonical_resource_identity_hash);

// Error: "PROVISIONING_MAINLINE_STEP_EVIDENCE_ENCODING_FAILED".
std::expected<std::string, std::string> compute_mainline_step_evidence_hash(
    const ProvisioningScope& scope, StepKind step_kind, StepScope step_scope, std::string_view observed_identity,
    const std::optional<std::string>& resource_record_id);

}  // namespace provisioning::identity
