// Row-level operations over the provisioning tables. Writes run inside the caller's open
// transaction; nothing here begins, commits or rolls back. Database failures carry only a fixed
// label (see records.h), never SQLite's text.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/provisioning/records.h"

namespace db::provisioning {

template <typename T>
using OperationResult = std::expected<T, ProvisioningOperationError>;

// Absent when there is no row; a refused row is a database error with the reader's label.
OperationResult<std::optional<ProvisioningOperationAttempt>> read_provisioning_attempt(Connection& conn,
                                                                                      std::string_view operation_id);
OperationResult<std::optional<ProvisioningActiveClaim>> read_provisioning_active_claim(Connection& conn,
                                                                                      std::string_view operation_id);
OperationResult<std::optional<ProvisioningStepPlan>> read_provisioning_attempt_plan(Connection& conn,
                                                                                   std::string_view operation_id);
// Ordered by step_ordinal, step_id; an attempt without rows gives an empty list.
OperationResult<std::vector<ProvisioningStepProgress>> list_provisioning_attempt_steps(Connection& conn,
                                                                                      std::string_view operation_id);

struct NewAttemptRow {
  std::string operation_id, scope_kind, owner_type, owner_id;
  std::optional<std::string> manuscript_channel, aggregate_operation_id;
  std::string intent, trigger_kind, started_at;
};
// A root attempt in phase preflight, status active, revision 0.
OperationResult<void> insert_provisioning_operation_attempt(Connection& conn, const NewAttemptRow& row);

struct NewClaimRow {
  std::string claim_id, scope_kind, owner_type, owner_id;
  std::optional<std::string> manuscript_channel;
  std::string operation_id, claim_owner_token, claimed_at, last_heartbeat_at;
};
OperationResult<void> insert_provisioning_active_claim(Connection& conn, const NewClaimRow& row);
// Compare-and-delete on claim id, operation, owner token and revision; exactly one row or a CAS conflict.
OperationResult<void> release_provisioning_active_claim(Connection& conn, const ProvisioningActiveClaim& claim);
// The pending row of a finished attempt, read back.
OperationResult<ProvisioningAuditOutboxEntry> insert_provisioning_pending_audit_outbox(Connection& conn,
                                                                                      std::string_view operation_id,
                                                                                      std::string_view created_at);

}  // namespace db::provisioning
