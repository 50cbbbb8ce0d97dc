/*
 * Derives a plan's identities as a chain: the canonical JSON text gives the fingerprint, the
 * fingerprint with the operation id gives the plan id, and the plan id gives one id per step. Root
 * and chained plans share base_object and then add their own members. The effect and readback
 * digests stand apart from that chain and hash NUL-separated fields. A change to any hashed member
 * name, constant or separator changes the resulting ids.
 */
#include "provisioning/identity/plan_identity.h"

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/json.h"
#include "core/sha256.h"

namespace provisioning::identity {
namespace {

// Holds the members common to both plan forms. The caller must still add "intent", and a chained
// plan adds its predecessor and authorization members too.
nlohmann::json base_object(const PlanIdentityBase& p, std::string_view planner_version, bool step_versions) {
  nlohmann::json steps = nlohmann::json::array();
  // The ordinal is the zero-based position in the list, so reordering the same steps yields a
  // different plan text.
  for (std::size_t i = 0; i < p.steps.size(); ++i) {
    nlohmann::json step = {{"kind", word(p.steps[i].kind)},
                           {"ordinal", static_cast<std::int64_t>(i)},
                           {"scope", word(p.steps[i].scope)}};
    // Root plans carry this member in each step and chained plans leave it out, so a root step has
    // four members and a chained step three.
    if (step_versions) step["version"] = 1;
    steps.push_back(std::move(step));
  }
  auto channel = channel_word(p.scope.manuscript_channel);
  return {{"canonicalPlacementIdentityHash", p.canonical_placement_identity_hash},
          {"canonicalResourceIdentityHash", p.canonical_resource_identity_hash},
          {"descriptorKey", p.descriptor_key},
          {"domain", "vorlix.provisioning-plan-identity"},
          {"manuscriptChannel", channel ? nlohmann::json(std::string(*channel)) : nlohmann::json(nullptr)},
          {"operationId", p.operation_id},
          {"ownerId", p.scope.owner_id},
          {"ownerType", word(p.scope.owner_type)},
          {"parentSharedIdentityHash", core::json_or_null(p.parent_shared_identity_hash)},
          {"planTemplateKind", word(p.plan_template_kind)},
          {"planVersion", plan_version},
          {"plannerVersion", planner_version},
          {"scopeKind", word(p.scope.scope_kind)},
          {"steps", std::move(steps)}};
}

std::expected<std::string, std::string> canonical_text(const nlohmann::json& object) {
  auto text = core::restricted_canonical_json(object);
  if (!text) return std::unexpected(std::string("plan identity text cannot be written"));
  return std::move(*text);
}

// The separator goes between parts and not after the last. An empty part keeps its place: "a", "",
// "b" becomes a NUL NUL b. The flag is used instead of testing whether the output is empty, so an
// empty first part would still be followed by its separator.
std::string nul_joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (auto part : parts) {
    if (!first) out += '\0';
    first = false;
    out += part;
  }
  return out;
}

}  // namespace

// The intent is fixed here because PlanIdentityBase carries none.
std::expected<std::string, std::string> root_plan_identity_text(const PlanIdentityBase& plan) {
  nlohmann::json object = base_object(plan, root_planner_version, true);
  object["intent"] = word(Intent::create_default);
  return canonical_text(object);
}

// The order of these assignments has no effect on the text, since nlohmann::json keeps object
// members sorted by name.
std::expected<std::string, std::string> chained_plan_identity_text(const ChainedPlanIdentity& plan) {
  nlohmann::json object = base_object(plan.base, chained_planner_version, false);
  object["authorizationId"] = plan.authorization_id;
  object["intent"] = word(plan.intent);
  object["predecessorExpectedRevision"] = plan.predecessor_expected_revision;
  object["predecessorOperationId"] = plan.predecessor_operation_id;
  return canonical_text(object);
}

std::string derive_plan_id(std::string_view operation_id, std::string_view fingerprint) {
  std::string text = "vorlix.provisioning-plan-id\n";
  text += operation_id;
  text += '\n';
  text += fingerprint;
  return core::sha256_hex_lower(text);
}

// Position, kind and scope are all hashed with the plan id, so two steps of the same kind and
// scope in one plan still get different ids. The second step has index 1 both in the hashed text
// and as its ordinal.
std::vector<StepSkeleton> derive_step_identities(const std::vector<ContractStep>& steps, std::string_view plan_id) {
  std::vector<StepSkeleton> out;
  out.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string text = "vorlix.provisioning-step-id\n";
    text += plan_id;
    text += '\n';
    text += std::to_string(i);
    text += '\n';
    text += word(steps[i].kind);
    text += '\n';
    text += word(steps[i].scope);
    out.push_back({core::sha256_hex_lower(text), static_cast<std::int64_t>(i), steps[i].scope, steps[i].kind});
  }
  return out;
}

// The three calls must run in this order, as each takes the result of the one before. Pass the
// same steps from which the plan text was built; the two are not compared here.
PlanIdentities derive_plan_identities(std::string_view operation_id, std::string_view plan_identity_text,
                                      const std::vector<ContractStep>& steps) {
  PlanIdentities ids;
  ids.plan_identity_fingerprint = core::sha256_hex_lower(plan_identity_text);
  ids.plan_id = derive_plan_id(operation_id, ids.plan_identity_fingerprint);
  ids.steps = derive_step_identities(steps, ids.plan_id);
  return ids;
}

// An absent record id is hashed as an empty last field, so absent and empty give the same digest.
// The separator before it is written in both cases.
std::string step_effect_digest(std::string_view boundary, std::string_view effect_outcome,
                               const std::optional<std::string>& resource_record_id) {
  return core::sha256_hex_lower(
      nul_joined({"vorlix.durable-step-effect.v1", boundary, effect_outcome, resource_record_id.value_or("")}));
}

// Its leading tag differs from that of step_effect_digest, so the two digests hash different texts
// even when the remaining fields match.
std::string step_readback_digest(std::string_view readback_outcome,
                                 const std::optional<std::string>& observed_identity_hash) {
  return core::sha256_hex_lower(
      nul_joined({"vorlix.durable-step-readback.v1", readback_outcome, observed_identity_hash.value_or("")}));
}

}  // namespace provisioning::identity
