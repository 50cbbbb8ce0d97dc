// The record as JSON: an object of all 45 keys in declaration order (absent values as null), and
// its reader on the one decoding frame (an object by key, or the 45 values by position). The
// fields are listed once below, for both writers and the reader; an expectation repeats the
// identity, the states and the claim by the same lists.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/field_list.h"
#include "core/record_frame.h"
#include "db/save_as/create/record/record.h"

namespace db::save_as {

// The presence marks of the save-as field lists.
inline constexpr auto R = core::Presence::required;
inline constexpr auto O = core::Presence::optional;

// The source snapshot a save-as writes out: the source's path and revision, and the digest,
// length and text contracts of the frozen bytes (the identity's, and the first write's proof).
inline constexpr auto source_snapshot_fields = [](auto& r, auto&& v) {
  v("sourcePathIdentityKey", r.source_path_identity_key);
  v("sourceRevision", r.source_revision);
  v("sourceRuntimeGeneration", r.source_runtime_generation);
  v("snapshotSha256", r.snapshot_sha256);
  v("snapshotByteLength", r.snapshot_byte_length);
  v("encodingContractVersion", r.encoding_contract_version);
  v("newlineContractVersion", r.newline_contract_version);
};

// The nineteen identity fields, in the record's order.
inline constexpr auto identity_fields = [](auto& r, auto&& v) {
  v("operationGeneration", r.operation_generation);
  v("producerProcessGeneration", r.producer_process_generation);
  v("ownerType", r.owner_type);
  v("ownerId", r.owner_id);
  v("channel", r.channel);
  v("sourceWindowRole", r.source_window_role);
  v("sourceFileRefId", r.source_file_ref_id);
  source_snapshot_fields(r, v);
  v("targetDisplayPath", r.target_display_path);
  v("targetPathIdentityKey", r.target_path_identity_key);
  v("targetLocationMode", r.target_location_mode);
  v("targetParentPathIdentityKey", r.target_parent_path_identity_key);
  v("targetParentPhysicalIdentityHash", r.target_parent_physical_identity_hash);
};

// The four states of the composite state text.
inline constexpr auto state_fields = [](auto& r, auto&& v) {
  v("stage", r.stage);
  v("d1CommitState", r.d1_commit_state);
  v("d2CommitState", r.d2_commit_state);
  v("reconciliationState", r.reconciliation_state);
};

// The claim and observation tokens.
inline constexpr auto claim_fields = [](auto& r, auto&& v) {
  v("claimToken", r.claim_token);
  v("claimRevision", r.claim_revision);
  v("claimProcessGeneration", r.claim_process_generation);
  v("observationGeneration", r.observation_generation);
  v("observationRevision", r.observation_revision);
};

// All 45 fields in declaration order.
inline constexpr auto operation_fields = [](auto& r, auto&& v) {
  v("operationId", r.operation_id);
  v("revision", r.revision);
  v("commitFenceRevision", r.commit_fence_revision);
  identity_fields(r, v);
  v("d1PhysicalIdentityHash", r.d1_physical_identity_hash);
  v("d1ReadbackSha256", r.d1_readback_sha256);
  v("d1ReadbackRevision", r.d1_readback_revision);
  v("d1ByteLength", r.d1_byte_length);
  v("d1ProofGeneration", r.d1_proof_generation);
  v("targetFileRefId", r.target_file_ref_id);
  v("d2ReadbackRevision", r.d2_readback_revision);
  v("containmentFenceToken", r.containment_fence_token);
  v("reconciliationResultCode", r.reconciliation_result_code);
  v("reconciliationResolvedAt", r.reconciliation_resolved_at);
  state_fields(r, v);
  v("blockingCode", r.blocking_code);
  claim_fields(r, v);
  v("createdAt", r.created_at);
  v("updatedAt", r.updated_at);
  v("terminalAt", r.terminal_at);
};

// Binds the record's fields on the decoding frame, its vocabularies included.
struct SaveAsFieldBind : core::FieldBind {
  using core::FieldBind::operator();
  void operator()(std::string_view key, SaveAsOperationStage& member);
  void operator()(std::string_view key, SaveAsCommitState& member);
  void operator()(std::string_view key, SaveAsReconciliationState& member);
  void operator()(std::string_view key, std::optional<SaveAsFailureCode>& member);
};

// Decodes a save-as command's input record on the one frame, in the standard wording.
template <class T, class Fields>
std::expected<T, std::string> decode_input(const nlohmann::json& value, std::string_view record, Fields fields) {
  return core::decode_record_as<T>(value, record, core::RecordFamily::standard, fields);
}

nlohmann::ordered_json save_as_operation_to_json(const SaveAsOperationRecord& record);
// The same object's compact text (what dump_json gives for the value above) appended to `out`,
// for listings written straight into one reply text.
void append_save_as_operation_json(const SaveAsOperationRecord& record, std::string& out);
// The error is the reader's message for the "invalid args" text.
std::expected<SaveAsOperationRecord, std::string> save_as_operation_from_json(const nlohmann::json& value);

// Binders for the vocabularies, for the save-as inputs that carry them.
core::FieldRead stage_field(SaveAsOperationStage& out);
core::FieldRead commit_state_field(SaveAsCommitState& out);
core::FieldRead reconciliation_state_field(SaveAsReconciliationState& out);
core::FieldRead failure_code_field(std::optional<SaveAsFailureCode>& out);

}  // namespace db::save_as
