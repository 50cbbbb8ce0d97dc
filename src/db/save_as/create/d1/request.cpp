/*
 * Turns the JSON request of the create-new phase into its struct and the phase's result back into
 * JSON. Decoding goes through field lists that bind each key to a struct member, with the nested
 * source, target and claim objects read by readers of their own. The large texts are moved in both
 * directions, so each call uses up what it is given.
 */
#include "db/save_as/create/d1/request.h"

#include "core/record_frame.h"
#include "db/save_as/create/record/record_json.h"

namespace db::save_as {
namespace {

namespace field = core::field;
using core::RecordField;

std::expected<SaveAsD1SourceProof, std::string> read_source(const nlohmann::json& value) {
  return decode_input<SaveAsD1SourceProof>(value, "SaveAsD1SourceProof", [](SaveAsD1SourceProof& x) {
    return core::bound_fields(x, [](auto& r, auto&& v) {
      v("operationId", r.operation_id);
      v("operationGeneration", r.operation_generation);
      v("processGeneration", r.process_generation);
      source_snapshot_fields(r, v);
    });
  });
}

// The claim and observation tokens as the record lists them.
std::expected<SaveAsD1ClaimIdentity, std::string> read_claim(const nlohmann::json& value) {
  return decode_input<SaveAsD1ClaimIdentity>(
      value, "SaveAsD1ClaimIdentity", [](SaveAsD1ClaimIdentity& x) { return core::bound_fields(x, claim_fields); });
}

// The frozen text may be 16 MiB: taken over, not copied.
core::FieldRead take_text(std::string& out) {
  // The type is tested first because get_ref throws on anything but a string. Casting const away
  // rests on the entry point taking a non-const json; a truly const document must not reach this
  // reader. `out` is captured by reference and has to outlive the returned reader.
  return [&out](const nlohmann::json& v, core::TypeWording types) -> std::expected<void, std::string> {
    if (!v.is_string()) return std::unexpected(core::invalid_type(v, "a string", types));
    out = std::move(const_cast<nlohmann::json&>(v).get_ref<std::string&>());
    return {};
  };
}

}  // namespace

// A document is good for one decode: afterwards its frozenRawText is a moved-from string. When
// sourcePhysicalIdentityHash is absent, the phase skips its comparison of source and target as
// physical files.
std::expected<SaveAsD1Request, std::string> deserialize_save_as_d1_request(nlohmann::json& value) {
  return decode_input<SaveAsD1Request>(
      value, "SaveAsD1Request", [](SaveAsD1Request& x) {
        return std::vector<RecordField>{
            {"source", R, field::with(x.source, read_source)},
            {"target", R, field::with(x.target, authorities::read_save_as_target_candidate)},
            {"j0Revision", R, field::i64(x.j0_revision)},
            {"claimIdentity", R, field::with(x.claim_identity, read_claim)},
            {"guardProof", R, field::text(x.guard_proof)},
            {"frozenRawText", R, take_text(x.frozen_raw_text)},
            {"sourcePhysicalIdentityHash", core::Presence::optional, field::opt_text(x.source_physical_identity_hash)}};
      });
}

// Taken by value so the read-back text can be moved out; ordered_json keeps insertion order, so
// the order of these assignments is the order of the output keys.
nlohmann::ordered_json save_as_d1_result_json(SaveAsD1Result result) {
  const SaveAsD1Proof& p = result.proof;
  nlohmann::ordered_json proof;
  proof["normalizedTargetIdentity"] = p.normalized_target_identity;
  proof["physicalTargetIdentityHash"] = p.physical_target_identity_hash;
  proof["d1ReadbackSha256"] = p.d1_readback_sha256;
  proof["d1ReadbackRevision"] = p.d1_readback_revision;
  proof["byteLength"] = p.byte_length;
  proof["encodingContractVersion"] = p.encoding_contract_version;
  proof["newlineContractVersion"] = p.newline_contract_version;
  proof["proofGeneration"] = p.proof_generation;
  nlohmann::ordered_json out;
  out["proof"] = std::move(proof);
  out["readbackText"] = std::move(result.readback_text);
  out["writeApplied"] = result.write_applied;
  return out;
}

}  // namespace db::save_as
