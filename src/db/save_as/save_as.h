// Save as: a manuscript written to a new file and made a manuscript of its owner, in stages that
// each leave a durable row (manuscript_save_as_operations) saying what is on disk, so a crash at
// any point is either continued or contained on the next start. This is the folder's one face:
// the app includes only this header; the rooms below are the implementation.
//
// Stage (the row's `stage` text)  What is on disk                          Handled in
// pre_d1_claimed                  nothing yet; the target is reserved      create/create.cpp,
//                                                                          create/observation_claim.cpp
// pre_d1_closed (terminal)        nothing; closed before the first write   create/transition.cpp,
//                                                                          create/pre_d1_sweep.cpp
// d1_commit_unknown               the new file may or may not exist        create/d1/create_new.cpp
// d1_confirmed                    the new file, its bytes proven by        create/d1/create_new.cpp
//                                 read-back; no `file_refs` row yet
// d2_commit_unknown               the file; its `file_refs` row may or     create/transition.cpp (entered),
//                                 may not be committed                     commit/unknown/ (contained)
// d2_confirmed                    the file and its `file_refs` row         commit/atomic_commit.cpp
// d2_reconciliation_contained     as d2_commit_unknown, fenced off from    commit/unknown/containment.cpp
//                                 a late writer until confirmed
// d2_reconciliation_conflict      as above, found not to match; blocked    commit/unknown/containment.cpp,
//   (terminal)                                                             commit/unknown/confirm.cpp
// d2_reconciled_terminal          the file and its row, confirmed after    commit/unknown/confirm.cpp
//   (terminal)                    containment
// r3_activation_pending           the file and its row; the candidate      create/transition.cpp (entered),
//                                 is opened under a custody receipt        custody/
// p4_presentation_pending         as above; the page is being shown the    finalization/presentation.cpp,
//                                 saved manuscript                         finalization/decisions.cpp
// completed (terminal)            the file and its row, now the owner's    finalization/ending.cpp
//                                 manuscript
// reconciliation_blocked          whatever the blocked stage left; held    create/transition.cpp,
//   (terminal to its own moves)   for an explicit decision                 finalization/interrupted.cpp,
//                                                                          finalization/window_p_containment.cpp
// finalization_compensated        the file and its row kept; the save is   finalization/interrupted.cpp
//   (terminal)                    undone on the owner's side
//
// Rooms: create/ (the record and its row, transitions, the observation claim, the first write
// in create/d1/), commit/ (target registration, the atomic commit, commit/unknown/ for a commit
// whose outcome is unknown: check, containment, confirmation, receipts), custody/ (who holds the
// opened candidate file), finalization/ (presentation, decisions, ending, interrupted and
// window-P containment; its row in finalization/record/). A row lists its fields once; row_fields.h
// turns that list into its columns and its read. Field groups that several inputs carry whole (the
// owner, the finalization lease, the candidate runtime) are in field_groups.h, each with the one
// binder fragment that lists its fields on the wire.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "db/database.h"
#include "shell/command.h"

namespace db::save_as {

// The record and the first write.
shell::Reply create_save_as_operation_command(shell::CommandCall& call);
shell::Reply transition_save_as_operation_command(shell::CommandCall& call);
shell::Reply readback_save_as_operation_command(shell::CommandCall& call);
shell::Reply list_reconcilable_save_as_operations_command(shell::CommandCall& call);
shell::Reply claim_save_as_operation_observation_command(shell::CommandCall& call);
shell::Reply save_as_create_new_with_readback_command(shell::CommandCall& call);

// The commit of the target's `file_refs` row, and a commit whose outcome is unknown. The write
// commands and the audit act as the running process (the save-as target guard authority's
// generation).
shell::Reply atomic_commit_save_as_d2_command(shell::CommandCall& call);
shell::Reply contain_unknown_save_as_d2_command(shell::CommandCall& call);
shell::Reply confirm_contained_save_as_d2_command(shell::CommandCall& call);
shell::Reply dismiss_contained_save_as_d2_notice_command(shell::CommandCall& call);
shell::Reply audit_terminal_save_as_d2_integrity_command(shell::CommandCall& call);
shell::Reply list_visible_save_as_d2_containment_command(shell::CommandCall& call);
shell::Reply list_reconciled_terminal_save_as_d2_operations_command(shell::CommandCall& call);

// Custody of the opened candidate file.
shell::Reply plan_save_as_candidate_custody_command(shell::CommandCall& call);
shell::Reply readback_save_as_candidate_custody_command(shell::CommandCall& call);
shell::Reply record_save_as_candidate_activation_command(shell::CommandCall& call);
shell::Reply record_save_as_candidate_recovery_activation_command(shell::CommandCall& call);
shell::Reply transfer_save_as_candidate_custody_command(shell::CommandCall& call);
shell::Reply claim_save_as_candidate_cleanup_command(shell::CommandCall& call);
shell::Reply record_save_as_candidate_cleanup_command(shell::CommandCall& call);

// Finalization: presentation, decisions, ending, and the interrupted ones.
shell::Reply readback_save_as_finalization_command(shell::CommandCall& call);
shell::Reply list_pending_save_as_finalizations_command(shell::CommandCall& call);
shell::Reply list_interrupted_save_as_finalizations_command(shell::CommandCall& call);
shell::Reply record_save_as_presentation_completed_command(shell::CommandCall& call);
shell::Reply issue_save_as_finalization_request_command(shell::CommandCall& call);
shell::Reply claim_save_as_finalization_command(shell::CommandCall& call);
shell::Reply record_save_as_lifecycle_decision_command(shell::CommandCall& call);
shell::Reply record_save_as_revoked_decision_command(shell::CommandCall& call);
shell::Reply finalize_save_as_operation_command(shell::CommandCall& call);
shell::Reply block_save_as_finalization_command(shell::CommandCall& call);
shell::Reply complete_save_as_finalization_compensation_command(shell::CommandCall& call);
shell::Reply contain_interrupted_save_as_finalization_command(shell::CommandCall& call);
shell::Reply reconcile_interrupted_save_as_preserving_target_command(shell::CommandCall& call);
shell::Reply contain_pre_presentation_missing_binding_save_as_command(shell::CommandCall& call);

// At start-up: every operation in pre_d1_claimed whose claim belongs to another process than
// `process_generation` moves to pre_d1_closed with "SAVE_AS_CANCELLED_PRE_D1". Nothing exists on
// disk before the first write, and only the process that holds the target guard may write, so
// such a claim can never be continued; left alone it would reserve its target path and keep its
// owner from being deleted. Answers how many were closed; an operation another writer moved
// meanwhile is left as it is.
std::expected<int, std::string> close_earlier_pre_d1_claims(Connection& conn, std::string_view process_generation,
                                                            const core::WallClock& clock);

}  // namespace db::save_as
