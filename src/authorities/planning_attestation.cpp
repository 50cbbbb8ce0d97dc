// Planning challenges and attestations: the records on the wire, the sink that sends a
// challenge to the producer, and the checks that end a pending challenge.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "authorities/planning_authority_transport.h"
#include "core/record_reader.h"

namespace authorities {
using core::invalid_type;
using core::RecordReader;
namespace {

using Failure = PlanningAuthorityTransportFailure;
using Status = PlanningFailureStatus;

const std::initializer_list<std::string_view> owner_texts = {"Review", "Experiment"};
const std::initializer_list<std::string_view> purpose_texts = {
    "PreparePreflight", "PlanMaterialization", "MutationPoint", "NextStepAdmission", "RecoveryRuntimeEntry"};
const std::initializer_list<std::string_view> review_type_texts = {"stage", "periodic", "experiment_comparison",
                                                                        "literature_comparison", "custom"};
const std::initializer_list<std::string_view> lifecycle_texts = {"active", "archived", "deleted",
                                                                      "missingForCreate"};

std::string_view text_at(std::initializer_list<std::string_view> texts, std::size_t i) { return texts.begin()[i]; }

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

Failure failure_of(PlanningChallengeOutcome outcome) {
  switch (outcome) {
    case PlanningChallengeOutcome::accepted:
      return {"PLANNING_CHALLENGE_ALREADY_CONSUMED", Status::challenge_already_consumed};
    case PlanningChallengeOutcome::expired: return {"PLANNING_CHALLENGE_EXPIRED", Status::challenge_expired};
    case PlanningChallengeOutcome::cancelled: return {"PLANNING_CHALLENGE_CANCELLED", Status::challenge_cancelled};
    case PlanningChallengeOutcome::revoked: return {"PLANNING_SESSION_REVOKED", Status::session_revoked};
  }
  return {"PLANNING_CHALLENGE_CANCELLED", Status::challenge_cancelled};
}

bool lifecycle_active(const std::optional<PlanningAttestationLifecycle>& lifecycle) {
  return lifecycle == PlanningAttestationLifecycle::active;
}

// The challenge checks in order; the first that fails decides.
std::optional<Failure> check_against_challenge(const PlanningAuthorityAttestation& a,
                                               const PlanningAuthorityChallenge& c) {
  if (a.challenge_id != c.challenge_id || a.nonce != c.nonce || a.owner_id != c.owner_id ||
      a.project_id != c.project_id || a.process_generation != c.process_generation || a.owner != c.owner ||
      a.purpose != c.purpose) {
    return Failure{"PLANNING_ATTESTATION_CHALLENGE_MISMATCH", Status::attestation_source_mismatch};
  }
  if (a.producer_session_generation != c.producer_session_generation ||
      a.transport_generation != c.transport_generation) {
    return Failure{"PLANNING_ATTESTATION_SESSION_MISMATCH", Status::attestation_session_mismatch};
  }
  if (a.authority_status != PlanningAttestationAuthorityStatus::accepted) {
    return Failure{"PLANNING_AUTHORITY_REJECTED", Status::authority_rejected};
  }
  if (!lifecycle_active(a.project_lifecycle) || !lifecycle_active(a.owner_lifecycle)) {
    return Failure{"PLANNING_AUTHORITY_LIFECYCLE_REJECTED", Status::authority_rejected};
  }
  if (!a.repository_epoch) return Failure{"PLANNING_REPOSITORY_EPOCH_MISSING", Status::repository_unavailable};
  if (!is_version4_uuid_text(*a.repository_epoch)) {
    return Failure{"PLANNING_REPOSITORY_EPOCH_MALFORMED", Status::repository_unavailable};
  }
  if (!a.repository_revision) return Failure{"PLANNING_REPOSITORY_REVISION_MISSING", Status::repository_unavailable};
  if (!is_canonical_repository_revision(*a.repository_revision)) {
    return Failure{"PLANNING_REPOSITORY_REVISION_MALFORMED", Status::repository_unavailable};
  }
  if (c.freshness_kind == "exact" &&
      (!c.expected_repository_epoch || !c.expected_repository_revision ||
       *c.expected_repository_epoch != *a.repository_epoch ||
       *c.expected_repository_revision != *a.repository_revision)) {
    return Failure{"PLANNING_ATTESTATION_REVISION_MISMATCH", Status::attestation_revision_mismatch};
  }
  if (c.owner == PlanningAuthorityOwner::review && !a.review_type) {
    return Failure{"PLANNING_REVIEW_TYPE_MISSING", Status::authority_unavailable};
  }
  return std::nullopt;
}

}  // namespace

bool is_canonical_repository_revision(std::string_view text) {
  static constexpr std::string_view max_value = "340282366920938463463374607431768211455";  // 2^128 - 1
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  if (text.size() != max_value.size()) return text.size() < max_value.size();
  return text <= max_value;
}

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
      if (dash_position != (text[i] == '-')) return false;
      if (!dash_position) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return false;
  }
  if (!std::all_of(digits.begin(), digits.end(), is_hex)) return false;
  // The version is the high nibble of the seventh byte; the variant is not examined.
  return digits[12] == '4';
}

