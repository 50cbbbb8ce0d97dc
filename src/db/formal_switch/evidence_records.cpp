// The canonical evidence records and their digests.
#include <map>

#include "core/hex.h"
#include "core/sha256.h"
#include "db/formal_switch/evidence.h"

namespace db::formal_switch {
namespace {

using V = CanonicalValue;

// Digests enter a record as raw bytes, not as hex text. Changing that would alter the hash of each
// record that contains one.
V digest_value(const Digest& d) { return V::bytes(std::span<const std::uint8_t>(d)); }

CanonicalResult<std::string> record_bytes(std::vector<CanonicalField> fields) {
  return encode_canonical_record_bytes(V::object(std::move(fields)));
}

// Hashes the encoded bytes of the record. An encoding failure is passed on, so no digest is ever
// made from a partial record.
CanonicalResult<Digest> record_digest(std::vector<CanonicalField> fields) {
  auto bytes = record_bytes(std::move(fields));
  if (!bytes) return std::unexpected(bytes.error());
  return core::sha256(*bytes);
}

// The owner type is written as its text, which keeps the digests independent of the enum's numeric
// values.
V owner_type_value(const FormalSwitchImmutableEnvelopeV1& e) { return V::string(owner_type_text(e.owner_type)); }
V channel_value(const FormalSwitchImmutableEnvelopeV1& e) {
  return V::string(manuscript_channel_text(e.manuscript_channel));
}

// The fields' runs in the order given.
std::vector<CanonicalField> joined(std::initializer_list<std::vector<CanonicalField>> runs) {
  std::vector<CanonicalField> out;
  for (const auto& run : runs) out.insert(out.end(), run.begin(), run.end());
  return out;
}

// The operation and the owner and file it switches, as the transaction payload and the
// finalization result both name them.
std::vector<CanonicalField> operation_target_fields(const FormalSwitchImmutableEnvelopeV1& e) {
  // Changing a name or value here alters both the transaction payload and the finalization
  // identity, and identities already stored in envelopes would then no longer match.
  return {{"operationId", V::string(e.operation_id)},
          {"ownerType", owner_type_value(e)},
          {"ownerId", V::string(e.owner_id)},
          {"manuscriptChannel", channel_value(e)},
          {"targetFileRefIdentity", V::string(e.target_file_ref_identity)}};
}

}  // namespace

// Two lower-case digits per byte, so a byte of 10 becomes 0a. The post evidence and the
// confirmation digest are compared as this text, so the case must stay lower.
std::string digest_hex(const Digest& d) {
  return core::to_hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Covers each column that read_formal_switch_binding returns, timestamps included. A write that
// changes nothing but updated_at therefore gives a new digest, and classify no longer sees
// exact_pre. Owner type and channel come from the row itself, not from the envelope.
CanonicalResult<Digest> compute_formal_switch_binding_digest(const FormalSwitchBindingRow& b) {
  return record_digest({{"digestVersion", V::string("BindingDigestV1")},
                        {"canonicalEncodingVersion", V::string(canonical_encoding_version)},
                        {"bindingId", V::string(b.id)},
                        {"ownerType", V::string(b.owner_type)},
                        {"ownerId", V::string(b.owner_id)},
                        {"manuscriptChannel", V::string(b.manuscript_channel)},
                        {"currentFileRefId", V::optional_string(b.current_file_ref_id)},
                        {"defaultManuscriptFileRefId", V::optional_string(b.default_manuscript_file_ref_id)},
                        {"defaultFolderFileRefId", V::optional_string(b.default_folder_file_ref_id)},
                        {"schemaVersion", V::i64(b.schema_version)},
                        {"createdAt", V::string(b.created_at)},
                        {"updatedAt", V::string(b.updated_at)},
                        {"deletedAt", V::optional_string(b.deleted_at)}});
}

// Hashes the replacements as one array with no version or owner around it. The same function
// serves the transaction payload and the confirmation check, so both arrive at the same digest for
// the same list.
CanonicalResult<Digest> encode_formal_switch_replacement_dto(std::span<const ReplacementItemV1> replacements) {
  std::vector<V> items;
  build_replacement_item_values(replacements, items);
  auto bytes = encode_canonical_record_bytes(V::array(std::move(items)));
  if (!bytes) return std::unexpected(bytes.error());
  return core::sha256(*bytes);
}

// Summarises whether the owner, its parents and the binding are alive. Deleting or restoring any
// of them changes a deletion time and so the digest, while moving the binding to another file does
// not. The owner is named from the envelope; the binding's id and deletion time come from the row
// just read.
CanonicalResult<Digest> compute_formal_switch_lifecycle_coverage_digest(const FormalSwitchImmutableEnvelopeV1& e,
                                                                        const ReferenceOwnerLifecycle& lifecycle,
                                                                        const FormalSwitchBindingRow& binding) {
  std::vector<V> chain;
  // The chain keeps the order the handler gives, nearest parent first, so every handler has to
  // list parents in that same order.
  build_parent_chain_values(lifecycle.parent_chain, chain);
  return record_digest({{"ownerType", owner_type_value(e)},
                        {"ownerId", V::string(e.owner_id)},
                        {"ownerDeletedAt", V::optional_string(lifecycle.owner_deleted_at)},
                        {"parentChain", V::array(std::move(chain))},
                        {"bindingId", V::string(binding.id)},
                        {"bindingDeletedAt", V::optional_string(binding.deleted_at)}});
}

// Describes the owner before the switch: its protected fields, its context and the digest of the
// state the switch does not own. The lifecycle digest is folded in, so a lifecycle change alters
// this digest too. Of the binding, only the id and deletion time reach it, by way of that digest;
// compute_formal_switch_binding_digest covers the rest.
CanonicalResult<Digest> compute_formal_switch_protected_row_digest(const FormalSwitchImmutableEnvelopeV1& e,
                                                                   const ReferenceOwnerState& state,
                                                                   const Digest& lifecycle_coverage_digest) {
  std::vector<V> fields;
  build_protected_field_values(state.protected_fields, fields);
  // An owner without a parent is written as an absent value, not as an object with empty texts.
  V parent = state.parent_identity ? V::object({{"ownerType", V::string(state.parent_identity->owner_type)},
                                                {"ownerId", V::string(state.parent_identity->owner_id)}})
                                   : V::absent();
  return record_digest({{"digestVersion", V::string("FormalSwitchProtectedRowDigestV1")},
                        {"canonicalEncodingVersion", V::string(canonical_encoding_version)},
                        {"ownerType", owner_type_value(e)},
                        {"ownerId", V::string(e.owner_id)},
                        {"manuscriptChannel", channel_value(e)},
                        {"descriptorIdentity", V::string(e.descriptor_identity)},
                        {"descriptorVersion", V::u64(e.descriptor_version)},
                        {"descriptorHash", digest_value(e.descriptor_hash)},
                        {"projectId", V::optional_string(state.project_id)},
                        {"parentIdentity", std::move(parent)},
                        {"reviewType", V::optional_string(state.review_type)},
                        {"lifecycleCoverageDigest", digest_value(lifecycle_coverage_digest)},
                        {"contextSummaryInputDigest", digest_value(state.context_summary_input_digest)},
                        {"protectedFields", V::array(std::move(fields))},
                        {"unownedStateDigest", digest_value(state.unowned_state_digest)}});
}

// Takes the record by value and returns it with confirmation_digest filled in. That field is not
// among the hashed ones, so encoding a finished record again gives the same digest.
// check_formal_switch_confirmation_binding relies on this to detect a changed record.
CanonicalResult<FormalSwitchFinalConfirmation> encode_formal_switch_final_confirmation_evidence(
    FormalSwitchFinalConfirmation c) {
  auto digest = record_digest({{"contractVersion", V::string("FormalSwitchFinalConfirmationEvidenceV1")},
                               {"operationId", V::string(c.operation_id)},
                               {"ownerType", V::string(c.owner_type)},
                               {"ownerId", V::string(c.owner_id)},
                               {"manuscriptChannel", V::string(c.manuscript_channel)},
                               {"entryKind", V::string(c.entry_kind)},
                               {"oldCurrentFileRefIdentity", V::string(c.old_current_file_ref_identity)},
                               {"targetFileRefIdentity", V::string(c.target_file_ref_identity)},
                               {"candidateFileRefIdentity", V::string(c.candidate_file_ref_identity)},
                               {"candidatePhysicalRevision", V::string(c.candidate_physical_revision)},
                               {"candidateSha256", digest_value(c.candidate_sha256)},
                               {"candidateByteLength", V::u64(c.candidate_byte_length)},
                               {"replacementDtoSha256", digest_value(c.replacement_dto_sha256)},
                               {"descriptorIdentity", V::string(c.descriptor_identity)},
                               {"descriptorVersion", V::u64(c.descriptor_version)},
                               {"descriptorSha256", digest_value(c.descriptor_sha256)},
                               {"previewSnapshotIdentity", V::string(c.preview_snapshot_identity)}});
  if (!digest) return std::unexpected(digest.error());
  c.confirmation_digest = digest_hex(*digest);
  return c;
}

// Returns the encoded bytes, not a digest. The replacements appear only through their hash, so the
// payload does not carry the new text. The three digests from the envelope tie the payload to the
// state the switch was prepared against.
CanonicalResult<std::string> encode_formal_switch_transaction_payload(const FormalSwitchImmutableEnvelopeV1& e) {
  auto dto = encode_formal_switch_replacement_dto(e.replacement_dto);
  if (!dto) return std::unexpected(dto.error());
  return record_bytes(joined({{{"transactionPayloadVersion", V::u64(e.transaction_payload_version)}},
                              operation_target_fields(e),
                              {{"defaultFileRefIdentity", V::string(e.default_file_ref_identity)},
                               {"replacementDtoSha256", digest_value(*dto)},
                               {"ownerProtectedRowDigest", digest_value(e.owner_protected_row_digest)},
                               {"bindingDigest", digest_value(e.binding_digest)},
                               {"lifecycleCoverageDigest", digest_value(e.lifecycle_coverage_digest)},
                               {"successOperationLogId", V::string(e.success_operation_log_id)}}}));
}

// Depends on nothing but the envelope, so a repeated call after a restart gives the same identity.
// The envelope's own finalization_identity is left out of the record, which lets
// compute_formal_switch_finalization_identity compare the two.
CanonicalResult<std::string> encode_formal_switch_finalization_result(const FormalSwitchImmutableEnvelopeV1& e) {
  auto digest = record_digest(
      joined({{{"contractVersion", V::string("CanonicalFormalSwitchFinalizationResultV1")}},
              operation_target_fields(e),
              {{"activationLogicalIdentity", V::string(e.activation_logical_identity)},
               {"successOperationLogId", V::string(e.success_operation_log_id)},
               {"transactionPayloadSha256", digest_value(core::sha256(e.transaction_payload))}}}));
  if (!digest) return std::unexpected(digest.error());
  return digest_hex(*digest);
}

// The order of the two lists does not matter, because the replacements are first gathered by key.
// A field without a replacement, or a replacement without a field, makes the result false.
bool owner_fields_equal_replacements(std::span<const KeyedText> fields, std::span<const ReplacementItemV1> replacements,
                                     bool empty_as_none) {
  std::map<std::string, std::optional<std::string>> by_key;
  // Assignment overwrites, so title=A followed by title=B leaves one entry with B.
  for (const auto& r : replacements) by_key[r.stable_key] = r.value;
  // The count is taken after repeated keys have merged: three replacements over two keys match two
  // fields.
  if (fields.size() != by_key.size()) return false;
  for (const auto& f : fields) {
    auto it = by_key.find(f.stable_key);
    if (it == by_key.end()) return false;
    std::optional<std::string> expected = it->second;
    // Only the replacement side is changed. With the flag set, a replacement "" matches a field
    // that is none, but no longer a field that holds "". Without it, "" and none differ.
    if (empty_as_none && expected && expected->empty()) expected.reset();
    if (f.value != expected) return false;
  }
  return true;
}

}  // namespace db::formal_switch
