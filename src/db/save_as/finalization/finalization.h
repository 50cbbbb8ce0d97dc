// The finalization commands: each takes an open connection (the wrapper opens it after the input
// has been decoded) and answers the row or a bare code text.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/database.h"
#include "db/save_as/custody/receipt.h"
#include "db/save_as/finalization/inputs.h"
#include "db/save_as/finalization/record/reads.h"
#include "db/save_as/create/record/record.h"
#include "db/save_as/create/record/row.h"

namespace db::save_as {

// The list bound: 1 for a limit of 0, else the limit up to 1000.
std::int64_t finalization_list_bound(std::uint64_t limit);

std::expected<std::optional<SaveAsFinalizationRecord>, std::string> readback_save_as_finalization(
    Connection& conn, std::string_view operation_id);
std::expected<std::vector<SaveAsFinalizationRecord>, std::string> list_pending_save_as_finalizations(
    Connection& conn, std::uint64_t limit);
std::expected<std::vector<SaveAsFinalizationRecord>, std::string> list_interrupted_save_as_finalizations(
    Connection& conn, std::uint64_t limit);

FinalizationOutcome record_save_as_presentation_completed(Connection& conn, const RecordPresentationCompletedInput& in);
FinalizationOutcome issue_save_as_finalization_request(Connection& conn, const IssueFinalizationRequestInput& in);

// `process_generation` is the running process's, from the save-as target guard authority.
FinalizationOutcome claim_save_as_finalization(Connection& conn, const ClaimFinalizationInput& in,
                                               std::string_view process_generation);
FinalizationOutcome record_save_as_lifecycle_decision(Connection& conn, const RecordDecisionInput& in);
FinalizationOutcome record_save_as_revoked_decision(Connection& conn, const RecordDecisionInput& in);

FinalizationOutcome finalize_save_as_operation(Connection& conn, const FinalizeOperationInput& in);
// Block (`block` set) or compensation (clear).
FinalizationOutcome settle_save_as_finalization(Connection& conn, const CompleteCompensationInput& in, bool block);

// None when the operation belongs to the running process.
std::expected<std::optional<SaveAsFinalizationRecord>, std::string> contain_interrupted_save_as_finalization(
    Connection& conn, const ContainInterruptedSaveAsInput& in, std::string_view process_generation);
FinalizationOutcome reconcile_interrupted_save_as_preserving_target(Connection& conn,
                                                                    const ReconcileInterruptedSaveAsInput& in);

struct SaveAsWindowPContainmentResult {
  SaveAsOperationRecord operation;
  SaveAsCandidateCustodyReceipt custody;
  std::string blocking_code;
  bool source_proof_complete = false;
};
nlohmann::ordered_json serialize_save_as_window_p_containment_result(const SaveAsWindowPContainmentResult& result);
std::expected<SaveAsWindowPContainmentResult, std::string> contain_pre_presentation_missing_binding_save_as(
    Connection& conn, const ContainPrePresentationMissingBindingInput& in, std::string_view process_generation);

}  // namespace db::save_as
