// Readers of the finalization commands' input records, on the one decoding frame.
#include "db/save_as/finalization/inputs.h"

#include "core/record_fields_join.h"
#include "core/record_frame.h"

namespace db::save_as {
namespace {

using core::Presence;
using core::RecordField;
using core::RecordFields;
namespace field = core::field;

// T appears only in the return type and cannot be deduced, so callers name it. `fields` receives
// the record being filled and returns the list of keys bound to its members.
template <class T, class Fields>
Decoded<T> decode(const nlohmann::json& v, std::string_view record, Fields fields) {
  return core::decode_record_as<T>(v, record, core::RecordFamily::save_as_finalization, fields);
}

// Takes `out` by reference so that the value read lands directly in the record's member. The same
// holds for `i64` below.
RecordField text(std::string_view key, std::string& out) { return {key, Presence::required, field::text(out)}; }
RecordField i64(std::string_view key, std::int64_t& out) { return {key, Presence::required, field::i64(out)}; }

// Reads the receipt nested in both decision inputs. It has the signature of a top-level decoder,
// which lets decode_decision hand it to `field::with` as the reader of one field.
Decoded<LifecycleDecisionReceipt> decode_receipt(const nlohmann::json& v) {
  return decode<LifecycleDecisionReceipt>(v, "LifecycleDecisionReceipt", [](LifecycleDecisionReceipt& r) {
    // The owner's and the lease's fields are joined into the receipt's own list at these places.
    // Keep the order when editing, since the array form has no keys to tell the slots apart.
    // `decision` is read as plain text, with no check of its value here.
    return core::joined_fields(
        {i64("decisionVersion", r.decision_version), text("lifecycleDecisionId", r.lifecycle_decision_id),
         text("finalizationRequestId", r.finalization_request_id),
         text("acknowledgementNonce", r.acknowledgement_nonce), text("operationId", r.operation_id),
         text("receiptId", r.receipt_id)},
        owner_fields(r.owner), RecordFields{text("candidateFileRefId", r.candidate_file_ref_id)}, lease_fields(r.lease),
        RecordFields{text("provisionalInstallId", r.provisional_install_id), text("decision", r.decision),
                     text("decisionCreatedAt", r.decision_created_at)});
  });
}

// The five fields that name an interrupted operation and the revisions its containment expects.
RecordFields interrupted_fields(ContainInterruptedSaveAsInput& in) {
  return {text("operationId", in.operation_id), i64("expectedOperationRevision", in.expected_operation_revision),
          i64("expectedFinalizationRevision", in.expected_finalization_revision),
          i64("expectedCustodyRevision", in.expected_custody_revision), text("receiptId", in.receipt_id)};
}

// Both decision commands take the same fields, so only the record name differs between them.
// Changing a field here changes both inputs.
Decoded<RecordDecisionInput> decode_decision(const nlohmann::json& v, std::string_view record) {
  return decode<RecordDecisionInput>(v, record, [](RecordDecisionInput& in) {
    // The operation id is not a field of its own here; it arrives inside the nested receipt.
    return RecordFields{
        i64("expectedFinalizationRevision", in.expected_finalization_revision),
        text("claimToken", in.claim_token),
        {"receipt", Presence::required, field::with(in.receipt, decode_receipt)},
    };
  });
}

}  // namespace

// The presentation outcome is flat in the input but grouped in the struct: `permitId` stands
// beside `operationId`, yet is stored in `outcome.permit_id`.
Decoded<RecordPresentationCompletedInput> decode_record_presentation_completed_input(const nlohmann::json& v) {
  using In = RecordPresentationCompletedInput;
  return decode<In>(v, "RecordPresentationCompletedInput", [](In& in) {
    // Short name for the nested group, so that the list below shows which fields go into the
    // outcome and which into the input itself.
    PresentationOutcome& o = in.outcome;
    return RecordFields{
        text("operationId", in.operation_id),
        i64("expectedOperationRevision", in.expected_operation_revision),
        text("receiptId", in.receipt_id),
        text("permitId", o.permit_id),
        i64("operationGeneration", o.operation_generation),
        text("processGeneration", o.process_generation),
        text("terminalOutcomeId", o.terminal_outcome_id),
        text("terminalOutcomeCode", o.terminal_outcome_code),
        i64("terminalOutcomeRevision", o.terminal_outcome_revision),
    };
  });
}

// Three fields of its own, then those of the lease, which come from the same helper that the
// decision receipt uses. A change to the lease fields therefore reaches both records.
Decoded<IssueFinalizationRequestInput> decode_issue_finalization_request_input(const nlohmann::json& v) {
  using In = IssueFinalizationRequestInput;
  return decode<In>(v, "IssueFinalizationRequestInput", [](In& in) {
    return core::joined_fields(
        {text("operationId", in.operation_id), i64("expectedFinalizationRevision", in.expected_finalization_revision),
         text("receiptId", in.receipt_id)},
        lease_fields(in.lease));
  });
}

Decoded<ClaimFinalizationInput> decode_claim_finalization_input(const nlohmann::json& v) {
  using In = ClaimFinalizationInput;
  // The claim token is absent from this input, unlike the later commands, which must present one.
  // The caller sends the request id and a claim generation instead.
  return decode<In>(v, "ClaimFinalizationInput", [](In& in) {
    return RecordFields{
        text("operationId", in.operation_id),
        i64("expectedFinalizationRevision", in.expected_finalization_revision),
        text("finalizationRequestId", in.finalization_request_id),
        i64("claimGeneration", in.claim_generation),
    };
  });
}

// Differs from the revoked decoder only in the record name passed on; the result type is the same,
// so the caller must pair each decoder with its own command.
Decoded<RecordDecisionInput> decode_record_lifecycle_decision_input(const nlohmann::json& v) {
  return decode_decision(v, "RecordLifecycleDecisionInput");
}

Decoded<RecordDecisionInput> decode_record_revoked_decision_input(const nlohmann::json& v) {
  return decode_decision(v, "RecordRevokedDecisionInput");
}

// Carries the claim token and the two ids that finalize_save_as_operation compares with the stored
// row. There is no expected operation revision, as finalize takes that from the row it reads.
Decoded<FinalizeOperationInput> decode_finalize_operation_input(const nlohmann::json& v) {
  using In = FinalizeOperationInput;
  return decode<In>(v, "FinalizeOperationInput", [](In& in) {
    return RecordFields{
        text("operationId", in.operation_id),
        i64("expectedFinalizationRevision", in.expected_finalization_revision),
        text("claimToken", in.claim_token),
        text("lifecycleDecisionId", in.lifecycle_decision_id),
        text("provisionalInstallId", in.provisional_install_id),
    };
  });
}

// Serves both block and compensation. Nothing in the input tells them apart; the choice is the
// `block` argument of settle_save_as_finalization.
Decoded<CompleteCompensationInput> decode_complete_compensation_input(const nlohmann::json& v) {
  using In = CompleteCompensationInput;
  return decode<In>(v, "CompleteCompensationInput", [](In& in) {
    return RecordFields{
        text("operationId", in.operation_id),
        i64("expectedFinalizationRevision", in.expected_finalization_revision),
        text("claimToken", in.claim_token),
    };
  });
}

// The field list is a named function here, not a lambda, because reconciliation needs the same
// five fields.
Decoded<ContainInterruptedSaveAsInput> decode_contain_interrupted_save_as_input(const nlohmann::json& v) {
  return decode<ContainInterruptedSaveAsInput>(v, "ContainInterruptedSaveAsInput", interrupted_fields);
}

// The containment's five fields are stored in `expected` but are joined at the top level of the
// input, so a caller sends the same keys for both commands and adds the owner and the confirmed
// targets.
Decoded<ReconcileInterruptedSaveAsInput> decode_reconcile_interrupted_save_as_input(const nlohmann::json& v) {
  using In = ReconcileInterruptedSaveAsInput;
  return decode<In>(v, "ReconcileInterruptedSaveAsInput", [](In& in) {
    // `sourceFileRefId` is required text here, while the missing-binding input below accepts it as
    // absent.
    return core::joined_fields(
        interrupted_fields(in.expected), owner_fields(in.owner),
        RecordFields{text("sourceFileRefId", in.source_file_ref_id), text("targetFileRefId", in.target_file_ref_id),
                     text("targetPathIdentityKey", in.target_path_identity_key)});
  });
}

// The one input with an optional field: `sourceFileRefId` may be null or left out of the object,
// but in the array form its slot must be filled.
Decoded<ContainPrePresentationMissingBindingInput> decode_contain_pre_presentation_missing_binding_input(
    const nlohmann::json& v) {
  using In = ContainPrePresentationMissingBindingInput;
  // An absent source id stays an empty optional in the record, so the command can tell it from an
  // empty string.
  return decode<In>(v, "ContainPrePresentationMissingBindingInput", [](In& in) {
    // Parts are joined in slot order: the operation and its revisions, the owner, the file
    // identities with the expected process, and last the runtime under the names in
    // `expected_runtime_keys`.
    return core::joined_fields(
        {text("operationId", in.operation_id), i64("expectedOperationRevision", in.expected_operation_revision),
         i64("expectedCustodyRevision", in.expected_custody_revision), text("receiptId", in.receipt_id)},
        owner_fields(in.owner),
        RecordFields{{"sourceFileRefId", Presence::optional, field::opt_text(in.source_file_ref_id)},
                     text("sourcePathIdentityKey", in.source_path_identity_key),
                     text("targetFileRefId", in.target_file_ref_id),
                     text("targetPathIdentityKey", in.target_path_identity_key),
                     text("expectedProcessGeneration", in.expected_process_generation)},
        runtime_fields(in.expected_runtime, expected_runtime_keys));
  });
}

}  // namespace db::save_as
