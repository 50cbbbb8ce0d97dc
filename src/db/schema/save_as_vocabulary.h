// The vocabularies of the save-as operation record, candidate custody and finalization, each
// listed once in its declaration order; the table CHECK constraints take their words from here.
#pragma once
#include <array>
#include <string_view>

namespace db::schema::save_as_vocabulary {

// Five of these 14 stages are not in live_stage: completed, finalization_compensated,
// pre_d1_closed, reconciliation_blocked and d2_reconciled_terminal. A new stage has to be weighed
// for both lists. SQLite keeps the CHECK text in the file, so a word added here reaches an
// existing table only when that table is rebuilt.
inline constexpr std::array<std::string_view, 14> stage = {
    "pre_d1_claimed",     "d1_commit_unknown",        "d1_confirmed",   "d2_commit_unknown",
    "d2_confirmed",       "r3_activation_pending",    "p4_presentation_pending", "completed",
    "finalization_compensated", "pre_d1_closed",      "reconciliation_blocked",  "d2_reconciliation_contained",
    "d2_reconciliation_conflict", "d2_reconciled_terminal"};
// Stages in which an operation still holds its target path.
inline constexpr std::array<std::string_view, 9> live_stage = {
    "pre_d1_claimed", "d1_commit_unknown", "d1_confirmed", "d2_commit_unknown", "d2_confirmed",
    "r3_activation_pending", "p4_presentation_pending", "d2_reconciliation_contained", "d2_reconciliation_conflict"};
// The array size must follow the list: with too few words std::array fills up with empty views,
// which would become '' in a constraint, while too many do not compile.
inline constexpr std::array<std::string_view, 4> commit_state = {"not_started", "unknown", "confirmed", "blocked"};
// Migration 45 spells 'pending' and 'claimed' out in the WHERE clause of its index, so renaming
// either word here does not change that index.
inline constexpr std::array<std::string_view, 5> reconciliation_state = {"not_required", "pending", "claimed",
                                                                        "resolved", "blocked"};
// 28 codes begin with SAVE_AS_ and 12 with D2_UNKNOWN_, together the 40 of the array size.
inline constexpr std::array<std::string_view, 40> failure_code = {
    "SAVE_AS_SOURCE_SNAPSHOT_INVALID",
    "SAVE_AS_SOURCE_REVISION_STALE",
    "SAVE_AS_RUNTIME_GENERATION_STALE",
    "SAVE_AS_TARGET_CANDIDATE_INVALID",
    "SAVE_AS_SOURCE_TARGET_SAME_PATH",
    "SAVE_AS_SOURCE_TARGET_SAME_PHYSICAL",
    "SAVE_AS_TARGET_ALREADY_EXISTS",
    "SAVE_AS_PARENT_MISSING",
    "SAVE_AS_PERMISSION_DENIED",
    "SAVE_AS_PATH_INVALID",
    "SAVE_AS_GUARD_CONFLICT",
    "SAVE_AS_GUARD_STALE",
    "SAVE_AS_GUARD_RELEASE_FAILED",
    "SAVE_AS_J0_CLAIM_CONFLICT",
    "SAVE_AS_J0_CAS_CONFLICT",
    "SAVE_AS_J0_RESPONSE_LOSS",
    "SAVE_AS_D1_WRITE_FAILED",
    "SAVE_AS_D1_FLUSH_FAILED",
    "SAVE_AS_D1_SYNC_FAILED",
    "SAVE_AS_D1_READBACK_FAILED",
    "SAVE_AS_D1_READBACK_MISMATCH",
    "SAVE_AS_ENCODING_NEWLINE_MISMATCH",
    "SAVE_AS_HANDOFF_MISMATCH",
    "SAVE_AS_HANDOFF_ALREADY_CONSUMED",
    "SAVE_AS_OPERATION_STALE",
    "SAVE_AS_CANCELLED_PRE_D1",
    "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN",
    "SAVE_AS_FORMAL_RESOURCE_ISOLATION_VIOLATION",
    "D2_UNKNOWN_IDENTITY_INCOMPLETE",
    "D2_UNKNOWN_PHYSICAL_TARGET_MISSING",
    "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH",
    "D2_UNKNOWN_FENCE_CONFLICT",
    "D2_UNKNOWN_STALE_PERMIT",
    "D2_UNKNOWN_FILE_REF_CONFLICT",
    "D2_UNKNOWN_COMPETING_OPERATION",
    "D2_UNKNOWN_UNEXPECTED_FINALIZATION",
    "D2_UNKNOWN_UNEXPECTED_CUSTODY",
    "D2_UNKNOWN_LATE_WRITER_REJECTED",
    "D2_UNKNOWN_TERMINAL_STATE_CONFLICT",
    "D2_UNKNOWN_SOURCE_UNRESOLVED"};
// Result codes the reconciliation column may never hold (they name stages, not results).
inline constexpr std::array<std::string_view, 6> forbidden_reconciliation_result_code = {
    "contained", "conflict", "reconciled_terminal", "d2_reconciliation_contained", "d2_reconciliation_conflict",
    "d2_reconciled_terminal"};
// "conflict" is a valid action type although the list above forbids it as a reconciliation result
// code. The two lists serve different columns and must not be merged.
inline constexpr std::array<std::string_view, 4> reconciliation_action_type = {"containment", "confirm",
                                                                              "dismiss_notice", "conflict"};
// The closing word here is "resolved", while the custody state is spelled "cleanup_resolved"; one
// does not satisfy a check built from the other list.
inline constexpr std::array<std::string_view, 7> custody_authority = {
    "r3_authority", "shared_recovery", "outputs_adapter", "outputs_lifecycle", "installed_session", "durable_cleanup",
    "resolved"};
inline constexpr std::array<std::string_view, 11> custody_state = {
    "activation_planned", "activated_held",   "transfer_pending", "transferred",      "close_pending",
    "residual_unclaimed", "cleanup_claimed",  "cleanup_retryable", "cleanup_blocked", "cleanup_resolved",
    "process_generation_retired"};
// "compensated" belongs to this list only. The matching operation stage is
// "finalization_compensated", the word migration 47 searches for in the stored operations table.
inline constexpr std::array<std::string_view, 12> finalization_state = {
    "presentation_completed", "lifecycle_install_pending", "lifecycle_prepared", "lifecycle_installed",
    "finalization_pending",   "finalized",                 "lifecycle_rejected", "revoke_pending",
    "revoked",                "compensation_pending",      "compensated",        "finalization_blocked"};
// Upper case is part of the value, since SQLite compares text case-sensitively by default.
inline constexpr std::array<std::string_view, 8> terminal_outcome_code = {
    "TERMINAL_SUCCESS", "TERMINAL_REJECT", "TERMINAL_CANCEL", "RETRYABLE_PRESENTATION_FAILURE",
    "STALE_OPERATION",  "STALE_PROCESS",   "CONFLICTING_CALLBACK", "UNKNOWN"};
// Decisions carry no prefix: "prepared", "installed" and "rejected" here correspond in spelling to
// "lifecycle_prepared", "lifecycle_installed" and "lifecycle_rejected" among the finalization
// states.
inline constexpr std::array<std::string_view, 7> lifecycle_decision = {
    "prepared", "installed", "rejected", "stale", "owner_unavailable", "identity_mismatch", "install_failed"};

}  // namespace db::schema::save_as_vocabulary
