#include "db/save_as/create/record/record_json.h"

#include <charconv>

#include "core/json.h"
#include "db/schema/save_as_vocabulary.h"

namespace db::save_as {
namespace {

namespace vocabulary = db::schema::save_as_vocabulary;
namespace field = core::field;
using core::RecordField;

template <class E, std::size_t N>
core::FieldRead vocabulary_field(E& out, const std::array<std::string_view, N>& words) {
  return [&out, &words](const nlohmann::json& v, core::TypeWording types) -> std::expected<void, std::string> {
    std::size_t index = 0;
    auto r = field::one_of(index, {words.begin(), words.end()})(v, types);
    if (r) out = static_cast<E>(index);
    return r;
  };
}

// Every field in declaration order, handed to `put` with its key; one list for both writers.
template <class Put>
void put_fields(const SaveAsOperationRecord& r, Put&& put) {
  put("operationId", r.operation_id);
  put("revision", r.revision);
  put("commitFenceRevision", r.commit_fence_revision);
  put("operationGeneration", r.operation_generation);
  put("producerProcessGeneration", r.producer_process_generation);
  put("ownerType", r.owner_type);
  put("ownerId", r.owner_id);
  put("channel", r.channel);
  put("sourceWindowRole", r.source_window_role);
  put("sourceFileRefId", r.source_file_ref_id);
  put("sourcePathIdentityKey", r.source_path_identity_key);
  put("sourceRevision", r.source_revision);
  put("sourceRuntimeGeneration", r.source_runtime_generation);
  put("snapshotSha256", r.snapshot_sha256);
  put("snapshotByteLength", r.snapshot_byte_length);
  put("encodingContractVersion", r.encoding_contract_version);
  put("newlineContractVersion", r.newline_contract_version);
  put("targetDisplayPath", r.target_display_path);
  put("targetPathIdentityKey", r.target_path_identity_key);
  put("targetLocationMode", r.target_location_mode);
  put("targetParentPathIdentityKey", r.target_parent_path_identity_key);
  put("targetParentPhysicalIdentityHash", r.target_parent_physical_identity_hash);
  put("d1PhysicalIdentityHash", r.d1_physical_identity_hash);
  put("d1ReadbackSha256", r.d1_readback_sha256);
  put("d1ReadbackRevision", r.d1_readback_revision);
  put("d1ByteLength", r.d1_byte_length);
  put("d1ProofGeneration", r.d1_proof_generation);
  put("targetFileRefId", r.target_file_ref_id);
  put("d2ReadbackRevision", r.d2_readback_revision);
  put("containmentFenceToken", r.containment_fence_token);
  put("reconciliationResultCode", r.reconciliation_result_code);
  put("reconciliationResolvedAt", r.reconciliation_resolved_at);
  put("stage", text_of(r.stage));
  put("d1CommitState", text_of(r.d1_commit_state));
  put("d2CommitState", text_of(r.d2_commit_state));
  put("reconciliationState", text_of(r.reconciliation_state));
  put("blockingCode", r.blocking_code ? std::optional(text_of(*r.blocking_code)) : std::nullopt);
  put("claimToken", r.claim_token);
  put("claimRevision", r.claim_revision);
  put("claimProcessGeneration", r.claim_process_generation);
  put("observationGeneration", r.observation_generation);
  put("observationRevision", r.observation_revision);
  put("createdAt", r.created_at);
  put("updatedAt", r.updated_at);
  put("terminalAt", r.terminal_at);
}

// The compact text of one value, as dump_json writes the same value.
void append_value(std::string_view text, std::string& out) { core::append_json_text(text, out); }
void append_value(std::int64_t number, std::string& out) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}
template <class T>
void append_value(const std::optional<T>& value, std::string& out) {
  if (value) append_value(*value, out);
  else out += "null";
}

// The same value as a JSON value.
template <class T>
nlohmann::ordered_json value_of(const T& value) {
  return nlohmann::ordered_json(value);
}
template <class T>
nlohmann::ordered_json value_of(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

}  // namespace

core::FieldRead stage_field(SaveAsOperationStage& out) { return vocabulary_field(out, vocabulary::stage); }
core::FieldRead commit_state_field(SaveAsCommitState& out) { return vocabulary_field(out, vocabulary::commit_state); }
core::FieldRead reconciliation_state_field(SaveAsReconciliationState& out) {
  return vocabulary_field(out, vocabulary::reconciliation_state);
}
core::FieldRead failure_code_field(std::optional<SaveAsFailureCode>& out) {
  return [&out](const nlohmann::json& v, core::TypeWording types) -> std::expected<void, std::string> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    SaveAsFailureCode code{};
    auto r = vocabulary_field(code, vocabulary::failure_code)(v, types);
    if (r) out = code;
    return r;
  };
}

nlohmann::ordered_json save_as_operation_to_json(const SaveAsOperationRecord& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  put_fields(r, [&o](const char* key, const auto& value) { o[key] = value_of(value); });
  return o;
}

void append_save_as_operation_json(const SaveAsOperationRecord& r, std::string& out) {
  char separator = '{';
  put_fields(r, [&](const char* key, const auto& value) {
    out.push_back(separator);
    separator = ',';
    out.push_back('"');
    out.append(key);
    out.append("\":");
    append_value(value, out);
  });
  out.push_back('}');
}

std::expected<SaveAsOperationRecord, std::string> save_as_operation_from_json(const nlohmann::json& value) {
  return core::decode_record_as<SaveAsOperationRecord>(
      value, "SaveAsOperationRecord", core::RecordFamily::standard, [](SaveAsOperationRecord& r) {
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
