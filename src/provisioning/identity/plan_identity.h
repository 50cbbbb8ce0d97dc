// Identities of an immutable step plan: the plan identity fingerprint (SHA-256 of the plan's
// restricted canonical JSON), the plan id, one step id per planned step, and the stable effect and
// readback digests of a step row. Pure; identical on every run, so a replay recomputes them.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provisioning/identity/contracts.h"
#include "provisioning/identity/scope.h"

namespace provisioning::identity {

inline constexpr std::string_view root_planner_version = "vx12-a3-mainline-v1";
inline constexpr std::string_view chained_planner_version = "vx12-r1-r-v1";
inline constexpr std::int64_t plan_version = 1;

// What both plan identity objects share.
struct PlanIdentityBase {
  std::string operation_id;
  ProvisioningScope scope;
  std::string descriptor_key;
  std::string canonical_resource_identity_hash;
  std::string canonical_placement_identity_hash;
  std::optional<std::string> parent_shared_identity_hash;
  PlanTemplateKind plan_template_kind = PlanTemplateKind::managed_primary;
  std::vector<ContractStep> steps;
};
// A retry or repair attempt chained after its predecessor.
struct ChainedPlanIdentity {
  PlanIdentityBase base;
  std::string authorization_id;
  Intent intent = Intent::retry;
  std::string predecessor_operation_id;
  std::int64_t predecessor_expected_revision = 0;
};

// The canonical JSON texts (intent create-default, steps with "version" 1 for a root plan).
// Failure only when a text is not valid UTF-8.
std::expected<std::string, std::string> root_plan_identity_text(const PlanIdentityBase& plan);
std::expected<std::string, std::string> chained_plan_identity_text(const ChainedPlanIdentity& plan);

struct StepSkeleton {
  std::string step_id;
  std::int64_t step_ordinal = 0;
  StepScope step_scope;
  StepKind step_kind;
};
struct PlanIdentities {
  std::string plan_identity_fingerprint;
  std::string plan_id;
  std::vector<StepSkeleton> steps;
};
std::string derive_plan_id(std::string_view operation_id, std::string_view fingerprint);
std::vector<StepSkeleton> derive_step_identities(const std::vector<ContractStep>& steps, std::string_view plan_id);
// Fingerprint of the canonical text, plan id and step skeletons in one go.
PlanIdentities derive_plan_identities(std::string_view operation_id, std::string_view plan_identity_text,
                                      const std::vector<ContractStep>& steps);

// "vorlix.durable-step-effect.v1" NUL boundary NUL effect NUL record id (empty when absent).
std::string step_effect_digest(std::string_view boundary, std::string_view effect_outcome,
                               const std::optional<std::string>& resource_record_id);
// "vorlix.durable-step-readback.v1" NUL readback NUL observed hash (empty when absent).
std::string step_readback_digest(std::string_view readback_outcome,
                                 const std::optional<std::string>& observed_identity_hash);

}  // namespace provisioning::identity
