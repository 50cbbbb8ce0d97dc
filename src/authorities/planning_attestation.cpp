// Planning challenges and attestations: the records on the wire, the sink that sends a
// challenge to the producer, and the checks that end a pending challenge.
#include <algorithm>
#include <cctype>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "authorities/planning_authority_transport.h"
#include "core/enum_field.h"
#include "core/field_list.h"

namespace authorities {
namespace {

using Failure = PlanningAuthorityTransportFailure;
using Status = PlanningFailureStatus;

// An enumerator's number is its index in these lists, so a new enumerator and its text must go in
// at the same position. A change to only one side shifts every later text on the wire and can
// leave the last enumerator with an index past the end.
const std::vector<std::string_view> owner_texts = {"Review", "Experiment"};
const std::vector<std::string_view> purpose_texts = {"PreparePreflight", "PlanMaterialization", "MutationPoint",
                                                     "NextStepAdmission", "RecoveryRuntimeEntry"};
const std::vector<std::string_view> review_type_texts = {"stage", "periodic", "experiment_comparison",
                                                         "literature_comparison", "custom"};
const std::vector<std::string_view> lifecycle_texts = {"active", "archived", "deleted", "missingForCreate"};
const std::vector<std::string_view> authority_status_texts = {"accepted", "rejected"};

// Each enum's wire texts in declaration order.
const std::vector<std::string_view>& texts_of(PlanningAuthorityOwner) { return owner_texts; }
const std::vector<std::string_view>& texts_of(PlanningAuthorityPurpose) { return purpose_texts; }
const std::vector<std::string_view>& texts_of(PlanningReviewType) { return review_type_texts; }
const std::vector<std::string_view>& texts_of(PlanningAttestationLifecycle) { return lifecycle_texts; }
const std::vector<std::string_view>& texts_of(PlanningAttestationAuthorityStatus) { return authority_status_texts; }

// A wire field whose only text is fixed; it is checked on reading and never stored.
struct FixedText {
  std::string_view text;
};
constexpr FixedText channel_scope{"channel"};
constexpr FixedText primary_channel{"primary"};

// What a challenge names and its attestation repeats, in wire order.
constexpr auto binding_fields = [](auto& r, auto&& v) {
  // The record type is generic so that one list serves both directions: planning_challenge_json
  // walks it over a const challenge to write, and attestation_fields walks it over an attestation
  // to fill it in. Both records need every member named here, and a field added here changes both
  // wire forms at once.
  v("challengeId", r.challenge_id);
  v("nonce", r.nonce);
  v("ownerId", r.owner_id);
  v("projectId", r.project_id);
  v("owner", r.owner);
  v("scope", channel_scope);
  v("channel", primary_channel);
  v("purpose", r.purpose);
  v("processGeneration", r.process_generation);
  v("producerSessionGeneration", r.producer_session_generation);
  v("transportGeneration", r.transport_generation);
};

// The attestation's 18 fields in order: the binding, then the producer's answer.
constexpr auto attestation_fields = [](auto& r, auto&& v) {
  // The visitor is passed on as an lvalue rather than forwarded, because the calls below still use
  // it.
  binding_fields(r, v);
  v("repositoryEpoch", r.repository_epoch);
  v("repositoryRevision", r.repository_revision);
  v("reviewType", r.review_type);
  v("projectLifecycle", r.project_lifecycle);
  v("ownerLifecycle", r.owner_lifecycle);
  v("authorityStatus", r.authority_status);
  v("rejectionReason", r.rejection_reason);
};

// Adds the binders of the attestation's own member types to the core ones.
struct AttestationBind : core::FieldBind {
  using core::FieldBind::operator();
  void operator()(std::string_view key, std::uint64_t& m) {
    out.push_back({key, core::Presence::required, core::field::u64(m)});
  }
  void operator()(std::string_view key, const FixedText& fixed) {
    // The reader needs somewhere to put the index of the matched text, so each check gives it a
    // local that is dropped on return. The captured view stays valid because the constants above
    // view string literals, which live as long as the program.
    out.push_back({key, core::Presence::required,
                   [text = fixed.text](const nlohmann::json& v, core::TypeWording types) {
                     std::size_t unused = 0;
                     return core::field::one_of(unused, {text})(v, types);
                   }});
  }
  // The constraint keeps this template to enum members, so texts and other types still resolve to
  // the overloads brought in from core::FieldBind.
  template <class Enum>
    requires std::is_enum_v<Enum>
  void operator()(std::string_view key, Enum& m) {
    out.push_back({key, core::Presence::required, core::field::enumerator(m, texts_of(m))});
  }
  template <class Enum>
    requires std::is_enum_v<Enum>
  void operator()(std::string_view key, std::optional<Enum>& m) {
    // An empty optional has no enum value to pass, and texts_of ignores its argument anyway, so a
    // value-initialised Enum serves just to pick the overload.
    out.push_back({key, core::Presence::optional, core::field::opt_enumerator(m, texts_of(Enum{}))});
  }
};

// A member's wire value: enums by their texts, everything else as it is.
template <class T>
nlohmann::ordered_json wire_value(const T& value) {
  // The branch is picked at compile time from the member's type. An owner whose number is 0, for
  // example, is written as "Review", while a generation stays a JSON number.
  if constexpr (std::is_enum_v<T>) {
    return texts_of(value)[static_cast<std::size_t>(value)];
  } else if constexpr (std::is_same_v<T, FixedText>) {
    return value.text;
  } else {
    return value;
  }
}

// The cast is needed because isxdigit is undefined for negative values other than EOF, and a byte
// above 127 is negative where char is signed.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Answers an attestation whose challenge has already ended, using the remembered outcome. An
// accepted challenge answers as already consumed, so sending the same attestation again cannot
// yield evidence a second time.
Failure failure_of(PlanningChallengeOutcome outcome) {
  switch (outcome) {
    case PlanningChallengeOutcome::accepted:
      return {"PLANNING_CHALLENGE_ALREADY_CONSUMED", Status::challenge_already_consumed};
    case PlanningChallengeOutcome::expired: return {"PLANNING_CHALLENGE_EXPIRED", Status::challenge_expired};
    case PlanningChallengeOutcome::cancelled: return {"PLANNING_CHALLENGE_CANCELLED", Status::challenge_cancelled};
    case PlanningChallengeOutcome::revoked: return {"PLANNING_SESSION_REVOKED", Status::session_revoked};
  }
  // Reached only by a value that no case names; it still answers with a failure rather than
  // running off the end.
  return {"PLANNING_CHALLENGE_CANCELLED", Status::challenge_cancelled};
}

// An empty optional compares unequal to active, so a lifecycle the producer left out rejects just
// as archived, deleted or missingForCreate does.
bool lifecycle_active(const std::optional<PlanningAttestationLifecycle>& lifecycle) {
  return lifecycle == PlanningAttestationLifecycle::active;
}

// The challenge checks in order; the first that fails decides.
std::optional<Failure> check_against_challenge(const PlanningAuthorityAttestation& a,
                                               const PlanningAuthorityChallenge& c) {
  // Identity comes first, so the later checks are known to speak about the challenge that was
  // issued. submit_attestation finds the challenge by its id, so from there the id always matches
  // and the nonce and the other members are what this test really adds.
  if (a.challenge_id != c.challenge_id || a.nonce != c.nonce || a.owner_id != c.owner_id ||
      a.project_id != c.project_id || a.process_generation != c.process_generation || a.owner != c.owner ||
      a.purpose != c.purpose) {
    return Failure{"PLANNING_ATTESTATION_CHALLENGE_MISMATCH", Status::attestation_source_mismatch};
  }
  // These are the generations written inside the attestation, held against those the challenge was
  // issued under. check_producer separately compares the credentials sent beside the attestation
  // with the live session, so both pairs have to agree.
  if (a.producer_session_generation != c.producer_session_generation ||
      a.transport_generation != c.transport_generation) {
    return Failure{"PLANNING_ATTESTATION_SESSION_MISMATCH", Status::attestation_session_mismatch};
  }
  // Decided before the repository fields are looked at, so a producer that rejects may leave out
  // the epoch and revision and still get the rejection code. Its rejectionReason has no part in
  // the result.
  if (a.authority_status != PlanningAttestationAuthorityStatus::accepted) {
    return Failure{"PLANNING_AUTHORITY_REJECTED", Status::authority_rejected};
  }
  if (!lifecycle_active(a.project_lifecycle) || !lifecycle_active(a.owner_lifecycle)) {
    return Failure{"PLANNING_AUTHORITY_LIFECYCLE_REJECTED", Status::authority_rejected};
  }
  // Missing and malformed have separate codes but share one status. These checks are also what
  // lets submit_attestation dereference both optionals when it builds the evidence, so they must
  // stay ahead of the success return.
  if (!a.repository_epoch) return Failure{"PLANNING_REPOSITORY_EPOCH_MISSING", Status::repository_unavailable};
  if (!is_version4_uuid_text(*a.repository_epoch)) {
    return Failure{"PLANNING_REPOSITORY_EPOCH_MALFORMED", Status::repository_unavailable};
  }
  if (!a.repository_revision) return Failure{"PLANNING_REPOSITORY_REVISION_MISSING", Status::repository_unavailable};
  if (!is_canonical_repository_revision(*a.repository_revision)) {
    return Failure{"PLANNING_REPOSITORY_REVISION_MALFORMED", Status::repository_unavailable};
  }
  // Under any other freshness kind, every well-formed epoch and revision passes. An exact
  // challenge that lacks an expected value fails instead of passing unchecked. Texts are compared
  // as they stand: expected revision "41" against "42" fails, and so does the same epoch written
  // in another letter case.
  if (c.freshness_kind == "exact" &&
      (!c.expected_repository_epoch || !c.expected_repository_revision ||
       *c.expected_repository_epoch != *a.repository_epoch ||
       *c.expected_repository_revision != *a.repository_revision)) {
    return Failure{"PLANNING_ATTESTATION_REVISION_MISMATCH", Status::attestation_revision_mismatch};
  }
  // Only a review owner needs a type. For an experiment the field is ignored here and is not
  // copied into the evidence.
  if (c.owner == PlanningAuthorityOwner::review && !a.review_type) {
    return Failure{"PLANNING_REVIEW_TYPE_MISSING", Status::authority_unavailable};
  }
  return std::nullopt;
}

}  // namespace

bool is_canonical_repository_revision(std::string_view text) {
  static constexpr std::string_view max_value = "340282366920938463463374607431768211455";  // 2^128 - 1
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Each number has exactly one accepted spelling: "0" passes and "007" does not. The size
  // comparison below relies on this too, since leading zeros would make a small number look long.
  if (text.size() > 1 && text.front() == '0') return false;
  // Without leading zeros, fewer digits means a smaller number, and between two texts of 39 digits
  // the character order is the numeric order. The 128-bit limit therefore needs no big-integer
  // arithmetic: "99" passes by length, while 39 nines sort after max_value and fail.
  if (text.size() != max_value.size()) return text.size() < max_value.size();
  return text <= max_value;
}

// Accepts four spellings: 32 bare hex digits, 36 characters with dashes, and the dashed form in
// braces (38) or after "urn:uuid:" (9 + 36 = 45). The wrapped forms are first cut down to 36
// characters and then take the dashed path; any other length fails.
bool is_version4_uuid_text(std::string_view text) {
  if (text.size() == 45) {
    if (!text.starts_with("urn:uuid:")) return false;
    text.remove_prefix(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: on a dash outside the four positions and on another character at one of
      // them.
      if (dash_position != (text[i] == '-')) return false;
      if (!dash_position) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return false;
  }
  // Here digits holds exactly 32 characters, either the bare form or 36 less the four dashes, so
  // index 12 below exists.
  if (!std::all_of(digits.begin(), digits.end(), is_hex)) return false;
  // The version is the high nibble of the seventh byte; the variant is not examined.
  return digits[12] == '4';
}

nlohmann::ordered_json planning_challenge_json(const PlanningAuthorityChallenge& c) {
  nlohmann::ordered_json out;
  binding_fields(c, [&](std::string_view key, const auto& value) { out[key] = wire_value(value); });
  out["freshnessKind"] = c.freshness_kind;
  // An absent expectation leaves its key out instead of writing null.
  if (c.expected_repository_epoch) out["expectedRepositoryEpoch"] = *c.expected_repository_epoch;
  if (c.expected_repository_revision) out["expectedRepositoryRevision"] = *c.expected_repository_revision;
  out["ttlMs"] = c.ttl_ms;
  return out;
}

std::optional<PlanningAuthorityTransportFailure> PlanningChallengeSink::send_planning_challenge(
    const PlanningAuthorityChallenge& challenge) const {
  // A true result from send means failure. A sink without a channel gives the same answer, so
  // issue_planning_challenge has a single failure path for withdrawing the challenge.
  if (!channel_ || channel_->send(nlohmann::json(planning_challenge_json(challenge)))) {
    return Failure{"PLANNING_CHALLENGE_CHANNEL_CLOSED", Status::session_disconnected};
  }
  return std::nullopt;
}

// Each name in attestation_fields is paired with a reader that writes into the matching member.
// Only the shape and the wire texts are settled here; whether the values fit a pending challenge
// is left to submit_attestation.
std::expected<PlanningAuthorityAttestation, std::string> read_planning_attestation(const nlohmann::json& value) {
  return core::decode_record_as<PlanningAuthorityAttestation>(
      value, "PlanningAuthorityAttestation", core::RecordFamily::declared_order,
      [](PlanningAuthorityAttestation& a) { return core::bound_fields<AttestationBind>(a, attestation_fields); });
}

std::expected<PlanningAuthorityEvidence, PlanningAuthorityTransportFailure>
PlanningAuthorityTransportFoundation::submit_attestation(std::string_view caller_label,
                                                         const PlanningProducerCredentials& credentials,
                                                         const PlanningAuthorityAttestation& attestation) {
  // The sweep takes the registry lock itself, so it runs before this method locks. Overdue
  // challenges, including perhaps this one, then already have an expired outcome when looked up
  // below.
  expire_planning_challenges();
  std::int64_t now = now_();

  std::optional<std::promise<PlanningChallengeResolution>> waiter;
  PlanningChallengeResolution resolution;
  {
    auto guard = mu_.lock();
    if (guard.broken()) return std::unexpected(Failure{"PLANNING_REGISTRY_LOCK_POISONED", Status::internal_invariant_failure});
    // Runs before the challenge is touched, so a call from the wrong window or with stale
    // credentials leaves it pending for the real producer.
    if (auto failure = check_producer(caller_label, credentials)) return std::unexpected(*failure);
    if (auto outcome = outcomes_.find(attestation.challenge_id); outcome != outcomes_.end()) {
      return std::unexpected(failure_of(outcome->second));
    }
    // From here the challenge is spent, whatever the checks say. A mismatch cannot be corrected
    // and sent again: the next attempt finds the recorded outcome and gets
    // PLANNING_CHALLENGE_CANCELLED.
    auto node = pending_.extract(attestation.challenge_id);
    if (node.empty()) return std::unexpected(Failure{"PLANNING_CHALLENGE_UNKNOWN", Status::challenge_cancelled});
    Pending& entry = node.mapped();
    waiter = std::move(entry.waiter);
    // The sweep used an earlier clock reading, so the challenge can fall due in between. The bound
    // is inclusive, as in the sweep: a deadline of 5000 has expired when now is 5000.
    if (now >= entry.deadline_ms) {
      record_planning_challenge_outcome(attestation.challenge_id, PlanningChallengeOutcome::expired);
      resolution = Failure{"PLANNING_CHALLENGE_EXPIRED", Status::challenge_expired};
    } else if (auto failure = check_against_challenge(attestation, entry.challenge)) {
      record_planning_challenge_outcome(attestation.challenge_id, PlanningChallengeOutcome::cancelled);
      resolution = *failure;
    } else {
      record_planning_challenge_outcome(attestation.challenge_id, PlanningChallengeOutcome::accepted);
      // The evidence is taken from the stored challenge; only the repository epoch, the revision
      // and the review type come from the producer's answer.
      const auto& c = entry.challenge;
      PlanningAuthorityEvidence evidence;
      evidence.challenge_id = c.challenge_id;
      evidence.owner_id = c.owner_id;
      evidence.project_id = c.project_id;
      evidence.process_generation = c.process_generation;
      evidence.repository_epoch = *attestation.repository_epoch;
      evidence.repository_revision = *attestation.repository_revision;
      evidence.producer_session_generation = c.producer_session_generation;
      evidence.transport_generation = c.transport_generation;
      evidence.issue_stamp = entry.issue_stamp;
      evidence.deadline_ms = entry.deadline_ms;
      evidence.owner = c.owner;
      evidence.purpose = c.purpose;
      if (c.owner == PlanningAuthorityOwner::review) evidence.review_type = attestation.review_type;
      resolution = std::move(evidence);
    }
  }
  // Told outside the lock, so a waiter that calls straight back in does not meet it held.
  waiter->set_value(resolution);
  // The producer's call returns the same result the waiter was given, which is why set_value
  // received a copy and not a move.
  if (auto* failure = std::get_if<Failure>(&resolution)) return std::unexpected(*failure);
  return std::get<PlanningAuthorityEvidence>(resolution);
}

}  // namespace authorities
