// Creating the next attempt of a provisioning chain (an explicit retry or repair) after its
// predecessor ended, in one write transaction, verified before and read back after the commit.
// Idempotent: a repeated request finds and classifies the attempt the first call wrote.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/provisioning/initialization.h"

namespace db::provisioning {

struct ChainedInitializationRequest {
  std::string operation_id;
  pid::ProvisioningScope scope;
  std::string predecessor_operation_id;
  std::string authorization_id;
  std::string descriptor_key;
  std::string canonical_resource_identity_hash, canonical_placement_identity_hash;
  std::optional<std::string> parent_shared_identity_hash;
  std::string requested_at;
  std::int64_t predecessor_expected_revision = 0;
  pid::Intent intent = pid::Intent::retry;
};

struct ChainedInitializationAuthority {
  std::string operation_id, predecessor_operation_id, root_operation_id;
  std::int64_t attempt_revision = 0;
  std::optional<std::string> claim_id;
  std::string plan_id, plan_identity_fingerprint, precondition_snapshot_hash;
  std::int64_t step_count = 0;
  bool operator==(const ChainedInitializationAuthority&) const = default;
};

// In this order; the caller reports every outcome but the first four as
// "PROVISIONING_MAINLINE_CHAIN_INIT_" + chained_outcome_name(kind).
enum class ChainedOutcomeKind {
  initialized, authoritative_existing, terminal_existing, recovery_required_existing, identity_conflict,
  predecessor_not_found, predecessor_revision_mismatch, predecessor_not_current_leaf, predecessor_action_mismatch,
  predecessor_recovery_required, retry_not_allowed, repair_not_allowed, active_claim_conflict,
  durable_authority_stale, repository_busy, repository_unavailable, known_not_committed,
  provisioning_recovery_required, internal_invariant_failure
};
std::string_view chained_outcome_name(ChainedOutcomeKind kind);  // "Initialized", "IdentityConflict", ...

struct ChainedInitializationOutcome {
  ChainedOutcomeKind kind;
  std::optional<ChainedInitializationAuthority> authority;  // with the first four kinds only
};

// The connection must be outside any transaction; it is left outside one. A repair may follow an
// attempt that ended asking for recovery: its retained claim is released by compare-and-delete
// in the same transaction.
ChainedInitializationOutcome initialize_provisioning_chained_attempt(Connection& conn, const RuntimeContext& context,
                                                                     const ChainedInitializationRequest& request);

}  // namespace db::provisioning
