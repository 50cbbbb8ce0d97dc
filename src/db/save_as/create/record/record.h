// The durable record of one save-as operation: the value that mirrors a row of
// manuscript_save_as_operations field for field, its four vocabularies and their texts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace db::save_as {

enum class SaveAsOperationStage {
  pre_d1_claimed,
  d1_commit_unknown,
  d1_confirmed,
  d2_commit_unknown,
  d2_confirmed,
  r3_activation_pending,
  p4_presentation_pending,
  completed,
  finalization_compensated,
  pre_d1_closed,
  reconciliation_blocked,
  d2_reconciliation_contained,
  d2_reconciliation_conflict,
  d2_reconciled_terminal,
};

enum class SaveAsCommitState { not_started, unknown, confirmed, blocked };

enum class SaveAsReconciliationState { not_required, pending, claimed, resolved, blocked };

enum class SaveAsFailureCode {
  source_snapshot_invalid,
  source_revision_stale,
  runtime_generation_stale,
  target_candidate_invalid,
  source_target_same_path,
  source_target_same_physical,
  target_already_exists,
  parent_missing,
  permission_denied,
  path_invalid,
  guard_conflict,
  guard_stale,
  guard_release_failed,
  j0_claim_conflict,
  j0_cas_conflict,
  j0_response_loss,
  d1_write_failed,
  d1_flush_failed,
  d1_sync_failed,
  d1_readback_failed,
  d1_readback_mismatch,
  encoding_newline_mismatch,
  handoff_mismatch,
  handoff_already_consumed,
  operation_stale,
  cancelled_pre_d1,
  physical_effect_unknown,
  formal_resource_isolation_violation,
  d2_unknown_identity_incomplete,
  d2_unknown_physical_target_missing,
  d2_unknown_physical_proof_mismatch,
  d2_unknown_fence_conflict,
  d2_unknown_stale_permit,
  d2_unknown_file_ref_conflict,
  d2_unknown_competing_operation,
  d2_unknown_unexpected_finalization,
  d2_unknown_unexpected_custody,
  d2_unknown_late_writer_rejected,
  d2_unknown_terminal_state_conflict,
  d2_unknown_source_unresolved,
};

// Texts, the same in JSON and in the columns ("pre_d1_claimed", "SAVE_AS_PARENT_MISSING").
std::string_view text_of(SaveAsOperationStage v);
std::string_view text_of(SaveAsCommitState v);
std::string_view text_of(SaveAsReconciliationState v);
std::string_view text_of(SaveAsFailureCode v);
// Exactly one of the texts (case-sensitive, no trimming), or nullopt.
std::optional<SaveAsOperationStage> parse_stage(std::string_view text);
std::optional<SaveAsCommitState> parse_commit_state(std::string_view text);
std::optional<SaveAsReconciliationState> parse_reconciliation_state(std::string_view text);
std::optional<SaveAsFailureCode> parse_failure_code(std::string_view text);

// Terminal: the record's own transitions end there. Live: the operation still holds its target.
bool is_terminal(SaveAsOperationStage stage);
bool is_live(SaveAsOperationStage stage);

// The nineteen fields that never change after creation: the record holds them, and a caller's
// expectation states them.
struct SaveAsOperationIdentity {
  std::int64_t operation_generation = 0;
  std::string producer_process_generation;
  std::string owner_type;
  std::string owner_id;
  std::string channel;
  std::string source_window_role;
  std::optional<std::string> source_file_ref_id;
  std::string source_path_identity_key;
  std::string source_revision;
  std::int64_t source_runtime_generation = 0;
  std::string snapshot_sha256;
  std::int64_t snapshot_byte_length = 0;
  std::string encoding_contract_version;
  std::string newline_contract_version;
  std::string target_display_path;
  std::string target_path_identity_key;
  std::string target_location_mode;
  std::string target_parent_path_identity_key;
  std::string target_parent_physical_identity_hash;

  bool operator==(const SaveAsOperationIdentity&) const = default;
};

// The 45 fields. JSON keys, columns and the positional form put `operation_id`, `revision` and
// `commit_fence_revision` first, then the identity, then the rest in declaration order.
struct SaveAsOperationRecord : SaveAsOperationIdentity {
  std::string operation_id;
  std::int64_t revision = 0;
  std::int64_t commit_fence_revision = 0;
  std::optional<std::string> d1_physical_identity_hash;
  std::optional<std::string> d1_readback_sha256;
  std::optional<std::string> d1_readback_revision;
  std::optional<std::int64_t> d1_byte_length;
  std::optional<std::int64_t> d1_proof_generation;
  std::optional<std::string> target_file_ref_id;
  std::optional<std::string> d2_readback_revision;
  std::optional<std::string> containment_fence_token;
  std::optional<std::string> reconciliation_result_code;
  std::optional<std::string> reconciliation_resolved_at;
  SaveAsOperationStage stage = SaveAsOperationStage::pre_d1_claimed;
  SaveAsCommitState d1_commit_state = SaveAsCommitState::not_started;
  SaveAsCommitState d2_commit_state = SaveAsCommitState::not_started;
  SaveAsReconciliationState reconciliation_state = SaveAsReconciliationState::not_required;
  std::optional<SaveAsFailureCode> blocking_code;
  std::optional<std::string> claim_token;
  std::optional<std::int64_t> claim_revision;
  std::optional<std::string> claim_process_generation;
  std::optional<std::int64_t> observation_generation;
  std::optional<std::int64_t> observation_revision;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> terminal_at;

  // All 45 fields equal, texts byte for byte.
  bool operator==(const SaveAsOperationRecord&) const = default;
};

// "stage/d1/d2/reconciliation@revision", e.g. "pre_d1_claimed/not_started/not_started/not_required@0".
std::string format_save_as_composite_state(const SaveAsOperationRecord& record);
std::string format_save_as_composite_state(SaveAsOperationStage stage, SaveAsCommitState d1, SaveAsCommitState d2,
                                           SaveAsReconciliationState reconciliation, std::int64_t revision);

}  // namespace db::save_as
