/*
 * Builds fixed-form texts and JSON objects from a provisioning scope and hashes them with SHA-256,
 * so equal input gives equal identities. The resource identity object is hashed alone and is also
 * nested whole inside step evidence. Placement checks run through mainline_placement_text, which
 * brings paths into key form before comparing them, and check_mainline_placement then hashes its
 * result. The operation id functions take a resource hash that the caller has already computed. No
 * state is kept between calls.
 */
#include "provisioning/identity/mainline_identity.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "manuscripts/path_rules.h"

namespace provisioning::identity {
namespace {

constexpr std::string_view path_invalid = "PROVISIONING_MAINLINE_PATH_INVALID";
constexpr std::string_view path_identity_conflict = "PROVISIONING_MAINLINE_PATH_IDENTITY_CONFLICT";

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

// An undecodable word still gets a rank so the sort can run over unchecked input; its decode error
// is reported by the loop in mainline_placement_text.
int manuscript_channel_rank(std::string_view channel) {
  auto decoded = decode_manuscript_channel(channel);
  return decoded ? static_cast<int>(*decoded) : 3;
}

}  // namespace

// An absent channel becomes null, and each scope kind other than literature_aggregate is written
// as "primary". The exact kind therefore does not show in this object, while root_operation_id
// does hash it.
nlohmann::json canonical_resource_identity_object(const ProvisioningScope& scope) {
  return {{"domain", "vorlix.manuscript-provisioning-resource-v1"},
          {"manuscriptChannel", core::json_or_null(channel_word(scope.manuscript_channel))},
          {"ownerId", scope.owner_id},
          {"ownerType", word(scope.owner_type)},
          {"scope", scope.scope_kind == ScopeKind::literature_aggregate ? "literature-aggregate" : "primary"}};
}

std::expected<std::string, std::string> compute_canonical_resource_identity_hash(const ProvisioningScope& scope) {
  auto text = core::restricted_canonical_json(canonical_resource_identity_object(scope));
  if (!text) return fail("PROVISIONING_MAINLINE_RESOURCE_IDENTITY_ENCODING_FAILED");
  return core::sha256_hex_lower(*text);
}

// Trimming comes first, so a text of white space alone is refused as empty. For example "
// /a//b/./c/ " gives "/a/b/c".
std::expected<std::string, std::string> normalize_mainline_path_key(std::string_view path) {
  std::string trimmed = core::trim_white_space(path);
  if (trimmed.empty() || trimmed.find('\0') != std::string::npos || !manuscripts::is_posix_rooted_path(trimmed))
    return fail(path_invalid);
  return manuscripts::normalize_path_identity_key(trimmed);
}

std::expected<std::string, std::string> mainline_placement_text(
    ScopeKind scope_kind, std::optional<ManuscriptChannel> channel, std::string_view expected_directory_path,
    const std::vector<MainlineExpectedManuscriptPath>& expected_manuscript_paths) {
  auto directory_key = normalize_mainline_path_key(expected_directory_path);
  if (!directory_key) return directory_key;
  // Pointers avoid copying the entries; they stay valid because the caller's vector is not changed
  // here.
  std::vector<const MainlineExpectedManuscriptPath*> sorted;
  for (const auto& entry : expected_manuscript_paths) sorted.push_back(&entry);
  // Sorting by channel makes the placement text independent of the order in which the caller sent
  // the paths.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return manuscript_channel_rank(a->manuscript_channel) < manuscript_channel_rank(b->manuscript_channel);
  });
  std::set<ManuscriptChannel> seen;
  std::string placement = *directory_key;
  for (const auto* entry : sorted) {
    auto decoded = decode_manuscript_channel(entry->manuscript_channel);
    if (!decoded) return std::unexpected(decoded.error());
    // A channel may appear once; a second entry for it is a conflict even when its path is the
    // same.
    if (!seen.insert(*decoded).second) return fail(path_identity_conflict);
    auto key = normalize_mainline_path_key(entry->path);
    if (!key) return key;
    auto parent = manuscripts::parent_path(*key);
    if (!parent) return fail(path_invalid);
    // The parent goes through the same key form as the directory, so the comparison below is
    // between like texts. With directory "/m/p", the file "/m/p/a.md" passes and "/m/p/sub/a.md"
    // is refused, because files must lie directly in the directory.
    auto parent_key = normalize_mainline_path_key(*parent);
    if (!parent_key) return parent_key;
    if (*parent_key != *directory_key) return fail(path_identity_conflict);
    placement += '|';
    placement += *key;
  }
  // The channels seen must equal this set exactly, so a missing entry fails just as an extra one
  // does, and an empty path list is refused. A literature aggregate needs both of its channels;
  // other scopes need their own channel, or primary when none is given.
  std::set<ManuscriptChannel> expected;
  if (scope_kind == ScopeKind::literature_aggregate)
    expected = {ManuscriptChannel::literature_outline, ManuscriptChannel::dedicated_notes};
  else
    expected = {channel.value_or(ManuscriptChannel::primary)};
  if (seen != expected) return fail("PROVISIONING_MAINLINE_PATH_CHANNEL_CONFLICT");
  return placement;
}

