// Creating a new root provisioning attempt: attempt, active claim, immutable plan, intended step
// skeletons and (for a literature aggregate) the two child projections, in one transaction.
// Either the whole attempt exists afterwards or nothing was written.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "db/provisioning/records.h"
#include "provisioning/identity/plan_identity.h"

namespace db::provisioning {

namespace pid = ::provisioning::identity;

// What the provisioning runtime hands to the initializers.
struct RuntimeContext {
  std::string process_instance_id;  // becomes the claim owner token
  std::shared_ptr<const core::WallClock> wall_clock;
};

struct ProvisioningStepSkeleton {
  std::string step_id;
  std::int64_t step_ordinal = 0;
  std::int64_t step_version = 1;
  pid::StepScope step_scope;
  pid::StepKind step_kind;
};

struct ProvisioningInitialAttemptInput {
  std::string operation_id, claim_id, owner_id, trigger_kind, created_at;
  std::string plan_id, plan_identity_fingerprint, precondition_snapshot_hash;
  std::string canonical_resource_identity_hash, canonical_placement_identity_hash;
  std::optional<std::string> parent_shared_identity_hash;
  std::string planner_version;
  std::int64_t plan_version = 1;
  std::int64_t step_count = 0;
  std::vector<ProvisioningStepSkeleton> steps;
  std::optional<std::string> aggregate_operation_id;
  pid::PlanTemplateKind plan_template_kind;
  pid::ScopeKind scope_kind;
  std::optional<pid::ManuscriptChannel> manuscript_channel;
  pid::Intent intent;
  pid::OwnerType owner_type;
};

struct AtomicDurableAttempt {
  ProvisioningOperationAttempt attempt;
  ProvisioningActiveClaim claim;
  ProvisioningStepPlan plan;
  std::vector<ProvisioningStepProgress> steps;
};

// Inside the caller's BEGIN IMMEDIATE transaction; never commits or rolls back.
std::expected<AtomicDurableAttempt, ProvisioningOperationError> insert_provisioning_initial_attempt(
    Connection& conn, const RuntimeContext& context, const ProvisioningInitialAttemptInput& input);
std::expected<AtomicDurableAttempt, ProvisioningOperationError> read_atomic_durable_attempt(
    Connection& conn, std::string_view operation_id);

struct MainlineRootInitializationRequest {
  std::string operation_id;
  pid::ProvisioningScope scope;
  std::string descriptor_key;
  std::string canonical_resource_identity_hash, canonical_placement_identity_hash;
  std::optional<std::string> parent_shared_identity_hash;
  std::string created_at;
};

// Opens and ends its own transaction on a connection in autocommit mode. Errors are bare codes:
// "PROVISIONING_MAINLINE_SCOPE_CONFLICT", "…_IDENTITY_INVALID", "…_DESCRIPTOR_CONFLICT",
// "…_PLAN_ENCODING_FAILED", "…_REPOSITORY_BUSY", "…_COMMIT_FAILED", a precondition failure kind's
// text, or the insertion's error code.
std::expected<AtomicDurableAttempt, std::string> initialize_provisioning_mainline_attempt(
    Connection& conn, const RuntimeContext& context, const MainlineRootInitializationRequest& request);

// Test seam: called after each write statement of an initialization with the statement's label;
// a returned false makes that statement count as failed. Null in production.
using InitializationFaultHook = bool (*)(std::string_view label);
void set_initialization_fault_hook(InitializationFaultHook hook);

// Executes ROLLBACK only while the connection is inside a transaction, ignoring its failure.
void rollback_if_in_transaction(Connection& conn);
// The end of a failed write: the rollback above, then `error`.
std::unexpected<ProvisioningOperationError> abandon(Connection& conn, ProvisioningOperationError error);

}  // namespace db::provisioning
