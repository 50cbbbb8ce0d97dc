// Readers of the custody commands' `input` records: an object by key (other keys ignored) or
// an array of the values in field order. The error is the detail of the bridge's argument text.
#pragma once
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/save_as/custody/custody.h"

namespace db::save_as {

std::expected<PlanCandidateCustodyInput, std::string> read_plan_candidate_custody_input(const nlohmann::json& v);
std::expected<RecordCandidateActivationInput, std::string> read_record_candidate_activation_input(
    const nlohmann::json& v);
std::expected<TransferCandidateCustodyInput, std::string> read_transfer_candidate_custody_input(const nlohmann::json& v);
std::expected<RecordCandidateRecoveryActivationInput, std::string> read_record_candidate_recovery_activation_input(
    const nlohmann::json& v);
std::expected<ClaimCandidateCleanupInput, std::string> read_claim_candidate_cleanup_input(const nlohmann::json& v);
std::expected<RecordCandidateCleanupInput, std::string> read_record_candidate_cleanup_input(const nlohmann::json& v);

}  // namespace db::save_as