// Path and channel errors are returned before any hash is compared. The comparison is byte for
// byte against lower-case hex, so an upper-case placement_hash is a conflict.
std::expected<void, std::string> check_mainline_placement(
    ScopeKind scope_kind, std::optional<ManuscriptChannel> channel, std::string_view expected_directory_path,
    const std::vector<MainlineExpectedManuscriptPath>& expected_manuscript_paths, std::string_view placement_hash) {
  auto text = mainline_placement_text(scope_kind, channel, expected_directory_path, expected_manuscript_paths);
  if (!text) return std::unexpected(text.error());
  if (core::sha256_hex_lower(*text) != placement_hash) return fail("PROVISIONING_MAINLINE_PLACEMENT_HASH_CONFLICT");
  return {};
}

// Each field stands on its own line and the first line differs from that of chained_operation_id,
// which keeps the hashed texts of the two kinds apart. Changing a word, the order or a separator
// changes the ids.
std::string root_operation_id(const ProvisioningScope& scope, std::string_view resource_hash) {
  std::string text = "vorlix.provisioning-mainline-root\n";
  text += word(scope.owner_type);
  text += '\n';
  text += scope.owner_id;
  text += '\n';
  text += word(scope.scope_kind);
  text += '\n';
  // An absent channel leaves an empty line, so the fields after it keep their position.
  text += channel_word(scope.manuscript_channel).value_or("");
  text += '\n';
  text += resource_hash;
  return "prov-" + core::sha256_hex_lower(text);
}

// The predecessor's revision is hashed as decimal text, so chaining after the same predecessor at
// revision 4 and at revision 5 gives different ids.
std::string chained_operation_id(std::string_view predecessor_operation_id, std::int64_t predecessor_revision,
                                 Intent intent, std::string_view resource_hash) {
  std::string text = "vorlix.provisioning-mainline-attempt\n";
  text += predecessor_operation_id;
  text += '\n';
  text += std::to_string(predecessor_revision);
  text += '\n';
  text += word(intent);
  text += '\n';
  text += resource_hash;
  return "prov-" + core::sha256_hex_lower(text);
}

std::expected<std::string, std::string> compute_mainline_step_evidence_hash(
    const ProvisioningScope& scope, StepKind step_kind, StepScope step_scope, std::string_view observed_identity,
    const std::optional<std::string>& resource_record_id) {
  // The full resource object is nested here, not its hash. A missing record id is written as null,
  // which stays distinct from an empty string.
  nlohmann::json evidence = {
      {"domain", "vorlix.manuscript-provisioning-effect-v1"},
      {"observedIdentity", std::string(observed_identity)},
      {"resource", canonical_resource_identity_object(scope)},
      {"resourceRecordId", resource_record_id ? nlohmann::json(*resource_record_id) : nlohmann::json(nullptr)},
      {"stepKind", word(step_kind)},
      {"stepScope", word(step_scope)}};
  auto text = core::restricted_canonical_json(evidence);
  if (!text) return fail("PROVISIONING_MAINLINE_STEP_EVIDENCE_ENCODING_FAILED");
  return core::sha256_hex_lower(*text);
}

}  // namespace provisioning::identity
