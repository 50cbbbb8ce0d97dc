/*
 * Converts a save-as operation record to ordered JSON and back. save_as_operation_to_json writes
 * the keys in a fixed order, and save_as_operation_from_json lists the same keys with a presence
 * rule and a reader bound to each member, for core::decode_record_as to apply. Enum members travel
 * as words: the writer takes them from text_of, and the readers built by vocabulary_field look
 * them up in the schema vocabulary. A member added to the record needs an entry in both functions,
 * or it is lost on a round trip.
 */
#include "db/save_as/record_json.h"

#include "core/json.h"
#include "db/schema/save_as_vocabulary.h"

namespace db::save_as {
namespace {

namespace vocabulary = db::schema::save_as_vocabulary;
namespace field = core::field;
using core::RecordField;
// In the field table R is paired with plain members and O with std::optional ones, which have a
// state for a missing key.
constexpr auto R = core::Presence::required;
constexpr auto O = core::Presence::optional;

// The word's position becomes the enum value, so the enumerators of E must be numbered from 0 in
// the order of words: a match at index 2 stores static_cast<E>(2). Inserting or moving a word
// without the same change to the enum shifts the meaning of the values after it.
template <class E, std::size_t N>
core::FieldRead vocabulary_field(E& out, const std::array<std::string_view, N>& words) {
  // Captures out and words by reference, so the reader may not outlive the member it fills or the
  // word array.
  return [&out, &words](const nlohmann::json& v, core::TypeWording types) -> std::expected<void, std::string> {
    std::size_t index = 0;
    auto r = field::one_of(index, {words.begin(), words.end()})(v, types);
    // Written only on success; an unknown word leaves out as it was, and the error is passed on.
    if (r) out = static_cast<E>(index);
    return r;
  };
}

}  // namespace

core::FieldRead stage_field(SaveAsOperationStage& out) { return vocabulary_field(out, vocabulary::stage); }
// Serves both the d1 and the d2 commit state, which share one vocabulary.
core::FieldRead commit_state_field(SaveAsCommitState& out) { return vocabulary_field(out, vocabulary::commit_state); }
core::FieldRead reconciliation_state_field(SaveAsReconciliationState& out) {
  return vocabulary_field(out, vocabulary::reconciliation_state);
}
// Adds null to what the vocabulary lookup accepts, because vocabulary_field writes to a plain enum
// and has no value for unset.
core::FieldRead failure_code_field(std::optional<SaveAsFailureCode>& out) {
  return [&out](const nlohmann::json& v, core::TypeWording types) -> std::expected<void, std::string> {
    if (v.is_null()) {
      // Clears a value left from before, so null ends in the same state whatever the target held.
      out.reset();
      return {};
    }
    // A local takes the lookup so that a failed one does not touch the optional. The inner reader
    // refers to this local but is run at once, within its lifetime.
    SaveAsFailureCode code{};
    auto r = vocabulary_field(code, vocabulary::failure_code)(v, types);
    if (r) out = code;
    return r;
  };
}

// Unset optionals are written as null and not left out, so the output has the same 45 keys for
// each record.
nlohmann::ordered_json save_as_operation_to_json(const SaveAsOperationRecord& r) {
  nlohmann::ordered_json o;
  o["operationId"] = r.operation_id;
  o["revision"] = r.revision;
  o["commitFenceRevision"] = r.commit_fence_revision;
  o["operationGeneration"] = r.operation_generation;
  o["producerProcessGeneration"] = r.producer_process_generation;
  o["ownerType"] = r.owner_type;
  o["ownerId"] = r.owner_id;
  o["channel"] = r.channel;
  o["sourceWindowRole"] = r.source_window_role;
  o["sourceFileRefId"] = core::ordered_json_or_null(r.source_file_ref_id);
  o["sourcePathIdentityKey"] = r.source_path_identity_key;
  // Read back as text, like the d1 and d2 readback revisions, while revision, claimRevision and
  // observationRevision are integers.
  o["sourceRevision"] = r.source_revision;
  o["sourceRuntimeGeneration"] = r.source_runtime_generation;
  o["snapshotSha256"] = r.snapshot_sha256;
  o["snapshotByteLength"] = r.snapshot_byte_length;
  o["encodingContractVersion"] = r.encoding_contract_version;
  o["newlineContractVersion"] = r.newline_contract_version;
  o["targetDisplayPath"] = r.target_display_path;
  o["targetPathIdentityKey"] = r.target_path_identity_key;
  o["targetLocationMode"] = r.target_location_mode;
  o["targetParentPathIdentityKey"] = r.target_parent_path_identity_key;
  o["targetParentPhysicalIdentityHash"] = r.target_parent_physical_identity_hash;
  o["d1PhysicalIdentityHash"] = core::ordered_json_or_null(r.d1_physical_identity_hash);
  o["d1ReadbackSha256"] = core::ordered_json_or_null(r.d1_readback_sha256);
  o["d1ReadbackRevision"] = core::ordered_json_or_null(r.d1_readback_revision);
  o["d1ByteLength"] = core::ordered_json_or_null(r.d1_byte_length);
  o["d1ProofGeneration"] = core::ordered_json_or_null(r.d1_proof_generation);
  o["targetFileRefId"] = core::ordered_json_or_null(r.target_file_ref_id);
  o["d2ReadbackRevision"] = core::ordered_json_or_null(r.d2_readback_revision);
  o["containmentFenceToken"] = core::ordered_json_or_null(r.containment_fence_token);
  o["reconciliationResultCode"] = core::ordered_json_or_null(r.reconciliation_result_code);
  o["reconciliationResolvedAt"] = core::ordered_json_or_null(r.reconciliation_resolved_at);
  // Written as words instead of enum numbers; they must be the ones in the vocabulary for
  // stage_field and its siblings to read them back.
  o["stage"] = text_of(r.stage);
  o["d1CommitState"] = text_of(r.d1_commit_state);
  o["d2CommitState"] = text_of(r.d2_commit_state);
  o["reconciliationState"] = text_of(r.reconciliation_state);
  // Spelled out because the optional holds an enum that first has to go through text_of; the
  // default-constructed JSON value is null.
  o["blockingCode"] = r.blocking_code ? nlohmann::ordered_json(text_of(*r.blocking_code)) : nlohmann::ordered_json();
  o["claimToken"] = core::ordered_json_or_null(r.claim_token);
  o["claimRevision"] = core::ordered_json_or_null(r.claim_revision);
  o["claimProcessGeneration"] = core::ordered_json_or_null(r.claim_process_generation);
  o["observationGeneration"] = core::ordered_json_or_null(r.observation_generation);
  o["observationRevision"] = core::ordered_json_or_null(r.observation_revision);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["terminalAt"] = core::ordered_json_or_null(r.terminal_at);
  return o;
}

std::expected<SaveAsOperationRecord, std::string> save_as_operation_from_json(const nlohmann::json& value) {
  return core::decode_record_as<SaveAsOperationRecord>(
      value, "SaveAsOperationRecord", core::RecordFamily::standard, [](SaveAsOperationRecord& r) {
        // Built anew for each decode, since the readers hold references to the members of this
        // particular r, which must stay in place until they have run. Pairing a key with the wrong
        // member of the same type would still compile, so compare each entry with its line in
        // save_as_operation_to_json, which uses the same order.
        return std::vector<RecordField>{
            {"operationId", R, field::text(r.operation_id)},
            {"revision", R, field::i64(r.revision)},
            {"commitFenceRevision", R, field::i64(r.commit_fence_revision)},
            {"operationGeneration", R, field::i64(r.operation_generation)},
            {"producerProcessGeneration", R, field::text(r.producer_process_generation)},
            {"ownerType", R, field::text(r.owner_type)},
            {"ownerId", R, field::text(r.owner_id)},
            {"channel", R, field::text(r.channel)},
            {"sourceWindowRole", R, field::text(r.source_window_role)},
            {"sourceFileRefId", O, field::opt_text(r.source_file_ref_id)},
            {"sourcePathIdentityKey", R, field::text(r.source_path_identity_key)},
            {"sourceRevision", R, field::text(r.source_revision)},
            {"sourceRuntimeGeneration", R, field::i64(r.source_runtime_generation)},
            {"snapshotSha256", R, field::text(r.snapshot_sha256)},
            {"snapshotByteLength", R, field::i64(r.snapshot_byte_length)},
            {"encodingContractVersion", R, field::text(r.encoding_contract_version)},
            {"newlineContractVersion", R, field::text(r.newline_contract_version)},
            {"targetDisplayPath", R, field::text(r.target_display_path)},
            {"targetPathIdentityKey", R, field::text(r.target_path_identity_key)},
            {"targetLocationMode", R, field::text(r.target_location_mode)},
            {"targetParentPathIdentityKey", R, field::text(r.target_parent_path_identity_key)},
            {"targetParentPhysicalIdentityHash", R, field::text(r.target_parent_physical_identity_hash)},
            {"d1PhysicalIdentityHash", O, field::opt_text(r.d1_physical_identity_hash)},
            {"d1ReadbackSha256", O, field::opt_text(r.d1_readback_sha256)},
            {"d1ReadbackRevision", O, field::opt_text(r.d1_readback_revision)},
            {"d1ByteLength", O, field::opt_i64(r.d1_byte_length)},
            {"d1ProofGeneration", O, field::opt_i64(r.d1_proof_generation)},
            {"targetFileRefId", O, field::opt_text(r.target_file_ref_id)},
            {"d2ReadbackRevision", O, field::opt_text(r.d2_readback_revision)},
            {"containmentFenceToken", O, field::opt_text(r.containment_fence_token)},
            {"reconciliationResultCode", O, field::opt_text(r.reconciliation_result_code)},
            {"reconciliationResolvedAt", O, field::opt_text(r.reconciliation_resolved_at)},
            {"stage", R, stage_field(r.stage)},
            {"d1CommitState", R, commit_state_field(r.d1_commit_state)},
            {"d2CommitState", R, commit_state_field(r.d2_commit_state)},
            {"reconciliationState", R, reconciliation_state_field(r.reconciliation_state)},
            {"blockingCode", O, failure_code_field(r.blocking_code)},
            {"claimToken", O, field::opt_text(r.claim_token)},
            {"claimRevision", O, field::opt_i64(r.claim_revision)},
            {"claimProcessGeneration", O, field::opt_text(r.claim_process_generation)},
            {"observationGeneration", O, field::opt_i64(r.observation_generation)},
            {"observationRevision", O, field::opt_i64(r.observation_revision)},
            {"createdAt", R, field::text(r.created_at)},
            {"updatedAt", R, field::text(r.updated_at)},
            {"terminalAt", O, field::opt_text(r.terminal_at)}};
      });
}

}  // namespace db::save_as
