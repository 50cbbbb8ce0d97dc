/*
 * Converts a formal switch envelope to its canonical document and back, and copies its identifying
 * values into a row-shaped structure. Encoding validates the envelope, builds a value tree and
 * hands it to the canonical writer. Decoding reads the 35 root fields in fixed order through one
 * cursor, requires the input to end there, and then applies the same validation. The strict form
 * also encodes the result again and compares the bytes. The field order thus lives in both
 * envelope_value and EnvelopeDecoder::run, which must change together, along with the registry's
 * field list.
 */
#include "db/formal_switch/codec/envelope.h"

#include <algorithm>
#include <limits>

namespace db::formal_switch {
namespace {

using V = CanonicalValue;

// Exact, case-sensitive match against a fixed list; an empty text matches none of the lists used
// here.
bool one_of(const std::string& text, std::initializer_list<std::string_view> allowed) {
  return std::ranges::find(allowed, text) != allowed.end();
}

// The span selects the overload for raw bytes. A digest is written as tag 32, the length 32 and
// the body, 41 bytes, which is the form read_canonical_bytes32 demands.
V digest(const Digest& d) { return V::bytes(std::span<const std::uint8_t>(d)); }

// The order of this list is the wire order. A field that is added, dropped or moved changes the
// bytes of each envelope and needs the same change in EnvelopeDecoder::run, in its count of 35 and
// in envelope_root_fields. An owner without a subtype still gets its ownerSubtype field, with the
// one-byte absent value, so the count stays 35.
CanonicalValue envelope_value(const FormalSwitchImmutableEnvelopeV1& e) {
  const auto& c = e.candidate;
  const auto& p = e.settlement_plan;
  // Built ahead of the object so that the finished list can be moved into "replacementDto". Item
  // order is kept and is part of the encoded content.
  std::vector<V> items;
  build_replacement_item_values(e.replacement_dto, items);
  return V::object({
      {"operationId", V::string(e.operation_id)},
      {"payloadVersion", V::u64(e.payload_version)},
      {"canonicalEncodingVersion", V::string(e.canonical_encoding_version)},
      {"engineContractVersion", V::u64(e.engine_contract_version)},
      {"descriptorIdentity", V::string(e.descriptor_identity)},
      {"descriptorVersion", V::u64(e.descriptor_version)},
      {"descriptorHash", digest(e.descriptor_hash)},
      {"candidateContractVersion", V::u64(e.candidate_contract_version)},
      {"settlementPlanVersion", V::u64(e.settlement_plan_version)},
      {"transactionPayloadVersion", V::u64(e.transaction_payload_version)},
      {"recoveryPayloadVersion", V::u64(e.recovery_payload_version)},
      {"ownerType", V::string(owner_type_text(e.owner_type))},
      {"ownerId", V::string(e.owner_id)},
      {"manuscriptChannel", V::string(manuscript_channel_text(e.manuscript_channel))},
      {"entryKind", V::string(entry_kind_text(e.entry_kind))},
      {"ownerSubtype", e.owner_subtype ? V::string(review_type_text(*e.owner_subtype)) : V::absent()},
      {"oldCurrentFileRefIdentity", V::string(e.old_current_file_ref_identity)},
      {"defaultFileRefIdentity", V::string(e.default_file_ref_identity)},
      {"targetFileRefIdentity", V::string(e.target_file_ref_identity)},
      {"oldCurrentLogicalSessionIdentity", V::string(e.old_current_logical_session_identity)},
      {"targetLogicalSessionIdentity", V::string(e.target_logical_session_identity)},
      {"candidate", V::object({{"fileRefIdentity", V::string(c.file_ref_identity)},
                               {"physicalRevision", V::string(c.physical_revision)},
                               {"sha256", digest(c.sha256)},
                               {"byteLength", V::u64(c.byte_length)},
                               {"encoding", V::string(c.encoding)}})},
      {"replacementDto", V::array(std::move(items))},
      {"ownerProtectedRowDigest", digest(e.owner_protected_row_digest)},
      {"bindingDigest", digest(e.binding_digest)},
      {"lifecycleCoverageDigest", digest(e.lifecycle_coverage_digest)},
      {"oldCurrentExpectedPhysicalRevision", V::string(e.old_current_expected_physical_revision)},
      {"settlementPlan", V::object({{"byteStart", V::u64(p.byte_start)},
                                    {"byteEnd", V::u64(p.byte_end)},
                                    {"expectedWholeFileHash", digest(p.expected_whole_file_hash)},
                                    {"expectedControlledRegionPreimageHash",
                                     digest(p.expected_controlled_region_preimage_hash)},
                                    {"replacementBytes", V::bytes(p.replacement_bytes)},
                                    {"expectedWholeFilePostHash", digest(p.expected_whole_file_post_hash)},
                                    {"bomState", V::string(p.bom_state)},
                                    {"lineEndingPolicy", V::string(p.line_ending_policy)},
                                    {"boundaryNewlineOwnership", V::string(p.boundary_newline_ownership)},
                                    {"writeOnceOperationId", V::string(p.write_once_operation_id)}})},
      {"transactionPayload", V::bytes(e.transaction_payload)},
      {"successOperationLogId", V::string(e.success_operation_log_id)},
      {"formalSwitchOperationId", V::string(e.formal_switch_operation_id)},
      {"activationLogicalIdentity", V::string(e.activation_logical_identity)},
      {"finalizationIdentity", V::string(e.finalization_identity)},
      {"operationCustodyIdentity", V::string(e.operation_custody_identity)},
      {"createdAtEpochMs", V::i64(e.created_at_epoch_ms)},
  });
}

// Structural decoding: each reader consumes exactly its bytes and its error ends the decode.
class EnvelopeDecoder {
 public:
  // The cursor starts at 0 and borrows the bytes, which must outlive the decoder. The decoded
  // envelope owns its strings and does not depend on them.
  explicit EnvelopeDecoder(std::string_view bytes) : r_{bytes} {}

