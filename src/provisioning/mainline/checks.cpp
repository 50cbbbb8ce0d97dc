/*
 * Checks the lease and the identities of a request without touching the database, and derives the
 * typed scope the rest of the mainline works with. The begin check decodes the input's words into
 * a scope, then recomputes the resource identity from it and has the placement checked against the
 * expected paths. The lease check compares the keys and modes of the lease requests with that
 * scope. Failures travel as code strings, and the first one found ends the check.
 */
#include "provisioning/mainline/checks.h"

#include <set>

#include "core/text.h"
#include "provisioning/identity/contracts.h"

namespace provisioning::mainline {
namespace {

using authorities::AuthorityKeyKind;
using authorities::AuthorityLeaseMode;

constexpr std::string_view scope_conflict = "PROVISIONING_MAINLINE_AUTHORITY_SCOPE_CONFLICT";
constexpr std::string_view identity_invalid = "PROVISIONING_MAINLINE_IDENTITY_INVALID";

std::unexpected<std::string> checks_fail(std::string_view code) { return std::unexpected(std::string(code)); }

// The channel fields a lease must cover for writing. An aggregate scope needs all three channels
// and the aggregate's own entry. A literature channel scope for dedicated_notes needs primary as
// well, giving {primary, dedicated_notes}, while a review on primary needs {primary} alone. An
// absent channel counts as primary.
std::set<std::string> expected_channel_set(const pid::ProvisioningScope& scope) {
  if (scope.scope_kind == pid::ScopeKind::literature_aggregate)
    return {"primary", "literature_outline", "dedicated_notes", "literature-aggregate"};
  std::string c(pid::channel_word(scope.manuscript_channel).value_or("primary"));
  if (scope.owner_type == pid::OwnerType::literature && c != "primary") return {"primary", c};
  return {c};
}

bool same_owner(const authorities::AuthorityKey& key, const pid::ProvisioningScope& scope) {
  // The size is tested first because the fields are indexed; the order is owner type, then owner
  // id.
  return key.fields.size() >= 2 && key.fields[0] == pid::word(scope.owner_type) && key.fields[1] == scope.owner_id;
}

// No character below U+0020 and none in U+007F..U+009F.
bool has_control_character(std::string_view utf8) {
  auto decoded = core::decode_utf8(utf8);
  // Text that is not valid UTF-8 is treated like text with a control character, so the caller
  // refuses both.
  if (!decoded) return true;
  for (char32_t c : *decoded)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> validate_mainline_authority(authorities::OwnerAuthorityLeaseRegistry& registry,
                                                             std::string_view window,
                                                             const MainlineAuthorityInput& authority) {
  auto valid = authorities::validate_authority_lease(registry, window, authority.token, authority.requests);
  if (!valid) return checks_fail(authorities::authority_lease_error_code(valid.error()));
  return {};
}

// Passes only if the requests, taken together, cover the scope exactly. A wrong mode, another
// owner or a channel outside the expected set fails at once; gaps show up at the end.
std::expected<void, std::string> check_mainline_authority_scope(
    const std::vector<authorities::AuthorityLeaseRequest>& requests, const pid::ProvisioningScope& scope) {
  const auto expected = expected_channel_set(scope);
  std::set<std::string> seen_channels;
  bool root_seen = false, owner_seen = false;
  for (const auto& r : requests) {
    switch (r.key.kind) {
      case AuthorityKeyKind::managed_root:
        if (r.mode != AuthorityLeaseMode::read) return checks_fail(scope_conflict);
        root_seen = true;
        break;
      case AuthorityKeyKind::project:
        if (r.mode != AuthorityLeaseMode::read) return checks_fail(scope_conflict);
        // A project key is optional: it must be a read if present, but no flag records it.
        break;
      case AuthorityKeyKind::owner:
        if (r.mode != AuthorityLeaseMode::read || !same_owner(r.key, scope)) return checks_fail(scope_conflict);
        owner_seen = true;
        break;
      case AuthorityKeyKind::channel_scope:
        if (r.mode != AuthorityLeaseMode::write || !same_owner(r.key, scope) || r.key.fields.size() < 3 ||
            !expected.contains(r.key.fields[2]))
          return checks_fail(scope_conflict);
        // A set, so the same channel requested twice counts once.
        seen_channels.insert(r.key.fields[2]);
        break;
    }
  }
  // Extra channels were refused in the loop, so a difference between the sets here means that an
  // expected channel is missing.
  if (!root_seen || !owner_seen || seen_channels != expected) return checks_fail(scope_conflict);
  return {};
}

std::string mainline_descriptor_key(const pid::ProvisioningScope& scope) {
  // The aggregate is tested before the owner type; otherwise an aggregate scope with a literature
  // owner would get the channel descriptor.
  if (scope.scope_kind == pid::ScopeKind::literature_aggregate) return "literature-aggregate-v1";
  if (scope.owner_type == pid::OwnerType::literature) return "literature-channel-v1";
  return "managed-primary-v1";
}

std::vector<pid::MainlineExpectedManuscriptPath> identity_paths(
    const std::vector<MainlineExpectedManuscriptPath>& paths) {
  std::vector<pid::MainlineExpectedManuscriptPath> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back({p.manuscript_channel, p.path});
  return out;
}

std::expected<pid::ProvisioningScope, std::string> check_mainline_begin_identity(const MainlineBeginInput& input) {
  pid::ProvisioningScope scope;
  scope.owner_id = core::trim_white_space(input.owner_id);
  // The length is counted in bytes after trimming: 65 two-byte characters make 130 bytes and are
  // refused.
  if (scope.owner_id.empty() || scope.owner_id.size() > 128 || has_control_character(scope.owner_id))
    return checks_fail(identity_invalid);
  auto owner_type = pid::decode_owner_type(input.owner_type);
  if (!owner_type) return std::unexpected(owner_type.error());
  scope.owner_type = *owner_type;
  auto scope_kind = pid::decode_scope_kind(input.scope_kind);
  if (!scope_kind) return std::unexpected(scope_kind.error());
  scope.scope_kind = *scope_kind;
  if (input.manuscript_channel) {
    auto channel = pid::decode_manuscript_channel(*input.manuscript_channel);
    if (!channel) return std::unexpected(channel.error());
    scope.manuscript_channel = *channel;
  }
  // Each word may be valid alone while the combination is not, so the rule is applied once all
  // parts are decoded.
  if (pid::check_provisioning_owner_scope(scope) != pid::OwnerScopeCheck::valid)
    return checks_fail("PROVISIONING_MAINLINE_SCOPE_CONFLICT");
  // The form of the hashes is checked before they are compared, so a malformed hash gives the
  // identity code and a well-formed but different one a conflict code.
  if (!pid::is_identity_hash(input.canonical_resource_identity_hash) ||
      !pid::is_identity_hash(input.canonical_placement_identity_hash) ||
      (input.parent_shared_identity_hash && !pid::is_identity_hash(*input.parent_shared_identity_hash)))
    return checks_fail(identity_invalid);
  // The resource hash is computed again from the trimmed, decoded scope, so the caller's value is
  // accepted only if it describes the same scope.
  auto resource = pid::compute_canonical_resource_identity_hash(scope);
  if (!resource) return std::unexpected(resource.error());
  if (*resource != input.canonical_resource_identity_hash)
    return checks_fail("PROVISIONING_MAINLINE_RESOURCE_IDENTITY_CONFLICT");
  if (auto placed = pid::check_mainline_placement(scope.scope_kind, scope.manuscript_channel,
                                                  input.expected_directory_path,
                                                  identity_paths(input.expected_manuscript_paths),
                                                  input.canonical_placement_identity_hash);
      !placed)
    return std::unexpected(placed.error());
  return scope;
}

pid::ProvisioningScope plan_scope(const db::provisioning::ProvisioningStepPlan& plan) {
  pid::ProvisioningScope scope;
  scope.owner_id = plan.owner_id;
  // The fallback values only give this function a result without an error path; they do not report
  // a bad word. A channel word that does not decode leaves the channel empty.
  scope.owner_type = pid::decode_owner_type(plan.owner_type).value_or(pid::OwnerType::experiment);
  scope.scope_kind = pid::decode_scope_kind(plan.scope_kind).value_or(pid::ScopeKind::channel);
  if (plan.manuscript_channel)
    if (auto channel = pid::decode_manuscript_channel(*plan.manuscript_channel)) scope.manuscript_channel = *channel;
  return scope;
}

}  // namespace provisioning::mainline
