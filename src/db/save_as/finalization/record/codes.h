// The bare code texts of the finalization commands.
#pragma once
#include <string_view>

namespace db::save_as::code {

// Answers a failed begin, read, write, commit or token draw alike, so it does not tell the caller
// how far the command got. Repeating the command with the same input settles that, since a stored
// row is recognised as a replay.
inline constexpr std::string_view finalization_response_unknown = "SAVE_AS_FINALIZATION_RESPONSE_UNKNOWN";
inline constexpr std::string_view finalization_not_found = "SAVE_AS_FINALIZATION_NOT_FOUND";
// The custody reads fold a missing row, a storage failure and a wrongly typed column into this one
// code.
inline constexpr std::string_view finalization_custody_conflict = "SAVE_AS_FINALIZATION_CUSTODY_CONFLICT";
// Wider than its name: the presentation commands answer it for any failed guard, such as a wrong
// stage, a blank id or a generation out of range.
inline constexpr std::string_view finalization_revision_conflict = "SAVE_AS_FINALIZATION_REVISION_CONFLICT";
// A request already exists, but for another receipt or another lease.
inline constexpr std::string_view finalization_request_conflict = "SAVE_AS_FINALIZATION_REQUEST_CONFLICT";
inline constexpr std::string_view finalization_claim_conflict = "SAVE_AS_FINALIZATION_CLAIM_CONFLICT";
// A finalization row already exists with a different receipt or outcome; the stored one stays as
// it is.
inline constexpr std::string_view p4_outcome_acceptance_conflict = "SAVE_AS_P4_OUTCOME_ACCEPTANCE_CONFLICT";
inline constexpr std::string_view operation_not_found = "SAVE_AS_OPERATION_NOT_FOUND";
inline constexpr std::string_view decision_identity_mismatch = "SAVE_AS_LIFECYCLE_DECISION_IDENTITY_MISMATCH";
inline constexpr std::string_view decision_conflict = "SAVE_AS_LIFECYCLE_DECISION_CONFLICT";

inline constexpr std::string_view interrupted_response_unknown = "SAVE_AS_INTERRUPTED_CONTAINMENT_RESPONSE_UNKNOWN";
inline constexpr std::string_view interrupted_revision_conflict = "SAVE_AS_INTERRUPTED_CONTAINMENT_REVISION_CONFLICT";
inline constexpr std::string_view interrupted_identity_conflict = "SAVE_AS_INTERRUPTED_CONTAINMENT_IDENTITY_CONFLICT";
inline constexpr std::string_view interrupted_operation_failed = "SAVE_AS_INTERRUPTED_CONTAINMENT_OPERATION_FAILED:";
inline constexpr std::string_view interrupted_custody_failed = "SAVE_AS_INTERRUPTED_CONTAINMENT_CUSTODY_FAILED:";
inline constexpr std::string_view reconciliation_response_unknown = "SAVE_AS_INTERRUPTED_RECONCILIATION_RESPONSE_UNKNOWN";
inline constexpr std::string_view reconciliation_identity_conflict = "SAVE_AS_INTERRUPTED_RECONCILIATION_IDENTITY_CONFLICT";
inline constexpr std::string_view reconciliation_revision_conflict = "SAVE_AS_INTERRUPTED_RECONCILIATION_REVISION_CONFLICT";

inline constexpr std::string_view window_p_response_unknown = "SAVE_AS_WINDOW_P_CONTAINMENT_RESPONSE_UNKNOWN";
// Any finalization row of the operation leads here, whatever its state.
inline constexpr std::string_view window_p_finalization_exists = "SAVE_AS_WINDOW_P_FINALIZATION_ALREADY_EXISTS";
inline constexpr std::string_view window_p_identity_conflict = "SAVE_AS_WINDOW_P_CONTAINMENT_IDENTITY_CONFLICT";
// The count query itself failed. A query that ran but did not count exactly one target answers the
// identity conflict below instead.
inline constexpr std::string_view window_p_target_proof_failed = "SAVE_AS_WINDOW_P_TARGET_PROOF_FAILED";
inline constexpr std::string_view window_p_target_identity_conflict = "SAVE_AS_WINDOW_P_TARGET_IDENTITY_CONFLICT";
inline constexpr std::string_view window_p_source_proof_failed = "SAVE_AS_WINDOW_P_SOURCE_PROOF_FAILED";
// Found by comparing the rows as read, before any write; the revision conflict further down comes
// from the number of rows the updates changed.
inline constexpr std::string_view window_p_state_conflict = "SAVE_AS_WINDOW_P_CONTAINMENT_STATE_CONFLICT";
inline constexpr std::string_view window_p_process_still_current = "SAVE_AS_WINDOW_P_PROCESS_STILL_CURRENT";
// Ends in a colon because it is handed to failed_with together with the database error, where the
// codes without one go to fail alone.
inline constexpr std::string_view window_p_operation_failed = "SAVE_AS_WINDOW_P_CONTAINMENT_OPERATION_FAILED:";
inline constexpr std::string_view window_p_custody_failed = "SAVE_AS_WINDOW_P_CONTAINMENT_CUSTODY_FAILED:";
inline constexpr std::string_view window_p_revision_conflict = "SAVE_AS_WINDOW_P_CONTAINMENT_REVISION_CONFLICT";

}  // namespace db::save_as::code