nlohmann::ordered_json planning_challenge_json(const PlanningAuthorityChallenge& c) {
  nlohmann::ordered_json out;
  out["challengeId"] = c.challenge_id;
  out["nonce"] = c.nonce;
  out["ownerId"] = c.owner_id;
  out["projectId"] = c.project_id;
  out["owner"] = text_at(owner_texts, static_cast<std::size_t>(c.owner));
  out["scope"] = "channel";
  out["channel"] = "primary";
  out["purpose"] = text_at(purpose_texts, static_cast<std::size_t>(c.purpose));
  out["processGeneration"] = c.process_generation;
  out["producerSessionGeneration"] = c.producer_session_generation;
  out["transportGeneration"] = c.transport_generation;
  out["freshnessKind"] = c.freshness_kind;
  if (c.expected_repository_epoch) out["expectedRepositoryEpoch"] = *c.expected_repository_epoch;
  if (c.expected_repository_revision) out["expectedRepositoryRevision"] = *c.expected_repository_revision;
  out["ttlMs"] = c.ttl_ms;
  return out;
}

std::optional<PlanningAuthorityTransportFailure> PlanningChallengeSink::send_planning_challenge(
    const PlanningAuthorityChallenge& challenge) const {
  if (!channel_ || channel_->send(nlohmann::json(planning_challenge_json(challenge)))) {
    return Failure{"PLANNING_CHALLENGE_CHANNEL_CLOSED", Status::session_disconnected};
  }
  return std::nullopt;
}

