// Ending a provisioning attempt: the frozen terminal taxonomy, the terminal progress gate, the
// literature projection sync, and the two terminal transactions (ordinary: releases the claim;
// recovery: keeps it). Each transaction writes the terminal tuple, the projection, the claim and
// one pending audit outbox row, or nothing.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "db/provisioning/records.h"

namespace db::provisioning {

struct ProvisioningTerminalRequest {
  std::string operation_id, claim_id, claim_owner_token;
  std::string expected_phase, expected_operation_status = "active";
  std::int64_t expected_revision = 0, expected_claim_revision = 0;
  std::string phase, operation_status, result_classification, next_action;
  std::optional<std::string> partial_kind, original_cause_code;
  std::string folder_effect = "none", manuscript_effect = "none", file_ref_effect = "none", binding_effect = "none";
  std::optional<std::string> default_folder_file_ref_id, default_manuscript_file_ref_id, binding_id;
  std::string final_verification_outcome = "not-run";
  std::optional<std::string> inspector_version, verifier_version;
  std::string terminal_at;
};

// One of the twelve allowed (phase, status, classification, next action) rows with its condition.
bool is_frozen_terminal_tuple(const ProvisioningTerminalRequest& request);

struct StepProgressTerminalSummary {
  std::string operation_id;
  std::int64_t plan_step_count = 0, step_count = 0, converged_step_count = 0;
};
// The plan exists, its step rows match it one by one, and a completed end has every step converged.
std::expected<StepProgressTerminalSummary, ProvisioningOperationError> check_attempt_terminal_progress(
    Connection& conn, std::string_view operation_id, std::string_view terminal_operation_status);

struct AttemptStepProgressDigest {
  std::string operation_id;
  std::optional<std::string> structure_issue;  // "active-attempt-plan-missing" / "plan-step-structure-invalid"
  std::int64_t step_count = 0, converged_step_count = 0;
  std::optional<std::string> furthest_open_boundary;
};
std::expected<AttemptStepProgressDigest, ProvisioningOperationError> summarize_attempt_step_progress(
    Connection& conn, std::string_view operation_id);

// Compare-and-set of an active attempt to its terminal tuple (inside the caller's transaction).
std::expected<ProvisioningOperationAttempt, ProvisioningOperationError> cas_provisioning_terminal_attempt(
    Connection& conn, const ProvisioningTerminalRequest& request);
// Literature child and aggregate attempts only; others change nothing.
std::expected<void, ProvisioningOperationError> sync_terminal_literature_projection(
    Connection& conn, const ProvisioningOperationAttempt& attempt, const ProvisioningTerminalRequest& request);

using TerminalOutcome = std::pair<ProvisioningOperationAttempt, ProvisioningAuditOutboxEntry>;
// Both open their own BEGIN IMMEDIATE transaction on a connection in autocommit mode.
std::expected<TerminalOutcome, ProvisioningOperationError> record_provisioning_attempt_terminal(
    Connection& conn, const ProvisioningTerminalRequest& request);
std::expected<TerminalOutcome, ProvisioningOperationError> record_provisioning_recovery_terminal(
    Connection& conn, const ProvisioningTerminalRequest& request);

}  // namespace db::provisioning
