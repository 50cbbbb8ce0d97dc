// The eleven input records of the finalization commands and their decoders. A decoder's error is
// the detail behind the bridge's "invalid args" text.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/save_as/field_groups.h"
#include "db/save_as/finalization/record/record.h"

namespace db::save_as {

// Comes before any claim, so it has no claim token. It expects a revision of the operation, where
// the request, claim, decision and ending inputs expect one of the finalization.
struct RecordPresentationCompletedInput {
  std::string operation_id;
  std::int64_t expected_operation_revision = 0;
  std::string receipt_id;
  // Filled from keys that stand at the top level of the input, not from a nested object.
  PresentationOutcome outcome;
};

// Asks for a finalization request under the given lease.
struct IssueFinalizationRequestInput {
  std::string operation_id;
  std::int64_t expected_finalization_revision = 0;
  std::string receipt_id;
  FinalizationLease lease;
};

// Names the request being claimed along with the finalization revision the caller last saw.
struct ClaimFinalizationInput {
  std::string operation_id;
  std::int64_t expected_finalization_revision = 0;
  std::string finalization_request_id;
  std::int64_t claim_generation = 0;
};

// The lifecycle's answer to a finalization request. It repeats the operation, receipt, owner,
// candidate and lease so that it can be compared with stored rows.
struct LifecycleDecisionReceipt {
  std::int64_t decision_version = 0;
  std::string lifecycle_decision_id;
  std::string finalization_request_id;
  std::string acknowledgement_nonce;
  std::string operation_id;
  std::string receipt_id;
  SaveAsOwner owner;
  std::string candidate_file_ref_id;
  FinalizationLease lease;
  std::string provisional_install_id;
  // Held as text; decoding does not limit it to known decisions.
  std::string decision;
  std::string decision_created_at;
};

// RecordLifecycleDecisionInput and RecordRevokedDecisionInput.
struct RecordDecisionInput {
  std::int64_t expected_finalization_revision = 0;
  std::string claim_token;
  // Also names the operation, since this input has no operation id beside it.
  LifecycleDecisionReceipt receipt;
};

// The claim token and both ids must equal those in the finalization row, or finalize answers a
// custody conflict.
struct FinalizeOperationInput {
  std::string operation_id;
  std::int64_t expected_finalization_revision = 0;
  std::string claim_token;
  std::string lifecycle_decision_id;
  std::string provisional_install_id;
};

// Used by both block and compensation.
struct CompleteCompensationInput {
  std::string operation_id;
  std::int64_t expected_finalization_revision = 0;
  std::string claim_token;
};

// Expects one revision for each of the three rows involved, so a change to the operation, the
// finalization or the custody since the caller's last read is noticed before anything is written.
struct ContainInterruptedSaveAsInput {
  std::string operation_id;
  std::int64_t expected_operation_revision = 0;
  std::int64_t expected_finalization_revision = 0;
  std::int64_t expected_custody_revision = 0;
  std::string receipt_id;
};

// The containment's expectation, then the user's confirmation of what stays.
struct ReconcileInterruptedSaveAsInput {
  // Holds the revisions as they stand after containment, not those that were sent to it, because
  // containment changes the operation and custody rows.
  ContainInterruptedSaveAsInput expected;
  SaveAsOwner owner;
  std::string source_file_ref_id;
  std::string target_file_ref_id;
  std::string target_path_identity_key;
};

// Has no finalization revision, only those of the operation and the custody.
struct ContainPrePresentationMissingBindingInput {
  std::string operation_id;
  std::int64_t expected_operation_revision = 0;
  std::int64_t expected_custody_revision = 0;
  std::string receipt_id;
  SaveAsOwner owner;
  // Empty when the caller sends null or leaves the key out.
  std::optional<std::string> source_file_ref_id;
  std::string source_path_identity_key;
  std::string target_file_ref_id;
  std::string target_path_identity_key;
  std::string expected_process_generation;
  CandidateRuntime expected_runtime;
};

// Holds either the complete record or the error text, so a caller must test it before use.
template <class T>
using Decoded = std::expected<T, std::string>;

// Only the forward header of nlohmann/json is included here, so code that builds or inspects a
// json value must include the full one itself.
Decoded<RecordPresentationCompletedInput> decode_record_presentation_completed_input(const nlohmann::json& v);
Decoded<IssueFinalizationRequestInput> decode_issue_finalization_request_input(const nlohmann::json& v);
Decoded<ClaimFinalizationInput> decode_claim_finalization_input(const nlohmann::json& v);
Decoded<RecordDecisionInput> decode_record_lifecycle_decision_input(const nlohmann::json& v);
Decoded<RecordDecisionInput> decode_record_revoked_decision_input(const nlohmann::json& v);
Decoded<FinalizeOperationInput> decode_finalize_operation_input(const nlohmann::json& v);
// Called for block as well as for compensation, despite the name.
Decoded<CompleteCompensationInput> decode_complete_compensation_input(const nlohmann::json& v);
Decoded<ContainInterruptedSaveAsInput> decode_contain_interrupted_save_as_input(const nlohmann::json& v);
Decoded<ReconcileInterruptedSaveAsInput> decode_reconcile_interrupted_save_as_input(const nlohmann::json& v);
Decoded<ContainPrePresentationMissingBindingInput> decode_contain_pre_presentation_missing_binding_input(
    const nlohmann::json& v);

}  // namespace db::save_as
