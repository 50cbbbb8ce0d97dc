// Readers of the custody commands' input records, on the one decoding frame.
#include "core/record_fields_join.h"
#include "core/record_frame.h"
#include "db/save_as/create/record/record_json.h"
#include "db/save_as/custody/custody.h"

namespace db::save_as {
namespace {

using core::RecordField;
namespace field = core::field;

// The receipt a custody write is meant for: "operationId", "expectedCustodyRevision", "receiptId".
core::RecordFields expected_receipt_fields(ExpectedCustodyReceipt& receipt) {
  // Each entry ties a key to a member of the caller's record, so `receipt` has to outlive the
  // returned list. The order counts too: for array input it is the position of the value, and a
  // field inserted here would shift the later values in each reader that starts with this group.
  return {{"operationId", R, field::text(receipt.operation_id)},
          {"expectedCustodyRevision", R, field::i64(receipt.expected_custody_revision)},
          {"receiptId", R, field::text(receipt.receipt_id)}};
}

}  // namespace

// The lambda only describes the record: it is handed the one to fill and returns keys with their
// destinations. Checks against the database, and the check for a blank consumer id, wait for
// plan_save_as_candidate_custody.
std::expected<PlanCandidateCustodyInput, std::string> read_plan_candidate_custody_input(const nlohmann::json& v) {
  return decode_input<PlanCandidateCustodyInput>(v, "PlanCandidateCustodyInput", [](PlanCandidateCustodyInput& in) {
    // As an array, ["op-1", 3, "file-1", "consumer-1"] sets the expected operation revision to 3;
    // this is the revision of the operation, not of a custody receipt.
    return std::vector<RecordField>{{"operationId", R, field::text(in.operation_id)},
                                    {"expectedOperationRevision", R, field::i64(in.expected_operation_revision)},
                                    {"candidateFileRefId", R, field::text(in.candidate_file_ref_id)},
                                    {"runtimeConsumerId", R, field::text(in.runtime_consumer_id)}};
  });
}

std::expected<RecordCandidateActivationInput, std::string> read_record_candidate_activation_input(
    const nlohmann::json& v) {
  return decode_input<RecordCandidateActivationInput>(
      v, "RecordCandidateActivationInput", [](RecordCandidateActivationInput& in) {
        // The receipt group comes first, so the array form has five values, with runtimeHandle
        // fourth and runtimeGeneration fifth.
        return core::joined_fields(expected_receipt_fields(in.receipt),
                                   core::RecordFields{{"runtimeHandle", R, field::text(in.runtime_handle)},
                                                      {"runtimeGeneration", R, field::i64(in.runtime_generation)}});
      });
}

std::expected<TransferCandidateCustodyInput, std::string> read_transfer_candidate_custody_input(
    const nlohmann::json& v) {
  return decode_input<TransferCandidateCustodyInput>(
      v, "TransferCandidateCustodyInput", [](TransferCandidateCustodyInput& in) {
        // Any text passes as nextAuthority here; the reader does not compare it with the hand-over
        // table.
        return core::joined_fields(expected_receipt_fields(in.receipt),
                                   core::RecordFields{{"nextAuthority", R, field::text(in.next_authority)}});
      });
}

// The shared receipt group is not used here because the order differs: receiptId comes second and
// the revision third. Putting the group in would swap those two positions for array input.
std::expected<RecordCandidateRecoveryActivationInput, std::string> read_record_candidate_recovery_activation_input(
    const nlohmann::json& v) {
  return decode_input<RecordCandidateRecoveryActivationInput>(
      v, "RecordCandidateRecoveryActivationInput", [](RecordCandidateRecoveryActivationInput& in) {
        // The expected handle and generation may be empty, which says that the caller expects the
        // receipt to hold none. Recovery compares them with the stored values as optionals, so
        // empty matches only empty.
        return core::joined_fields(
            {{"operationId", R, field::text(in.operation_id)},
             {"receiptId", R, field::text(in.receipt_id)},
             {"expectedCustodyRevision", R, field::i64(in.expected_custody_revision)}},
            owner_fields(in.owner),
            core::RecordFields{{"candidateFileRefId", R, field::text(in.candidate_file_ref_id)},
                               {"expectedRuntimeHandle", O, field::opt_text(in.expected_runtime_handle)},
                               {"expectedRuntimeConsumerId", R, field::text(in.expected_runtime_consumer_id)},
                               {"expectedRuntimeGeneration", O, field::opt_i64(in.expected_runtime_generation)}},
            runtime_fields(in.runtime, runtime_keys));
      });
}

// A claim carries no receiptId; its update finds the row by operation id and expected revision
// alone.
std::expected<ClaimCandidateCleanupInput, std::string> read_claim_candidate_cleanup_input(const nlohmann::json& v) {
  return decode_input<ClaimCandidateCleanupInput>(v, "ClaimCandidateCleanupInput", [](ClaimCandidateCleanupInput& in) {
    return std::vector<RecordField>{{"operationId", R, field::text(in.operation_id)},
                                    {"expectedCustodyRevision", R, field::i64(in.expected_custody_revision)}};
  });
}

std::expected<RecordCandidateCleanupInput, std::string> read_record_candidate_cleanup_input(const nlohmann::json& v) {
  return decode_input<RecordCandidateCleanupInput>(
      v, "RecordCandidateCleanupInput", [](RecordCandidateCleanupInput& in) {
        // Cycle and result are read as free text. An unknown value therefore gets past the reader
        // and is refused by record_save_as_candidate_cleanup with its own bare code. An automatic
        // cycle has to leave cleanupClaimToken empty, or the record is turned down as a revision
        // conflict.
        return core::joined_fields(expected_receipt_fields(in.receipt),
                                   core::RecordFields{{"cleanupClaimToken", O, field::opt_text(in.cleanup_claim_token)},
                                                      {"cycle", R, field::text(in.cycle)},
                                                      {"result", R, field::text(in.result)},
                                                      {"errorCode", O, field::opt_text(in.error_code)}});
      });
}

}  // namespace db::save_as
