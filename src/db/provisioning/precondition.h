// The durable precondition of a new attempt: the rows its plan depends on, read inside the
// caller's transaction, encoded canonically and hashed. A capture is valid only in the process
// that made it.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/provisioning/records.h"
#include "provisioning/identity/precondition_snapshot.h"

namespace db::provisioning {

namespace pid = ::provisioning::identity;

struct ProvisioningAttemptIdentity {
  std::string operation_id;
  pid::ProvisioningScope scope;
  std::optional<std::string> predecessor_operation_id;
  pid::Intent intent = pid::Intent::create_default;
};

struct DurablePreconditionCapture {
  std::string operation_id;
  pid::ProvisioningScope scope;
  std::string snapshot_hash;
  std::string canonical_json;
  pid::DurablePreconditionSnapshot snapshot;
  std::string domain;
  std::int64_t version = 1;
  std::string process_generation;
  std::string capture_id;
  pid::Intent intent = pid::Intent::create_default;
};

struct ProvisioningPriorAttemptState {
  std::optional<pid::DurableAttemptSummary> predecessor, current_leaf;
  std::vector<pid::DurableStepSummary> prior_steps;
};

pid::DurableAttemptSummary summarize_provisioning_attempt(const ProvisioningOperationAttempt& attempt);
std::vector<pid::DurableStepSummary> summarize_provisioning_steps(const std::vector<ProvisioningStepProgress>& steps);

std::expected<ProvisioningPriorAttemptState, pid::ProvisioningFailureKind> read_provisioning_prior_attempt_state(
    Connection& conn, const ProvisioningAttemptIdentity& identity);

struct ChainedPredecessor {
  ProvisioningOperationAttempt attempt;
  std::vector<ProvisioningStepProgress> steps;
};
// The predecessor of a retry or repair, checked against the identity; `accept_recover` also
// lets a repair follow an attempt that ended asking for recovery (its retained claim is then the
// caller's to release).
std::expected<ChainedPredecessor, pid::ProvisioningFailureKind> read_chained_predecessor(
    Connection& conn, const ProvisioningAttemptIdentity& identity, std::string_view expected_next_action,
    bool accept_recover = false);
std::expected<bool, pid::ProvisioningFailureKind> predecessor_has_no_other_child(Connection& conn,
                                                                                std::string_view predecessor_id,
                                                                                std::string_view new_operation_id);

std::expected<DurablePreconditionCapture, pid::ProvisioningFailureKind> capture_provisioning_durable_precondition(
    Connection& conn, const ProvisioningAttemptIdentity& identity, bool allow_deleted_rows);
// The capture's snapshot hash, or durable_identity_conflict.
std::expected<std::string, pid::ProvisioningFailureKind> verify_durable_precondition_capture(
    const DurablePreconditionCapture& capture, std::string_view operation_id, const pid::ProvisioningScope& scope,
    pid::Intent intent);

}  // namespace db::provisioning
