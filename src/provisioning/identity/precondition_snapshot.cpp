/*
 * Turns a durable precondition snapshot into one canonical JSON text. Small encoders build the
 * nested objects, encode_durable_precondition_snapshot assembles them, checks the top-level member
 * names against a fixed list and then writes the bytes. Absent optional parts become explicit
 * nulls, so the set of top-level members does not vary with the state. Lists keep the order in
 * which the caller supplies them, which makes that order part of the encoded identity.
 */
#include "provisioning/identity/precondition_snapshot.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/json.h"

namespace provisioning::identity {
namespace {

using nlohmann::json;

const char* lifecycle(bool deleted) { return deleted ? "deleted" : "active"; }

// Used for both the predecessor and the current leaf, so a member added here changes both. The two
// optional fields are written as null when absent, never dropped.
json encode_durable_attempt_summary(const DurableAttemptSummary& a) {
  return {{"finalVerificationOutcome", a.final_verification_outcome},
          {"nextAction", core::json_or_null(a.next_action)},
          {"operationId", a.operation_id},
          {"operationStatus", a.operation_status},
          {"phase", a.phase},
          {"resultClassification", core::json_or_null(a.result_classification)},
          {"revision", a.revision},
          {"rootOperationId", a.root_operation_id}};
}

json encode_precondition_step_entries(const std::vector<DurableStepSummary>& steps) {
  // Starting from an explicit array makes an empty list encode as [] and not as null, which is
  // what a default json value would give.
  json out = json::array();
  for (const auto& s : steps)
    out.push_back({{"boundary", s.boundary},
                   {"effectDigest", s.effect_digest},
                   {"ordinal", s.ordinal},
                   {"progressRevision", s.progress_revision},
                   {"readbackDigest", s.readback_digest},
                   {"stepId", s.step_id},
                   {"stepKind", s.step_kind},
                   {"stepScope", s.step_scope}});
  return out;
}

// Entries are not sorted here, so the caller must supply them in a reproducible order or equal
// state will give different bytes. Deleted refs are encoded too, marked by their lifecycle word.
json encode_precondition_file_ref_entries(const std::vector<PreconditionFileRef>& refs) {
  json out = json::array();
  for (const auto& r : refs)
    out.push_back({{"fileRefId", r.id},
                   {"lifecycle", lifecycle(r.deleted)},
                   {"locationMode", r.location_mode},
                   {"manuscriptChannel", r.manuscript_channel},
                   {"pathIdentityKey", r.path_identity_key},
                   {"resourceKind", r.resource_kind},
                   {"schemaVersion", r.schema_version},
                   {"slot", r.file_role}});
  return out;
}

// The three file ref ids are independent of each other, and each is null when unset. An entry
// keeps the same members whichever of them are present.
json encode_precondition_binding_entries(const std::vector<PreconditionBinding>& bindings) {
  json out = json::array();
  for (const auto& b : bindings)
    out.push_back({{"bindingId", b.id},
                   {"currentFileRefId", core::json_or_null(b.current_file_ref_id)},
                   {"defaultFolderFileRefId", core::json_or_null(b.default_folder_file_ref_id)},
                   {"defaultManuscriptFileRefId", core::json_or_null(b.default_manuscript_file_ref_id)},
                   {"lifecycle", lifecycle(b.deleted)},
                   {"manuscriptChannel", b.manuscript_channel},
                   {"schemaVersion", b.schema_version}});
  return out;
}

// Unlike the resource identity object, this keeps the scope kind's own word, so different kinds
// stay distinguishable in the snapshot.
json scope_object(const ProvisioningScope& scope) {
  auto channel = channel_word(scope.manuscript_channel);
  return {{"manuscriptChannel", channel ? json(std::string(*channel)) : json(nullptr)},
          {"ownerId", scope.owner_id},
          {"ownerType", word(scope.owner_type)},
          {"scopeKind", word(scope.scope_kind)}};
}

// Must stay in ascending byte order, because the check below walks the object's members in that
// order and compares them by position. A new top-level member has to be added both here and in the
// object.
constexpr std::array<std::string_view, 11> top_level_members = {
    "binding", "currentLeaf", "domain", "durableOwner", "fileRefs", "intent",
    "managedRoot", "predecessor", "priorSteps", "scope", "version"};

}  // namespace

std::expected<std::string, ProvisioningFailureKind> encode_durable_precondition_snapshot(
    const DurablePreconditionSnapshot& s) {
  // Stays null when the snapshot has no owner, so a missing owner and a deleted one encode
  // differently: null against an object whose lifecycle is "deleted".
  json owner = nullptr;
  if (s.owner)
    owner = {{"identityParts", s.owner->identity_parts},
             {"lifecycle", lifecycle(s.owner->deleted)},
             {"ownerId", s.owner->owner_id},
             {"ownerType", word(s.owner->owner_type)}};
  json root = nullptr;
  if (s.managed_root)
    root = {{"configuredRootIdentity", s.managed_root->configured_root},
            {"lifecycle", lifecycle(s.managed_root->deleted)},
            {"rootId", s.managed_root->id},
            {"schemaVersion", s.managed_root->schema_version}};
  // Present bindings are wrapped in an object with "entries", while absent ones are null. File
  // refs and prior steps have no absent form and encode as an empty array when there are none.
  json object = {
      {"binding", s.bindings ? json{{"entries", encode_precondition_binding_entries(*s.bindings)}} : json(nullptr)},
      {"currentLeaf", s.current_leaf ? encode_durable_attempt_summary(*s.current_leaf) : json(nullptr)},
      {"domain", s.domain},
      {"durableOwner", std::move(owner)},
      {"fileRefs", encode_precondition_file_ref_entries(s.file_refs)},
      {"intent", word(s.intent)},
      {"managedRoot", std::move(root)},
      {"predecessor", s.predecessor ? encode_durable_attempt_summary(*s.predecessor) : json(nullptr)},
      {"priorSteps", encode_precondition_step_entries(s.prior_steps)},
      {"scope", scope_object(s.scope)},
      {"version", s.version}};
  std::size_t i = 0;
  // The size is compared first so that the index in the loop cannot run past the eleven names.
  if (object.size() != top_level_members.size()) return std::unexpected(ProvisioningFailureKind::durable_internal_failure);
  // A renamed member is caught by position. If "intent" were missing under that name and another
  // name took its place at the end, index 5 would hold "managedRoot" and the encoding would be
  // refused.
  for (const auto& [name, value] : object.items())
    if (name != top_level_members[i++]) return std::unexpected(ProvisioningFailureKind::durable_internal_failure);
  // A snapshot that cannot be written canonically gives the same failure kind as a wrong member
  // set, so callers cannot tell the two apart.
  auto bytes = core::restricted_canonical_json(object);
  if (!bytes) return std::unexpected(ProvisioningFailureKind::durable_internal_failure);
  return std::move(*bytes);
}

}  // namespace provisioning::identity
