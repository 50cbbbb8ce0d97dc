// Readers of the custody commands' input records, on the one decoding frame.
#include "db/save_as/custody/custody.h"

#include "core/record_frame.h"

namespace db::save_as {
namespace {

using core::Presence;
using core::RecordField;
namespace field = core::field;

template <class T, class Fields>
std::expected<T, std::string> decode(const nlohmann::json& v, std::string_view record, Fields fields) {
  return core::decode_record_as<T>(v, record, core::RecordFamily::standard, fields);
}

}  // namespace

std::expected<PlanCandidateCustodyInput, std::string> read_plan_candidate_custody_input(const nlohmann::json& v) {
  return decode<PlanCandidateCustodyInput>(v, "PlanCandidateCustodyInput", [](PlanCandidateCustodyInput& in) {
    return std::vector<RecordField>{{"operationId", Presence::required, field::text(in.operation_id)},
                                    {"expectedOperationRevision", Presence::required,
                                     field::i64(in.expected_operation_revision)},
                                    {"candidateFileRefId", Presence::required, field::text(in.candidate_file_ref_id)},
                                    {"runtimeConsumerId", Presence::required, field::text(in.runtime_consumer_id)}};
  });
}

std::expected<RecordCandidateActivationInput, std::string> read_record_candidate_activation_input(
    const nlohmann::json& v) {
  return decode<RecordCandidateActivationInput>(
      v, "RecordCandidateActivationInput", [](RecordCandidateActivationInput& in) {
        return std::vector<RecordField>{
            {"operationId", Presence::required, field::text(in.operation_id)},
            {"expectedCustodyRevision", Presence::required, field::i64(in.expected_custody_revision)},
            {"receiptId", Presence::required, field::text(in.receipt_id)},
            {"runtimeHandle", Presence::required, field::text(in.runtime_handle)},
            {"runtimeGeneration", Presence::required, field::i64(in.runtime_generation)}};
      });
}

std::expected<TransferCandidateCustodyInput, std::string> read_transfer_candidate_custody_input(
    const nlohmann::json& v) {
  return decode<TransferCandidateCustodyInput>(
      v, "TransferCandidateCustodyInput", [](TransferCandidateCustodyInput& in) {
        return std::vector<RecordField>{
            {"operationId", Presence::required, field::text(in.operation_id)},
            {"expectedCustodyRevision", Presence::required, field::i64(in.expected_custody_revision)},
            {"receiptId", Presence::required, field::text(in.receipt_id)},
            {"nextAuthority", Presence::required, field::text(in.next_authority)}};
      });
}

std::expected<RecordCandidateRecoveryActivationInput, std::string> read_record_candidate_recovery_activation_input(
    const nlohmann::json& v) {
  return decode<RecordCandidateRecoveryActivationInput>(
      v, "RecordCandidateRecoveryActivationInput", [](RecordCandidateRecoveryActivationInput& in) {
        return std::vector<RecordField>{
            {"operationId", Presence::required, field::text(in.operation_id)},
            {"receiptId", Presence::required, field::text(in.receipt_id)},
            {"expectedCustodyRevision", Presence::required, field::i64(in.expected_custody_revision)},
            {"ownerType", Presence::required, field::text(in.owner_type)},
            {"ownerId", Presence::required, field::text(in.owner_id)},
            {"channel", Presence::required, field::text(in.channel)},
            {"candidateFileRefId", Presence::required, field::text(in.candidate_file_ref_id)},
            {"expectedRuntimeHandle", Presence::optional, field::opt_text(in.expected_runtime_handle)},
            {"expectedRuntimeConsumerId", Presence::required, field::text(in.expected_runtime_consumer_id)},
            {"expectedRuntimeGeneration", Presence::optional, field::opt_i64(in.expected_runtime_generation)},
            {"runtimeHandle", Presence::required, field::text(in.runtime_handle)},
            {"runtimeConsumerId", Presence::required, field::text(in.runtime_consumer_id)},
            {"runtimeGeneration", Presence::required, field::i64(in.runtime_generation)}};
      });
}

std::expected<ClaimCandidateCleanupInput, std::string> read_claim_candidate_cleanup_input(const nlohmann::json& v) {
  return decode<ClaimCandidateCleanupInput>(v, "ClaimCandidateCleanupInput", [](ClaimCandidateCleanupInput& in) {
    return std::vector<RecordField>{
        {"operationId", Presence::required, field::text(in.operation_id)},
        {"expectedCustodyRevision", Presence::required, field::i64(in.expected_custody_revision)}};
  });
}

std::expected<RecordCandidateCleanupInput, std::string> read_record_candidate_cleanup_input(const nlohmann::json& v) {
  return decode<RecordCandidateCleanupInput>(v, "RecordCandidateCleanupInput", [](RecordCandidateCleanupInput& in) {
    return std::vector<RecordField>{
        {"operationId", Presence::required, field::text(in.operation_id)},
        {"expectedCustodyRevision", Presence::required, field::i64(in.expected_custody_revision)},
        {"receiptId", Presence::required, field::text(in.receipt_id)},
        {"cleanupClaimToken", Presence::optional, field::opt_text(in.cleanup_claim_token)},
        {"cycle", Presence::required, field::text(in.cycle)},
        {"result", Presence::required, field::text(in.result)},
        {"errorCode", Presence::optional, field::opt_text(in.error_code)}};
  });
}

}  // namespace db::save_as
