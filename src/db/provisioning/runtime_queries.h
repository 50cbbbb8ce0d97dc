// Read-only queries of the provisioning runtime: audit candidates, stale and crashed claims, and
// the start-up listing of unfinished attempts with their progress. Autocommit; nothing written.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/provisioning/records.h"

namespace db::provisioning {

inline constexpr std::string_view startup_scan_failed = "PROVISIONING_STARTUP_SCAN_FAILED";
inline constexpr std::int64_t stale_threshold_ms = 300000;

// The claim candidate mark of the start-up scan (the runtime's stale-candidate and crash-candidate issues).
enum class ClaimCandidateMark { stale, crash };

struct LiteratureChildSummary {
  std::string manuscript_channel;
  std::optional<std::string> operation_id;
  std::string updated_at;
  std::optional<std::string> phase, operation_status, result_classification;
  std::int64_t revision = 0;
};

struct ProvisioningAttemptSnapshot {
  std::string operation_id, scope_kind, owner_type, owner_id, phase, operation_status, updated_at;
  std::optional<std::string> manuscript_channel, result_classification, next_action;
  std::vector<LiteratureChildSummary> literature_children;
  std::optional<std::string> audit_delivery_status, safe_error_code;
  bool startup = false;
  std::optional<ClaimCandidateMark> claim_candidate;
};

struct ProvisioningStaleClaimCandidate {
  std::string classification;  // "stale" or "crash"
  ProvisioningActiveClaim claim;
  ProvisioningOperationAttempt attempt;
};

// Oldest first (updated_at, operation_id); a negative limit means all, 0 means none.
std::expected<std::vector<ProvisioningAuditOutboxEntry>, ProvisioningOperationError>
query_provisioning_audit_candidates(Connection& conn, std::int64_t limit);
std::expected<std::uint64_t, ProvisioningOperationError> count_provisioning_audit_candidates(Connection& conn);
// Errors are the runtime code "PROVISIONING_STARTUP_SCAN_FAILED".
std::expected<std::vector<ProvisioningAttemptSnapshot>, std::string> list_provisioning_audit_candidates(Connection& conn);

std::expected<std::vector<ProvisioningStaleClaimCandidate>, ProvisioningOperationError> list_provisioning_stale_claims(
    Connection& conn, std::string_view claim_owner_token, std::string_view now);
std::expected<std::vector<ProvisioningAttemptSnapshot>, std::string> list_provisioning_startup_scan_attempts(
    Connection& conn, std::string_view claim_owner_token, std::string_view now);

// The literature child projections of an aggregate, ordered by channel.
std::expected<std::vector<LiteratureChildProjection>, ProvisioningOperationError> list_literature_child_projections(
    Connection& conn, std::string_view aggregate_operation_id);

}  // namespace db::provisioning
