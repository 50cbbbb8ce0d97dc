// The durable precondition snapshot of a provisioning attempt and its canonical bytes. The bytes'
// SHA-256 is stored with the plan and recomputed later to prove the state did not change, so the
// encoding must be reproducible byte for byte.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "provisioning/identity/scope.h"

namespace provisioning::identity {

inline constexpr std::string_view precondition_domain = "vorlix.provisioning-durable-precondition";

struct PreconditionOwner {
  std::string owner_id;
  std::vector<std::string> identity_parts;
  bool deleted = false;
  OwnerType owner_type = OwnerType::experiment;
};
struct PreconditionManagedRoot {
  std::string id, configured_root;
  std::int64_t schema_version = 0;
  bool deleted = false;
};
struct PreconditionFileRef {
  std::string file_role, id, manuscript_channel, resource_kind, location_mode, path_identity_key;
  std::int64_t schema_version = 0;
  bool deleted = false;
};
struct PreconditionBinding {
  std::string id, manuscript_channel;
  std::optional<std::string> default_folder_file_ref_id, default_manuscript_file_ref_id, current_file_ref_id;
  std::int64_t schema_version = 0;
  bool deleted = false;
};
struct DurableAttemptSummary {
  std::string operation_id, root_operation_id, phase, operation_status, final_verification_outcome;
  std::optional<std::string> result_classification, next_action;
  std::int64_t revision = 0;
};
struct DurableStepSummary {
  std::string step_id, step_kind, step_scope, boundary, effect_digest, readback_digest;
  std::int64_t ordinal = 0, progress_revision = 0;
};

struct DurablePreconditionSnapshot {
  ProvisioningScope scope;
  std::vector<PreconditionFileRef> file_refs;
  std::vector<DurableStepSummary> prior_steps;
  std::optional<PreconditionOwner> owner;
  std::optional<std::vector<PreconditionBinding>> bindings;  // never an empty list
  std::optional<PreconditionManagedRoot> managed_root;
  std::optional<DurableAttemptSummary> predecessor, current_leaf;
  std::string domain = std::string(precondition_domain);
  std::int64_t version = 1;
  Intent intent = Intent::create_default;
};

// The snapshot's restricted canonical JSON; failure: durable_internal_failure.
std::expected<std::string, ProvisioningFailureKind> encode_durable_precondition_snapshot(
    const DurablePreconditionSnapshot& snapshot);

}  // namespace provisioning::identity
