// Readers of the finalization commands' input records, on the one decoding frame.
#include "db/save_as/finalization/inputs.h"

#include "core/record_frame.h"

namespace db::save_as {
namespace {

using core::Presence;
using core::RecordField;
namespace field = core::field;

template <class T, class Fields>
Decoded<T> decode(const nlohmann::json& v, std::string_view record, Fields fields) {
  return core::decode_record_as<T>(v, record, core::RecordFamily::save_as_finalization, fields);
}

RecordField text(std::string_view key, std::string& out) { return {key, Presence::required, field::text(out)}; }
RecordField i64(std::string_view key, std::int64_t& out) { return {key, Presence::required, field::i64(out)}; }

Decoded<LifecycleDecisionReceipt> decode_receipt(const nlohmann::json& v) {
  return decode<LifecycleDecisionReceipt>(v, "LifecycleDecisionReceipt", [](LifecycleDecisionReceipt& r) {
    return std::vector<RecordField>{
        i64("decisionVersion", r.decision_version),
        text("lifecycleDecisionId", r.lifecycle_decision_id),
        text("finalizationRequestId", r.finalization_request_id),
        text("acknowledgementNonce", r.acknowledgement_nonce),
        text("operationId", r.operation_id),
        text("receiptId", r.receipt_id),
        text("ownerType", r.owner_type),
        text("ownerId", r.owner_id),
        text("channel", r.channel),
        text("candidateFileRefId", r.candidate_file_ref_id),
        text("ownerInstanceToken", r.owner_instance_token),
        text("mountToken", r.mount_token),
        text("leaseToken", r.lease_token),
        i64("mountGeneration", r.mount_generation),
        i64("replacementGeneration", r.replacement_generation),
        text("provisionalInstallId", r.provisional_install_id),
        text("decision", r.decision),
        text("decisionCreatedAt", r.decision_created_at),
    };
  });
}

Decoded<RecordDecisionInput> decode_decision(const nlohmann::json& v, std::string_view record) {
  return decode<RecordDecisionInput>(v, record, [](RecordDecisionInput& in) {
    return std::vector<RecordField>{
        i64("expectedFinalizationRevision", in.expected_finalization_revision),
        text("claimToken", in.claim_token),
        {"receipt", Presence::required, field::with(in.receipt, decode_receipt)},
    };
  });
}

}  // namespace

Decoded<RecordPresentationCompletedInput> decode_record_presentation_completed_input(const nlohmann::json& v) {
  using In = RecordPresentationCompletedInput;
  return decode<In>(v, "RecordPresentationCompletedInput", [](In& in) {
    return std::vector<RecordField>{
        text("operationId", in.operation_id),
        i64("expectedOperationRevision", in.expected_operation_revision),
        text("receiptId", in.receipt_id),
        text("permitId", in.permit_id),
        i64("operationGeneration", in.operation_generation),
        text("processGeneration", in.process_generation),
        text("terminalOutcomeId", in.terminal_outcome_id),
        text("terminalOutcomeCode", in.terminal_outcome_code),
        i64("terminalOutcomeRevision", in.terminal_outcome_revision),
    };
  });
}

Decoded<IssueFinalizationRequestInput> decode_issue_finalization_request_input(const nlohmann::json& v) {
  using In = IssueFinalizationRequestInput;
  return decode<In>(v, "IssueFinalizationRequestInput", [](In& in) {
    return std::vector<RecordField>{
        text("operationId", in.operation_id),
        i64("expectedFinalizationRevision", in.expected_finalization_revision),
        text("receiptId", in.receipt_id),
        text("ownerInstanceToken", in.owner_instance_token),
        text("mountToken", in.mount_token),
        text("leaseToken", in.lease_token),
        i64("mountGeneration", in.mount_generation),
        i64("replacementGeneration", in.replacement_generation),
    };
  });
}

Decoded<ClaimFinalizationInput> decode_claim_finalization_input(const nlohmann::json& v) {
  using In = ClaimFinalizationInput;
  return decode<In>(v, "ClaimFinalizationInput", [](In& in) {
    return std::vector<RecordField>{
        text("operationId", in.operation_id),
        i64("expectedFinalizationRevision", in.expected_finalization_revision),
        text("finalizationRequestId", in.finalization_request_id),
        i64("claimGeneration", in.claim_generation),
    };
  });
}

Decoded<RecordDecisionInput> decode_record_lifecycle_decision_input(const nlohmann::json& v) {
  return decode_decision(v, "RecordLifecycleDecisionInput");
}

Decoded<RecordDecisionInput> decode_record_revoked_decision_input(const nlohmann::json& v) {
  return decode_decision(v, "RecordRevokedDecisionInput");
}

Decoded<FinalizeOperationInput> decode_finalize_operation_input(const nlohmann::json& v) {
  using In = FinalizeOperationInput;
  return decode<In>(v, "FinalizeOperationInput", [](In& in) {
    return std::vector<RecordField>{
        text("operationId", in.operation_id),
        i64("expectedFinalizationRevision", in.expected_finalization_revision),
        text("claimToken", in.claim_token),
        text("lifecycleDecisionId", in.lifecycle_decision_id),
        text("provisionalInstallId", in.provisional_install_id),
    };
  });
}

Decoded<CompleteCompensationInput> decode_complete_compensation_input(const nlohmann::json& v) {
  using In = CompleteCompensationInput;
  return decode<In>(v, "CompleteCompensationInput", [](In& in) {
    return std::vector<RecordField>{
        text("operationId", in.operation_id),
        i64("expectedFinalizationRevision", in.expected_finalization_revision),
        text("claimToken", in.claim_token),
    };
  });
}

Decoded<ContainInterruptedSaveAsInput> decode_contain_interrupted_save_as_input(const nlohmann::json& v) {
  using In = ContainInterruptedSaveAsInput;
  return decode<In>(v, "ContainInterruptedSaveAsInput", [](In& in) {
    return std::vector<RecordField>{
        text("operationId", in.operation_id),
        i64("expectedOperationRevision", in.expected_operation_revision),
        i64("expectedFinalizationRevision", in.expected_finalization_revision),
        i64("expectedCustodyRevision", in.expected_custody_revision),
        text("receiptId", in.receipt_id),
    };
  });
}

Decoded<ReconcileInterruptedSaveAsInput> decode_reconcile_interrupted_save_as_input(const nlohmann::json& v) {
  using In = ReconcileInterruptedSaveAsInput;
  return decode<In>(v, "ReconcileInterruptedSaveAsInput", [](In& in) {
    return std::vector<RecordField>{
        text("operationId", in.operation_id),
        i64("expectedOperationRevision", in.expected_operation_revision),
        i64("expectedFinalizationRevision", in.expected_finalization_revision),
        i64("expectedCustodyRevision", in.expected_custody_revision),
        text("receiptId", in.receipt_id),
        text("ownerType", in.owner_type),
        text("ownerId", in.owner_id),
        text("channel", in.channel),
        text("sourceFileRefId", in.source_file_ref_id),
        text("targetFileRefId", in.target_file_ref_id),
        text("targetPathIdentityKey", in.target_path_identity_key),
    };
  });
}

// The one input with an optional field: `sourceFileRefId` may be null or left out of the object,
// but in the array form its slot must be filled.
Decoded<ContainPrePresentationMissingBindingInput> decode_contain_pre_presentation_missing_binding_input(
    const nlohmann::json& v) {
  using In = ContainPrePresentationMissingBindingInput;
  return decode<In>(v, "ContainPrePresentationMissingBindingInput", [](In& in) {
    return std::vector<RecordField>{
        text("operationId", in.operation_id),
        i64("expectedOperationRevision", in.expected_operation_revision),
        i64("expectedCustodyRevision", in.expected_custody_revision),
        text("receiptId", in.receipt_id),
        text("ownerType", in.owner_type),
        text("ownerId", in.owner_id),
        text("channel", in.channel),
        {"sourceFileRefId", Presence::optional, field::opt_text(in.source_file_ref_id)},
        text("sourcePathIdentityKey", in.source_path_identity_key),
        text("targetFileRefId", in.target_file_ref_id),
        text("targetPathIdentityKey", in.target_path_identity_key),
        text("expectedProcessGeneration", in.expected_process_generation),
        text("expectedRuntimeHandle", in.expected_runtime_handle),
        text("expectedRuntimeConsumerId", in.expected_runtime_consumer_id),
        i64("expectedRuntimeGeneration", in.expected_runtime_generation),
    };
  });
}

}  // namespace db::save_as