  // Meant for one run per decoder, because the cursor is not rewound and fail() moves the error
  // text away.
  CanonicalResult<FormalSwitchImmutableEnvelopeV1> run() {
    FormalSwitchImmutableEnvelopeV1 e;
    if (!ok(read_canonical_version_prefix(r_)) || !ok(expect_canonical_object(r_, 35))) return fail();
    // The || chain evaluates from left to right and stops at the first reader that fails, so its
    // order is the wire order and error_ holds the text of that failure. The end check comes last,
    // when the fields have consumed their bytes. A partly filled envelope is never returned.
    if (!text("operationId", e.operation_id) || !u64("payloadVersion", e.payload_version) ||
        !text("canonicalEncodingVersion", e.canonical_encoding_version) ||
        !u64("engineContractVersion", e.engine_contract_version) || !text("descriptorIdentity", e.descriptor_identity) ||
        !u64("descriptorVersion", e.descriptor_version) || !digest32("descriptorHash", e.descriptor_hash) ||
        !u64("candidateContractVersion", e.candidate_contract_version) ||
        !u64("settlementPlanVersion", e.settlement_plan_version) ||
        !u64("transactionPayloadVersion", e.transaction_payload_version) ||
        !u64("recoveryPayloadVersion", e.recovery_payload_version) ||
        !enumerated("ownerType", e.owner_type, parse_canonical_owner_type) || !text("ownerId", e.owner_id) ||
        !enumerated("manuscriptChannel", e.manuscript_channel, parse_canonical_manuscript_channel) ||
        !enumerated("entryKind", e.entry_kind, parse_canonical_entry_kind) || !subtype(e.owner_subtype) ||
        !text("oldCurrentFileRefIdentity", e.old_current_file_ref_identity) ||
        !text("defaultFileRefIdentity", e.default_file_ref_identity) ||
        !text("targetFileRefIdentity", e.target_file_ref_identity) ||
        !text("oldCurrentLogicalSessionIdentity", e.old_current_logical_session_identity) ||
        !text("targetLogicalSessionIdentity", e.target_logical_session_identity) || !candidate(e.candidate) ||
        !replacements(e.replacement_dto) || !digest32("ownerProtectedRowDigest", e.owner_protected_row_digest) ||
        !digest32("bindingDigest", e.binding_digest) || !digest32("lifecycleCoverageDigest", e.lifecycle_coverage_digest) ||
        !text("oldCurrentExpectedPhysicalRevision", e.old_current_expected_physical_revision) ||
        !plan(e.settlement_plan) || !bytes("transactionPayload", e.transaction_payload) ||
        !text("successOperationLogId", e.success_operation_log_id) ||
        !text("formalSwitchOperationId", e.formal_switch_operation_id) ||
        !text("activationLogicalIdentity", e.activation_logical_identity) ||
        !text("finalizationIdentity", e.finalization_identity) ||
        !text("operationCustodyIdentity", e.operation_custody_identity) ||
        !i64("createdAtEpochMs", e.created_at_epoch_ms) || !ok(expect_canonical_end(r_)))
      return fail();
    // Rules across fields are applied only to a document that is structurally complete, so a
    // structural error is reported ahead of a broken rule. The validation returns its own text and
    // does not go through error_.
    if (auto v = validate_formal_switch_immutable_envelope(e); !v) return std::unexpected(v.error());
    return e;
  }

