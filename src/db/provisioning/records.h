// One record per row of the provisioning tables, the strict row readers that make them, and the
// error value every provisioning operation returns. Readers never repair a row: a refused value
// fails the whole read with its column index and reason tag.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace db::provisioning {

// Attempt, claim and outbox rows keep their vocabulary words as text.
struct ProvisioningOperationAttempt {
  std::string operation_id, scope_kind, owner_type, owner_id;
  std::optional<std::string> manuscript_channel, aggregate_operation_id;
  std::string intent, trigger_kind, phase, operation_status;
  std::optional<std::string> result_classification, next_action, original_cause_code, partial_kind;
  std::int64_t revision = 0;
  std::optional<std::string> previous_operation_id, root_operation_id;
  std::string folder_effect, manuscript_effect, file_ref_effect, binding_effect;
  std::optional<std::string> default_folder_file_ref_id, default_manuscript_file_ref_id, binding_id;
  std::string final_verification_outcome;
  std::optional<std::string> inspector_version, verifier_version;
  std::int64_t facts_schema_version = 1;
  std::string started_at, updated_at;
  std::optional<std::string> terminal_at;
  bool operator==(const ProvisioningOperationAttempt&) const = default;
};

struct ProvisioningActiveClaim {
  std::string claim_id, scope_kind, owner_type, owner_id;
  std::optional<std::string> manuscript_channel;
  std::string operation_id, claim_owner_token;
  std::int64_t claim_revision = 0;
  std::string claimed_at, last_heartbeat_at, last_progress_at;
  std::optional<std::string> stale_observed_at, stale_observed_by_token;
  bool operator==(const ProvisioningActiveClaim&) const = default;
};

struct ProvisioningAuditOutboxEntry {
  std::string operation_id, delivery_status;
  std::int64_t revision = 0, delivery_attempt_count = 0;
  std::optional<std::string> operation_log_id, error_code;
  std::string created_at, updated_at;
  std::optional<std::string> delivered_at;
  bool operator==(const ProvisioningAuditOutboxEntry&) const = default;
};

// Plan, step and child projection rows are decoded and checked by their readers.
struct ProvisioningStepPlan {
  std::string plan_id, operation_id;
  std::int64_t plan_version = 1;
  std::string plan_template_kind, plan_identity_fingerprint, precondition_snapshot_hash;
  std::string owner_type, owner_id, scope_kind;
  std::optional<std::string> manuscript_channel;
  std::string intent, canonical_resource_identity_hash, canonical_placement_identity_hash;
  std::optional<std::string> parent_shared_identity_hash;
  std::int64_t step_count = 0;
  std::string planner_version, created_at;
};

struct ProvisioningStepProgress {
  std::string step_id, plan_id, operation_id;
  std::int64_t step_ordinal = 0;
  std::string step_kind, step_scope;
  std::int64_t step_version = 1;
  bool is_required = true;
  std::string boundary, effect_outcome, readback_outcome;
  std::optional<std::string> observed_identity_hash, resource_record_id;
  std::int64_t effect_facts_schema_version = 1, progress_revision = 0;
  std::string created_at, updated_at;
  std::optional<std::string> started_at, effect_observed_at, readback_verified_at, converged_at;
};

struct LiteratureChildProjection {
  std::string aggregate_operation_id, owner_type, owner_id, manuscript_channel, current_operation_id,
      current_operation_scope_kind;
  std::int64_t revision = 0;
  std::string child_summary_status;
  std::optional<std::string> result_classification, next_action;
  std::string default_readiness, final_verification_outcome;
  std::optional<std::string> original_cause_code;
  std::string updated_at;
};

// A refused row: the zero-based column and the reason ("storage-type-invalid" for a value of
// the wrong storage class, else a vocabulary reason tag such as "hash-vocabulary-invalid").
struct RowError {
  int column = 0;
  std::string reason;
};

// The canonical select lists: all columns in table order.
extern const std::string_view attempt_select_list;
extern const std::string_view claim_select_list;
extern const std::string_view outbox_select_list;
extern const std::string_view plan_select_list;
extern const std::string_view step_select_list;
extern const std::string_view child_projection_select_list;

std::expected<ProvisioningOperationAttempt, RowError> read_attempt_row(const Statement& row);
std::expected<ProvisioningActiveClaim, RowError> read_claim_row(const Statement& row);
std::expected<ProvisioningAuditOutboxEntry, RowError> read_outbox_row(const Statement& row);
std::expected<ProvisioningStepPlan, RowError> read_plan_row(const Statement& row);
std::expected<ProvisioningStepProgress, RowError> read_step_row(const Statement& row);
std::expected<LiteratureChildProjection, RowError> read_child_projection_row(const Statement& row);

// Timestamp text: 20 to 40 bytes, ending in "Z", an RFC 3339 date-time.
bool is_provisioning_timestamp(std::string_view text);

// The error value of the provisioning operation state. No SQLite text ever reaches `message`.
struct ProvisioningOperationError {
  std::string message;
  std::optional<ProvisioningOperationAttempt> current_attempt;
  std::optional<ProvisioningActiveClaim> current_claim;
  std::string code;
};
inline constexpr std::string_view provisioning_database_error_code = "PROVISIONING_OPERATION_DATABASE_ERROR";
// label + ": bounded SQLite operation failure".
ProvisioningOperationError provisioning_database_error(std::string_view label);
ProvisioningOperationError provisioning_error(std::string_view code, std::string_view message);

}  // namespace db::provisioning
