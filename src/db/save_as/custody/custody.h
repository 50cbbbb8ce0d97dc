// The custody commands' implementations: planning, read-back and activation of the receipt,
// hand-overs between holders, recovery activation, and the cleanup claim and record. Each opens
// its own connection; failures are the bare codes of custody_receipt.h or the opening error
// text. Times are plain readings of the given clock.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.h"
#include "db/save_as/custody/receipt.h"
#include "db/save_as/field_groups.h"

namespace shell {
class Shell;
}

namespace db::save_as {

using CustodyResult = std::expected<SaveAsCandidateCustodyReceipt, std::string>;

// The receipt a custody write is meant for, at the revision the caller last read.
struct ExpectedCustodyReceipt {
  std::string operation_id;
  std::int64_t expected_custody_revision = 0;
  std::string receipt_id;
};

struct PlanCandidateCustodyInput {
  std::string operation_id;
  std::int64_t expected_operation_revision = 0;
  std::string candidate_file_ref_id;
  std::string runtime_consumer_id;
};

struct RecordCandidateActivationInput {
  ExpectedCustodyReceipt receipt;
  std::string runtime_handle;
  std::int64_t runtime_generation = 0;
};

struct TransferCandidateCustodyInput {
  ExpectedCustodyReceipt receipt;
  std::string next_authority;
};

struct RecordCandidateRecoveryActivationInput {
  std::string operation_id;
  std::string receipt_id;
  std::int64_t expected_custody_revision = 0;
  SaveAsOwner owner;
  std::string candidate_file_ref_id;
  std::optional<std::string> expected_runtime_handle;
  std::string expected_runtime_consumer_id;
  std::optional<std::int64_t> expected_runtime_generation;
  CandidateRuntime runtime;
};

struct ClaimCandidateCleanupInput {
  std::string operation_id;
  std::int64_t expected_custody_revision = 0;
};

struct RecordCandidateCleanupInput {
  ExpectedCustodyReceipt receipt;
  std::optional<std::string> cleanup_claim_token;
  std::string cycle;
  std::string result;
  std::optional<std::string> error_code;
};

CustodyResult plan_save_as_candidate_custody(const shell::Shell& shell, const PlanCandidateCustodyInput& input,
                                             const core::WallClock& clock);
// nullopt when the operation has no receipt.
std::expected<std::optional<SaveAsCandidateCustodyReceipt>, std::string> readback_save_as_candidate_custody(
    const shell::Shell& shell, const std::string& operation_id);
CustodyResult record_save_as_candidate_activation(const shell::Shell& shell,
                                                  const RecordCandidateActivationInput& input,
                                                  const core::WallClock& clock);
CustodyResult transfer_save_as_candidate_custody(const shell::Shell& shell, const TransferCandidateCustodyInput& input,
                                                 const core::WallClock& clock);
CustodyResult record_save_as_candidate_recovery_activation(const shell::Shell& shell,
                                                           const RecordCandidateRecoveryActivationInput& input,
                                                           const core::WallClock& clock);
CustodyResult claim_save_as_candidate_cleanup(const shell::Shell& shell, const ClaimCandidateCleanupInput& input,
                                              const core::WallClock& clock);
CustodyResult record_save_as_candidate_cleanup(const shell::Shell& shell, const RecordCandidateCleanupInput& input,
                                               const core::WallClock& clock);

// The hand-over table of transfers (pure; exposed for its table test).
bool custody_transfer_target_valid(std::string_view next_authority);
bool custody_transfer_allowed(std::string_view from, std::string_view to);

// Readers of the custody commands' `input` records: an object by key (other keys ignored) or
// an array of the values in field order. The error is the detail of the bridge's argument text.
std::expected<PlanCandidateCustodyInput, std::string> read_plan_candidate_custody_input(const nlohmann::json& v);
std::expected<RecordCandidateActivationInput, std::string> read_record_candidate_activation_input(
    const nlohmann::json& v);
std::expected<TransferCandidateCustodyInput, std::string> read_transfer_candidate_custody_input(const nlohmann::json& v);
std::expected<RecordCandidateRecoveryActivationInput, std::string> read_record_candidate_recovery_activation_input(
    const nlohmann::json& v);
std::expected<ClaimCandidateCleanupInput, std::string> read_claim_candidate_cleanup_input(const nlohmann::json& v);
std::expected<RecordCandidateCleanupInput, std::string> read_record_candidate_cleanup_input(const nlohmann::json& v);

}  // namespace db::save_as