std::expected<PlanningAuthorityAttestation, std::string> read_planning_attestation(const nlohmann::json& value) {
  auto r = RecordReader::open(value, "PlanningAuthorityAttestation",
                              {"challengeId", "nonce", "ownerId", "projectId", "owner", "scope", "channel", "purpose",
                               "processGeneration", "producerSessionGeneration", "transportGeneration",
                               "repositoryEpoch", "repositoryRevision", "reviewType", "projectLifecycle",
                               "ownerLifecycle", "authorityStatus", "rejectionReason"});
  if (!r) return std::unexpected(r.error());
  PlanningAuthorityAttestation a;
  // Every field is read; the first failure in field order is the one reported.
  std::optional<std::string> error;
  auto take = [&error](auto result, auto assign) {
    if (error) return;
    if (!result) {
      error = result.error();
    } else {
      assign(std::move(*result));
    }
  };
  auto lifecycle = [](std::optional<PlanningAttestationLifecycle>& target) {
    return [&target](std::optional<std::size_t> v) {
      if (v) target = static_cast<PlanningAttestationLifecycle>(*v);
    };
  };
  take(r->text(0), [&](std::string v) { a.challenge_id = std::move(v); });
  take(r->text(1), [&](std::string v) { a.nonce = std::move(v); });
  take(r->text(2), [&](std::string v) { a.owner_id = std::move(v); });
  take(r->text(3), [&](std::string v) { a.project_id = std::move(v); });
  take(r->variant(4, owner_texts), [&](std::size_t v) { a.owner = static_cast<PlanningAuthorityOwner>(v); });
  take(r->variant(5, {"channel"}), [](std::size_t) {});
  take(r->variant(6, {"primary"}), [](std::size_t) {});
  take(r->variant(7, purpose_texts), [&](std::size_t v) { a.purpose = static_cast<PlanningAuthorityPurpose>(v); });
  take(r->text(8), [&](std::string v) { a.process_generation = std::move(v); });
  take(r->u64(9), [&](std::uint64_t v) { a.producer_session_generation = v; });
  take(r->u64(10), [&](std::uint64_t v) { a.transport_generation = v; });
  take(r->opt_text(11), [&](std::optional<std::string> v) { a.repository_epoch = std::move(v); });
  take(r->opt_text(12), [&](std::optional<std::string> v) { a.repository_revision = std::move(v); });
  take(r->opt_variant(13, review_type_texts), [&](std::optional<std::size_t> v) {
    if (v) a.review_type = static_cast<PlanningReviewType>(*v);
  });
  take(r->opt_variant(14, lifecycle_texts), lifecycle(a.project_lifecycle));
  take(r->opt_variant(15, lifecycle_texts), lifecycle(a.owner_lifecycle));
  take(r->variant(16, {"accepted", "rejected"}),
       [&](std::size_t v) { a.authority_status = static_cast<PlanningAttestationAuthorityStatus>(v); });
  take(r->opt_text(17), [&](std::optional<std::string> v) { a.rejection_reason = std::move(v); });
  if (error) return std::unexpected(*error);
  return a;
}

std::expected<PlanningAuthorityEvidence, PlanningAuthorityTransportFailure>
PlanningAuthorityTransportFoundation::submit_attestation(std::string_view caller_label,
                                                         const PlanningProducerCredentials& credentials,
                                                         const PlanningAuthorityAttestation& attestation) {
  expire_planning_challenges();
  std::int64_t now = now_();

  std::optional<std::promise<PlanningChallengeResolution>> waiter;
  PlanningChallengeResolution resolution;
  {
    auto guard = mu_.lock();
    if (guard.broken()) return std::unexpected(Failure{"PLANNING_REGISTRY_LOCK_POISONED", Status::internal_invariant_failure});
    if (auto failure = check_producer(caller_label, credentials)) return std::unexpected(*failure);
    if (auto outcome = outcomes_.find(attestation.challenge_id); outcome != outcomes_.end()) {
      return std::unexpected(failure_of(outcome->second));
    }
    auto node = pending_.extract(attestation.challenge_id);
    if (node.empty()) return std::unexpected(Failure{"PLANNING_CHALLENGE_UNKNOWN", Status::challenge_cancelled});
    Pending& entry = node.mapped();
    waiter = std::move(entry.waiter);
    if (now >= entry.deadline_ms) {
      record_planning_challenge_outcome(attestation.challenge_id, PlanningChallengeOutcome::expired);
      resolution = Failure{"PLANNING_CHALLENGE_EXPIRED", Status::challenge_expired};
    } else if (auto failure = check_against_challenge(attestation, entry.challenge)) {
      record_planning_challenge_outcome(attestation.challenge_id, PlanningChallengeOutcome::cancelled);
      resolution = *failure;
    } else {
      record_planning_challenge_outcome(attestation.challenge_id, PlanningChallengeOutcome::accepted);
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
  if (auto* failure = std::get_if<Failure>(&resolution)) return std::unexpected(*failure);
  return std::get<PlanningAuthorityEvidence>(resolution);
}

}  // namespace authorities
