// Reviews: the owned values are the outline sections of the review's structured state, written
// through that state's compare-and-set; the state read after the write is the review's own evidence.
#include "db/formal_switch/bridge/review_handler.h"

#include <nlohmann/json.hpp>

#include "core/canonical_json.h"
#include "core/sha256.h"
#include "db/formal_switch/bridge/admission.h"
#include "db/formal_switch/bridge/handler_kinds.h"
#include "db/formal_switch/bridge/owner_kit.h"

namespace db::formal_switch {
namespace {

using nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;

// Builds the identity that both the stored state and the envelope must carry: a type whose text is
// "x" gives "review/primary/x/v1".
std::string expected_identity(ReviewType type) {
  return "review/primary/" + std::string(formal_switch_review_type_text(type)) + "/v1";
}

// On an encoding failure the code comes first and the encoder's own text straight after it, which
// is why the callers end their code with a colon.
Result<Digest> hashed(const json& record, std::string_view code) {
  auto text = core::canonical_json(record);
  if (!text) return std::unexpected(std::string(code) + std::string(core::canonical_json_error_text(text.error())));
  return core::sha256(*text);
}

// Reading and verifying both build the evidence here, so they agree on its shape. After adding or
// renaming a key, evidence recorded in the old shape would no longer compare equal.
json build_review_exact_post_evidence(const reviews::ReviewStructuredState& s) {
  return json{{"contractVersion", "ReviewFormalSwitchExactPostEvidenceV1"},
              {"reviewId", s.review_id},
              {"ownerSubtype", s.review_type},
              {"descriptorIdentity", s.descriptor_identity},
              {"structuredRevision", s.structured_revision},
              {"lifecycleEvidence", s.lifecycle_evidence},
              {"lifecycleStatus", s.lifecycle_status},
              {"updatedAt", s.updated_at}};
}

bool is_float(const json& v) { return v.is_number_float(); }

// Equal JSON values where an integer never equals a floating-point number.
bool strictly_equal(const json& a, const json& b) {
  // The library's == converts mixed numbers, so without this test 1 and 1.0 would be equal. Signed
  // and unsigned integers of the same value still match, which matters because parsing can store
  // as unsigned what was built from a signed member.
  if (a.is_number() && b.is_number() && is_float(a) != is_float(b)) return false;
  // Containers are walked by hand, because == on the whole array or object would bring back the
  // loose number comparison for the values inside.
  if (a.is_array() && b.is_array())
    return a.size() == b.size() && std::ranges::equal(a, b, [](const json& x, const json& y) { return strictly_equal(x, y); });
  if (a.is_object() && b.is_object()) {
    // Keys are unique within an object, so equal sizes plus each key of a being found in b prove
    // that the key sets are the same. No second pass from b is needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !strictly_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Holds no data of its own. Each method that takes a connection reads the review afresh through
// read_review_second_layer, so the identity checks there are repeated at each step of a switch.
class ReviewHandler : public ReferenceOwnerHandler {
 public:
  // The context digest covers identity, revision and lifecycle; the unowned digest covers just the
  // id and the creation time. The section texts are in neither and are returned as protected
  // fields, so replacing them leaves the unowned digest as it was.
  Result<ReferenceOwnerState> read_owner_state(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e) const override {
    auto s = read_review_second_layer(conn, e);
    if (!s) return std::unexpected(s.error());
    ReferenceOwnerState state;
    auto context = hashed(json{{"contractVersion", "ReviewFormalSwitchStructuredCasV1"},
                               {"reviewId", s->review_id},
                               {"ownerSubtype", s->review_type},
                               {"descriptorIdentity", s->descriptor_identity},
                               {"structuredRevision", s->structured_revision},
                               {"lifecycleEvidence", s->lifecycle_evidence},
                               {"lifecycleStatus", s->lifecycle_status}},
                          "FORMAL_SWITCH_REVIEW_CAS_ENCODING_FAILED:");
    if (!context) return std::unexpected(context.error());
    auto unowned = hashed(json{{"reviewId", s->review_id}, {"createdAt", s->created_at}},
                          "FORMAL_SWITCH_REVIEW_UNOWNED_ENCODING_FAILED:");
    if (!unowned) return std::unexpected(unowned.error());
    state.context_summary_input_digest = *context;
    state.unowned_state_digest = *unowned;
    state.review_type = s->review_type;
    // Empty text becomes none here, while apply_owner_replacements writes none as empty text. The
    // two conversions must stay a pair, or a cleared section would read back differently from its
    // replacement.
    for (const auto& section : s->outline_sections)
      state.protected_fields.push_back(
          {section.key, section.content.empty() ? std::nullopt : std::optional<std::string>(section.content)});
    return state;
  }

  Result<ReferenceOwnerLifecycle> read_owner_lifecycle(Connection& conn,
                                                       const FormalSwitchImmutableEnvelopeV1& e) const override {
    auto s = read_review_second_layer(conn, e);
    if (!s) return std::unexpected(s.error());
    // An active review yields a default value. With another status the second member carries
    // status and evidence joined, so "closed" and "e1" would give "closed:e1".
    if (s->lifecycle_status == "active") return ReferenceOwnerLifecycle{};
    return ReferenceOwnerLifecycle{{}, s->lifecycle_status + ":" + s->lifecycle_evidence};
  }

  Result<void> apply_owner_replacements(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e) const override {
    // The envelope is checked here although the read below checks it too, because the descriptor
    // lookup needs the review type.
    auto type = check_review_switch_envelope(e);
    if (!type) return std::unexpected(type.error());
    auto s = read_review_second_layer(conn, e);
    if (!s) return std::unexpected(s.error());
    const auto keys = formal_switch_owner_descriptor(ManuscriptOwnerType::review, ManuscriptChannel::primary, *type)
                          .stable_keys;
    auto admitted = admit_owner_replacement_set(e.replacement_dto, keys);
    if (!admitted) return std::unexpected(admitted.error());
    // The revision, descriptor identity and lifecycle evidence come from the state just read and
    // are what the compare-and-set gets to compare with. If it refuses, the error is passed on
    // without a retry.
    reviews::ReplaceReviewStructuredStateInput input{s->review_id, s->structured_revision, s->descriptor_identity,
                                                     s->lifecycle_evidence, s->review_type, {}};
    input.review_id = e.owner_id;
    // One section is written for each key of the descriptor, in its order. The lookup uses at(),
    // so admission must have yielded an entry for each of these keys, with none standing for a
    // cleared section.
    for (auto key : keys) input.outline_sections.push_back({std::string(key), admitted->at(std::string(key)).value_or("")});
    // The time comes from the envelope and not from the clock, so applying the same envelope again
    // produces the same text.
    auto updated_at = format_formal_switch_timestamp(e.created_at_epoch_ms);
    if (!updated_at) return std::unexpected(updated_at.error());
    auto written = reviews::cas_review_structured_state(conn, input, *updated_at);
    if (!written) return std::unexpected(written.error());
    return {};
  }

  Result<std::optional<json>> read_owner_specific_post_evidence(Connection& conn,
                                                                const FormalSwitchImmutableEnvelopeV1& e) const override {
    auto s = read_review_second_layer(conn, e);
    if (!s) return std::unexpected(s.error());
    return std::optional<json>(build_review_exact_post_evidence(*s));
  }

  Result<bool> verify_owner_specific_post_evidence(Connection& conn, const FormalSwitchImmutableEnvelopeV1& e,
                                                   const std::optional<json>& expected) const override {
    // Missing evidence, and below it a state that cannot be read, count as not verified and give
    // false, not an error.
    if (!expected) return false;
    auto s = read_review_second_layer(conn, e);
    if (!s) return false;
    return strictly_equal(build_review_exact_post_evidence(*s), *expected);
  }

  // The reader turns an empty section into none.
  bool empty_replacement_reads_as_none() const override { return true; }
};

}  // namespace

std::expected<ReviewType, std::string> check_review_switch_envelope(const FormalSwitchImmutableEnvelopeV1& e) {
  // Owner and channel are tested before the subtype, so a subtype refusal means that those two
  // were right.
  if (e.owner_type != ManuscriptOwnerType::review || e.manuscript_channel != ManuscriptChannel::primary)
    return std::unexpected("FORMAL_SWITCH_REVIEW_ENVELOPE_IDENTITY_INVALID");
  if (!e.owner_subtype) return std::unexpected("FORMAL_SWITCH_REVIEW_SUBTYPE_REQUIRED");
  return *e.owner_subtype;
}

std::expected<reviews::ReviewStructuredState, std::string> read_review_second_layer(
    Connection& conn, const FormalSwitchImmutableEnvelopeV1& e) {
  auto type = check_review_switch_envelope(e);
  if (!type) return std::unexpected(type.error());
  auto state = reviews::read_review_structured_state(conn, e.owner_id);
  if (!state) return std::unexpected(state.error());
  // There are two levels of failure: the outer result reports a read that failed, while an empty
  // inner one means the review has no structured state.
  if (!*state) return std::unexpected("SECOND_LAYER_NOT_PROVISIONED");
  const std::string identity = expected_identity(*type);
  // The stored type, the stored identity and the envelope's own identity must all agree with the
  // one derived from the envelope's subtype. Testing both identities catches a state and an
  // envelope that belong to different descriptors.
  if ((*state)->review_type != formal_switch_review_type_text(*type) || (*state)->descriptor_identity != identity ||
      e.descriptor_identity != identity)
    return std::unexpected("FORMAL_SWITCH_REVIEW_DESCRIPTOR_IDENTITY_CONFLICT");
  return std::move(**state);
}

const ReferenceOwnerHandler& review_formal_switch_handler() {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // exits, so callers may hold on to the reference.
  static const ReviewHandler handler;
  return handler;
}

}  // namespace db::formal_switch