 private:
  CanonicalReader r_;
  // Set by whichever step fails; the helpers return just a bool, so the text travels to fail()
  // through this member.
  std::string error_;

  std::unexpected<std::string> fail() { return std::unexpected(std::move(error_)); }

  // Turns a result into a bool for the condition chains and keeps the error text on failure. It
  // works for CanonicalResult<void> as well, since it never touches the value.
  template <class T>
  bool ok(const CanonicalResult<T>& r) {
    if (r) return true;
    error_ = r.error();
    return false;
  }
  // Reads the name first and then the value, as the writer lays them out. The target is assigned
  // only after a successful read, so a failure leaves it unchanged.
  template <class T, class Read>
  bool value(std::string_view name, T& out, Read read) {
    if (!ok(expect_canonical_field(r_, name))) return false;
    auto v = read(r_);
    if (!ok(v)) return false;
    out = std::move(*v);
    return true;
  }
  bool text(std::string_view name, std::string& out) { return value(name, out, read_canonical_string); }
  bool bytes(std::string_view name, std::string& out) { return value(name, out, read_canonical_bytes); }
  bool digest32(std::string_view name, Digest& out) { return value(name, out, read_canonical_bytes32); }
  bool u64(std::string_view name, std::uint64_t& out) { return value(name, out, read_canonical_u64); }
  bool i64(std::string_view name, std::int64_t& out) { return value(name, out, read_canonical_i64); }
  // The enumeration travels as a plain string field. The text is read in full before it is parsed,
  // so an unknown word gives the parser's error, such as "CANONICAL_ENTRY_KIND_UNKNOWN", and not a
  // tag or length error.
  template <class E>
  bool enumerated(std::string_view name, E& out, CanonicalResult<E> (*parse)(std::string_view)) {
    std::string t;
    if (!text(name, t)) return false;
    auto v = parse(t);
    if (!ok(v)) return false;
    out = *v;
    return true;
  }
  // An optional text: `empty_tag` means no value, 16 a string body, any other byte `code`.
  bool optional_body(std::uint8_t empty_tag, const char* code, std::optional<std::string>& out) {
    // The tag is read without an expectation because two values are allowed here and the byte
    // decides between them.
    auto tag = read_canonical_tag(r_);
    if (!ok(tag)) return false;
    if (*tag == empty_tag) {
      out.reset();
      return true;
    }
    if (*tag != 16) {
      error_ = code;
      return false;
    }
    // The string tag has been consumed above, so only the length and body remain;
    // read_canonical_string would look for a second tag.
    auto body = read_canonical_string_body(r_);
    if (!ok(body)) return false;
    out = std::move(*body);
    return true;
  }
  // Here the empty tag is 0, absent. A null, tag 1, is refused with "CANONICAL_OWNER_SUBTYPE_TAG",
  // in line with "nullAllowed": false in the registry document.
  bool subtype(std::optional<ReviewType>& out) {
    std::optional<std::string> t;
    if (!ok(expect_canonical_field(r_, "ownerSubtype")) || !optional_body(0, "CANONICAL_OWNER_SUBTYPE_TAG", t))
      return false;
    // Returns without touching out, which is still empty because run() starts from a new envelope.
    // Whether the owner may go without a subtype is decided later by the validation.
    if (!t) return true;
    auto v = parse_canonical_review_type(*t);
    if (!ok(v)) return false;
    out = *v;
    return true;
  }
  // The names, their order and the count of 5 mirror the nested "candidate" object in
  // envelope_value.
  bool candidate(CandidateIdentityV1& c) {
    return ok(expect_canonical_field(r_, "candidate")) && ok(expect_canonical_object(r_, 5)) &&
           text("fileRefIdentity", c.file_ref_identity) && text("physicalRevision", c.physical_revision) &&
           digest32("sha256", c.sha256) && u64("byteLength", c.byte_length) && text("encoding", c.encoding);
  }
  // The count comes from the input, so it does not decide how much memory is reserved. With 400
  // bytes left and a count of 1000000, room for 10 items is reserved and the loop ends with an
  // error when the input runs out. The smallest item, with an empty key and a null value, takes 9
  // + 18 + 9 + 14 + 1 = 51 bytes, so dividing by 40 leaves enough room for any list that really
  // fits.
  bool replacements(std::vector<ReplacementItemV1>& items) {
    if (!ok(expect_canonical_field(r_, "replacementDto")) || !ok(expect_canonical_tag(r_, 48))) return false;
    auto count = read_canonical_be64(r_);
    if (!ok(count)) return false;
    // Reserve no more than the remaining input could hold: an item takes at least 40 bytes.
    items.reserve(std::min<std::uint64_t>(*count, (r_.input.size() - r_.position) / 40));
    for (std::uint64_t i = 0; i < *count; ++i) {
      ReplacementItemV1 item;
      // For a replacement value the empty tag is 1, null, and absent, tag 0, is refused. This is
      // the reverse of the owner subtype, so the two calls must not share a tag.
      if (!ok(expect_canonical_object(r_, 2)) || !text("stableKey", item.stable_key) ||
          !ok(expect_canonical_field(r_, "value")) || !optional_body(1, "CANONICAL_REPLACEMENT_VALUE_TAG", item.value))
        return false;
      items.push_back(std::move(item));
    }
    return true;
  }
  // Checks form only: the byte range and the three policy texts are taken as read, and
  // validate_formal_switch_immutable_envelope judges them afterwards.
  bool plan(SettlementPlanV1& p) {
    return ok(expect_canonical_field(r_, "settlementPlan")) && ok(expect_canonical_object(r_, 10)) &&
           u64("byteStart", p.byte_start) && u64("byteEnd", p.byte_end) &&
           digest32("expectedWholeFileHash", p.expected_whole_file_hash) &&
           digest32("expectedControlledRegionPreimageHash", p.expected_controlled_region_preimage_hash) &&
           bytes("replacementBytes", p.replacement_bytes) &&
           digest32("expectedWholeFilePostHash", p.expected_whole_file_post_hash) && text("bomState", p.bom_state) &&
           text("lineEndingPolicy", p.line_ending_policy) &&
           text("boundaryNewlineOwnership", p.boundary_newline_ownership) &&
           text("writeOnceOperationId", p.write_once_operation_id);
  }
};

// Versions are unsigned on the wire and signed in the materialized identity. 9223372036854775807
// still passes; one more is an error, where a plain cast would give a negative number.
CanonicalResult<std::int64_t> to_signed(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected("CANONICAL_VERSION_RANGE");
  return static_cast<std::int64_t>(v);
}

}  // namespace

// The shared gate of encoding, decoding and materializing. The first broken rule decides the
// error, so moving a check changes which text callers see for an envelope with several faults.
CanonicalResult<void> validate_formal_switch_immutable_envelope(const FormalSwitchImmutableEnvelopeV1& e) {
  // The operation id is held in three places, the envelope, its formal switch operation id and the
  // settlement plan, and they must be equal. Testing the first for empty therefore covers the
  // other two.
  if (e.operation_id.empty() || e.owner_id.empty() || e.formal_switch_operation_id != e.operation_id ||
      e.settlement_plan.write_once_operation_id != e.operation_id)
    return std::unexpected("CANONICAL_OPERATION_IDENTITY_MISMATCH");
  // These six versions are fixed at 1. descriptor_version is not among them: it may be any number
  // except 0, which is tested further down.
  if (e.payload_version != 1 || e.engine_contract_version != 1 || e.candidate_contract_version != 1 ||
      e.settlement_plan_version != 1 || e.transaction_payload_version != 1 || e.recovery_payload_version != 1 ||
      e.canonical_encoding_version != canonical_encoding_version)
    return std::unexpected("CANONICAL_CONTRACT_VERSION_UNKNOWN");
  // Literature owners must use literature_outline or dedicated_notes, and other owners must use
  // primary. A finding with primary passes; literature with primary fails, and so does a finding
  // with dedicated_notes.
  bool literature = e.owner_type == ManuscriptOwnerType::literature;
  bool channel_fits = literature ? e.manuscript_channel != ManuscriptChannel::primary
                                 : e.manuscript_channel == ManuscriptChannel::primary;
  if (!channel_fits) return std::unexpected("CANONICAL_OWNER_CHANNEL_MISMATCH");
  bool review = e.owner_type == ManuscriptOwnerType::review;
  // The subtype is present exactly when the owner is a review. Both directions are checked, each
  // with its own error.
  if (review && !e.owner_subtype) return std::unexpected("CANONICAL_REVIEW_TYPE_REQUIRED");
  if (!review && e.owner_subtype) return std::unexpected("CANONICAL_REVIEW_TYPE_FORBIDDEN");
  // Pointers spare copying the strings and are used only within this call. A new mandatory text
  // belongs in this list; the operation and owner ids are tested above with a different error.
  const std::string* required[] = {&e.descriptor_identity,
                                   &e.old_current_file_ref_identity,
                                   &e.default_file_ref_identity,
                                   &e.target_file_ref_identity,
                                   &e.old_current_logical_session_identity,
                                   &e.target_logical_session_identity,
                                   &e.candidate.file_ref_identity,
                                   &e.candidate.physical_revision,
                                   &e.candidate.encoding,
                                   &e.old_current_expected_physical_revision,
                                   &e.success_operation_log_id,
                                   &e.activation_logical_identity,
                                   &e.finalization_identity,
                                   &e.operation_custody_identity};
  // An empty replacement list is accepted, since any_of over no items is false; only an item with
  // an empty key fails. A replacement value may be missing or empty.
  bool missing = std::ranges::any_of(required, [](const std::string* s) { return s->empty(); }) ||
                 std::ranges::any_of(e.replacement_dto, [](const auto& item) { return item.stable_key.empty(); }) ||
                 e.descriptor_version == 0;
  if (missing) return std::unexpected("CANONICAL_REQUIRED_IDENTITY_MISSING");
  const auto& p = e.settlement_plan;
  // Equal ends are allowed: 10 to 10 is an empty range, while 11 to 10 is refused. The end is not
  // compared with any file length here.
  if (p.byte_start > p.byte_end) return std::unexpected("CANONICAL_SETTLEMENT_RANGE_INVALID");
  // The accepted texts repeat the bomState, lineEndingPolicy and boundaryNewlineOwnership lists of
  // the registry document. The registry check does not compare these three, so a change has to be
  // made in both places.
  if (!one_of(p.bom_state, {"ABSENT", "UTF8_BOM"}) || !one_of(p.line_ending_policy, {"PRESERVE_SNAPSHOT_EXACT"}) ||
      !one_of(p.boundary_newline_ownership, {"NONE", "LEADING", "TRAILING", "BOTH"}))
    return std::unexpected("CANONICAL_SETTLEMENT_CONTRACT_INVALID");
  return {};
}

// Validating first means an envelope that the decoder would reject for a broken rule is never
// turned into bytes.
CanonicalResult<std::string> encode_formal_switch_immutable_envelope(const FormalSwitchImmutableEnvelopeV1& envelope) {
  if (auto v = validate_formal_switch_immutable_envelope(envelope); !v) return std::unexpected(v.error());
  return encode_canonical_record_bytes(envelope_value(envelope));
}

// Checks structure and rules but does not compare the bytes with a re-encoding;
// strict_decode_formal_switch_immutable_envelope adds that step.
CanonicalResult<FormalSwitchImmutableEnvelopeV1> decode_formal_switch_immutable_envelope(std::string_view bytes) {
  return EnvelopeDecoder(bytes).run();
}

CanonicalResult<FormalSwitchImmutableEnvelopeV1> strict_decode_formal_switch_immutable_envelope(std::string_view bytes) {
  auto decoded = decode_formal_switch_immutable_envelope(bytes);
  if (!decoded) return decoded;
  // Encoding validates the decoded envelope a second time, so its error is passed on like any
  // other.
  auto again = encode_formal_switch_immutable_envelope(*decoded);
  if (!again) return std::unexpected(again.error());
  // Accepts the input only if it is, byte for byte, what the encoder produces for the decoded
  // envelope. If the decoder and envelope_value ever drift apart, the difference surfaces here.
  if (*again != bytes) return std::unexpected("CANONICAL_REENCODE_MISMATCH");
  return decoded;
}

// Validates before copying, so the result comes only from an envelope that meets the rules.
// Enumerations are stored as their wire texts, and the result owns its strings.
CanonicalResult<FormalSwitchMaterializedIdentity> materialize_formal_switch_envelope_identity(
    const FormalSwitchImmutableEnvelopeV1& e) {
  if (auto v = validate_formal_switch_immutable_envelope(e); !v) return std::unexpected(v.error());
  FormalSwitchMaterializedIdentity m;
  // Assigns just the base part of m through a reference to it; the members of the derived type are
  // filled in below. A missing subtype becomes an empty string, which cannot be confused with a
  // real one because no review type has an empty text.
  static_cast<FormalSwitchRowOwner&>(m) = {
      .operation_id = e.operation_id,
      .owner_type = std::string(owner_type_text(e.owner_type)),
      .owner_id = e.owner_id,
      .manuscript_channel = std::string(manuscript_channel_text(e.manuscript_channel)),
      .entry_kind = std::string(entry_kind_text(e.entry_kind)),
      .owner_subtype = e.owner_subtype ? std::string(review_type_text(*e.owner_subtype)) : std::string(),
  };
  m.canonical_encoding_version = e.canonical_encoding_version;
  m.descriptor_identity = e.descriptor_identity;
  m.descriptor_hash = e.descriptor_hash;
  m.created_at_epoch_ms = e.created_at_epoch_ms;
  // Pairs each unsigned version with its signed target so that one loop applies the range check.
  // Six of them are known to be 1 after the validation; descriptor_version is the one that can be
  // too large for the signed type.
  std::pair<std::uint64_t, std::int64_t*> versions[] = {
      {e.payload_version, &m.payload_version},
      {e.engine_contract_version, &m.engine_contract_version},
      {e.descriptor_version, &m.descriptor_version},
      {e.candidate_contract_version, &m.candidate_contract_version},
      {e.settlement_plan_version, &m.settlement_plan_version},
      {e.transaction_payload_version, &m.transaction_payload_version},
      {e.recovery_payload_version, &m.recovery_payload_version}};
  // A failure returns the error alone and the partly filled m is dropped.
  for (auto& [from, to] : versions) {
    auto v = to_signed(from);
    if (!v) return std::unexpected(v.error());
    *to = *v;
  }
  return m;
}

}  // namespace db::formal_switch
