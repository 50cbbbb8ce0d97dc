/*
 * Keeps one producer session and the challenges that wait for its answer. Registration opens the
 * session; issue_planning_challenge then stores a challenge as pending, sends it through the
 * session's sink and returns a future that an attestation, the deadline, a revocation or a failed
 * send can settle. The session, the pending challenges and the remembered outcomes share one
 * mutex. Code that ends challenges in bulk gathers their promises in a Notices list under the lock
 * and fulfils them after releasing it, so a waiter may call straight back in.
 */
#include "authorities/planning_authority_transport.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "authorities/authority_text.h"

namespace authorities {
namespace {

// Bounds the memory spent on ended challenges. Once an outcome is dropped, a late attestation for
// it is answered as unknown instead of with how the challenge ended.
constexpr std::size_t remembered_outcomes = 128;

using Failure = PlanningAuthorityTransportFailure;
using Status = PlanningFailureStatus;

constexpr Failure lock_poisoned{"PLANNING_REGISTRY_LOCK_POISONED", Status::internal_invariant_failure};
constexpr Failure expired_failure{"PLANNING_CHALLENGE_EXPIRED", Status::challenge_expired};
constexpr Failure revoked_failure{"PLANNING_SESSION_REVOKED", Status::session_revoked};

}  // namespace

std::string_view planning_failure_status_text(PlanningFailureStatus status) {
  switch (status) {
    case Status::producer_not_registered: return "PlanningProducerNotRegistered";
    case Status::producer_conflict: return "PlanningProducerConflict";
    case Status::session_revoked: return "PlanningSessionRevoked";
    case Status::session_disconnected: return "PlanningSessionDisconnected";
    case Status::challenge_expired: return "PlanningChallengeExpired";
    case Status::challenge_cancelled: return "PlanningChallengeCancelled";
    case Status::challenge_already_consumed: return "PlanningChallengeAlreadyConsumed";
    case Status::attestation_source_mismatch: return "PlanningAttestationSourceMismatch";
    case Status::attestation_session_mismatch: return "PlanningAttestationSessionMismatch";
    case Status::attestation_revision_mismatch: return "PlanningAttestationRevisionMismatch";
    case Status::authority_rejected: return "PlanningAuthorityRejected";
    case Status::authority_unavailable: return "PlanningAuthorityUnavailable";
    case Status::repository_unavailable: return "PlanningRepositoryUnavailable";
    case Status::registry_capacity_exceeded: return "RegistryCapacityExceeded";
    case Status::internal_invariant_failure: return "InternalInvariantFailure";
  }
  // Reached only by a value that no case names.
  return "InternalInvariantFailure";
}

nlohmann::ordered_json planning_failure_json(const PlanningAuthorityTransportFailure& failure) {
  nlohmann::ordered_json out;
  out["status"] = planning_failure_status_text(failure.status);
  out["code"] = failure.code;
  return out;
}

PlanningAuthorityTransportFoundation::PlanningAuthorityTransportFoundation(std::string process_instance_id, NowMs now)
    : process_generation_(std::move(process_instance_id)), now_(std::move(now)) {}

std::shared_ptr<PlanningAuthorityTransportFoundation> new_planning_authority_transport(
    std::string_view process_instance_id, std::shared_ptr<const core::MonotonicClock> clock) {
  // The lambda holds its own reference to the clock, which keeps it alive as long as the transport
  // may ask for the time.
  return std::make_shared<PlanningAuthorityTransportFoundation>(std::string(process_instance_id),
                                                                [clock] { return clock->elapsed_ms(); });
}

// The caller holds the lock. The queue keeps the order of recording so that the oldest outcome
// goes first: recording a 129th challenge drops the first one from both containers.
void PlanningAuthorityTransportFoundation::record_planning_challenge_outcome(const std::string& challenge_id,
                                                                            PlanningChallengeOutcome outcome) {
  outcomes_.insert_or_assign(challenge_id, outcome);
  outcome_order_.push_back(challenge_id);
  while (outcome_order_.size() > remembered_outcomes) {
    outcomes_.erase(outcome_order_.front());
    outcome_order_.pop_front();
  }
}

// The caller holds the lock and passes the notices on once it is released. The outcome is recorded
// and the promise moved out before the erase, since both are read from the entry that the erase
// destroys.
void PlanningAuthorityTransportFoundation::expire_due_challenges(std::int64_t now, Notices& notices) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline_ms <= now) {
      record_planning_challenge_outcome(it->first, PlanningChallengeOutcome::expired);
      notices.emplace_back(std::move(it->second.waiter), expired_failure);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Ends every pending challenge without looking at deadlines, under the caller's lock. Recording an
// outcome does not touch the pending map, so the loop may do it while iterating; the map is
// emptied afterwards in one step.
void PlanningAuthorityTransportFoundation::revoke_pending_planning_challenges(Notices& notices) {
  for (auto& [id, entry] : pending_) {
    record_planning_challenge_outcome(id, PlanningChallengeOutcome::revoked);
    notices.emplace_back(std::move(entry.waiter), revoked_failure);
  }
  pending_.clear();
}

// Must be called without the lock, because fulfilling a promise can wake a waiter that calls back
// into the transport.
void PlanningAuthorityTransportFoundation::notify_planning_waiters(Notices& notices) {
  // A waiter whose receiving end is gone simply keeps its value unread.
  for (auto& [waiter, resolution] : notices) waiter.set_value(std::move(resolution));
  notices.clear();
}

// Reads the session, so the caller holds the lock. The window is compared before the credentials:
// another window gets the mismatch for its window even if it presents the right capability.
std::optional<PlanningAuthorityTransportFailure> PlanningAuthorityTransportFoundation::check_producer(
    std::string_view caller_label, const PlanningProducerCredentials& credentials) const {
  if (!producer_) return Failure{"PLANNING_PRODUCER_NOT_REGISTERED", Status::producer_not_registered};
  if (producer_->window_label != caller_label) {
    return Failure{"PLANNING_ATTESTATION_WINDOW_MISMATCH", Status::attestation_source_mismatch};
  }
  if (producer_->producer_capability != credentials.producer_capability ||
      producer_->producer_session_generation != credentials.producer_session_generation ||
      producer_->transport_generation != credentials.transport_generation) {
    return Failure{"PLANNING_ATTESTATION_SESSION_MISMATCH", Status::attestation_session_mismatch};
  }
  return std::nullopt;
}

std::expected<PlanningProducerRegistration, PlanningAuthorityTransportFailure>
PlanningAuthorityTransportFoundation::register_producer(std::string_view caller_label,
                                                        std::shared_ptr<shell::Channel> challenge_channel) {
  auto sink = std::make_shared<PlanningChallengeSink>(std::move(challenge_channel));
  if (caller_label != "main") return std::unexpected(Failure{"PLANNING_PRODUCER_WINDOW_CONFLICT", Status::producer_conflict});
  auto capability = new_authority_token();
  // No capability means no session; this is reported as an internal failure and leaves the current
  // session as it was.
  if (!capability) return std::unexpected(lock_poisoned);

  Notices notices;
  PlanningProducerRegistration registration;
  {
    auto guard = mu_.lock();
    if (guard.broken()) return std::unexpected(lock_poisoned);
    // Overdue challenges are swept first so that they end as expired; the revocation below would
    // otherwise report them as revoked. What is left belongs to the session being replaced and
    // cannot be answered under the new generation.
    expire_due_challenges(now_(), notices);
    revoke_pending_planning_challenges(notices);
    // Tested before the increment, because an unsigned counter would wrap to 0 and begin handing
    // out generations already used.
    if (session_generation_counter_ == std::numeric_limits<std::uint64_t>::max()) {
      // The ended challenges stay ended; their waiters see their channels close unanswered.
      return std::unexpected(Failure{"PLANNING_SESSION_GENERATION_EXHAUSTED", Status::internal_invariant_failure});
    }
    // One number serves as both the session and the transport generation: a counter at 4 gives 5
    // for both.
    std::uint64_t generation = ++session_generation_counter_;
    producer_ = Producer{"main", *capability, std::move(sink), generation, generation};
    registration = {process_generation_, generation, generation, *capability};
  }
  notify_planning_waiters(notices);
  return registration;
}

std::expected<void, PlanningAuthorityTransportFailure> PlanningAuthorityTransportFoundation::revoke_producer(
    std::string_view caller_label, const PlanningProducerCredentials& credentials) {
  Notices notices;
  {
    auto guard = mu_.lock();
    if (guard.broken()) return std::unexpected(lock_poisoned);
    if (auto failure = check_producer(caller_label, credentials)) return std::unexpected(*failure);
    // Session and challenges go under the same lock, so no challenge can be issued to the
    // departing producer in between.
    producer_.reset();
    revoke_pending_planning_challenges(notices);
  }
  notify_planning_waiters(notices);
  return {};
}

// With a window label, ends the session only if that window holds it, so closing an unrelated
// window changes nothing. With nullopt, ends whatever session there is and revokes pending
// challenges even when no producer is registered. A broken lock makes it return without doing
// anything.
void PlanningAuthorityTransportFoundation::end_producer_session(std::optional<std::string_view> only_window) {
  Notices notices;
  {
    auto guard = mu_.lock();
    if (guard.broken()) return;
    if (only_window && (!producer_ || producer_->window_label != *only_window)) return;
    producer_.reset();
    revoke_pending_planning_challenges(notices);
  }
  notify_planning_waiters(notices);
}

void PlanningAuthorityTransportFoundation::detach_planning_producer_window(std::string_view window_label) {
  end_producer_session(window_label);
}

void PlanningAuthorityTransportFoundation::shutdown_planning_transport() { end_producer_session(std::nullopt); }

void PlanningAuthorityTransportFoundation::expire_planning_challenges() {
  Notices notices;
  {
    auto guard = mu_.lock();
    if (guard.broken()) return;
    expire_due_challenges(now_(), notices);
  }
  notify_planning_waiters(notices);
}

std::expected<IssuedPlanningChallenge, PlanningAuthorityTransportFailure>
PlanningAuthorityTransportFoundation::issue_planning_challenge(const PlanningChallengeRequest& request) {
  // Both tokens are made before locking, which keeps their generation out of the critical section.
  // If either is missing, nothing has been stored yet.
  auto challenge_id = new_authority_token();
  auto nonce = new_authority_token();
  if (!challenge_id || !nonce) return std::unexpected(lock_poisoned);
  std::int64_t now = now_();

  IssuedPlanningChallenge issued;
  std::shared_ptr<PlanningChallengeSink> sink;
  {
    auto guard = mu_.lock();
    if (guard.broken()) return std::unexpected(lock_poisoned);
    if (!producer_) return std::unexpected(Failure{"PLANNING_PRODUCER_NOT_REGISTERED", Status::producer_not_registered});
    // A random id that is already in use would let two challenges share one outcome.
    if (pending_.contains(*challenge_id) || outcomes_.contains(*challenge_id)) {
      return std::unexpected(Failure{"PLANNING_CHALLENGE_CANCELLED", Status::challenge_cancelled});
    }
    PlanningAuthorityChallenge& c = issued.challenge;
    c.challenge_id = *challenge_id;
    c.nonce = *nonce;
    c.owner_id = request.owner_id;
    c.project_id = request.project_id;
    c.owner = request.owner;
    c.purpose = request.purpose;
    c.process_generation = process_generation_;
    // The challenge is stamped with the session that is live now; the attestation must repeat
    // these generations to be accepted.
    c.producer_session_generation = producer_->producer_session_generation;
    c.transport_generation = producer_->transport_generation;
    c.freshness_kind = request.freshness_kind;
    c.expected_repository_epoch = request.expected_repository_epoch;
    c.expected_repository_revision = request.expected_repository_revision;
    c.ttl_ms = request.ttl_ms;

    constexpr auto max_ms = std::numeric_limits<std::int64_t>::max();
    // Compared before adding, so a huge lifetime saturates instead of overflowing. With now at
    // 1000, a ttl of 5000 gives 6000, while one above max_ms - 1000 gives max_ms.
    std::int64_t deadline = request.ttl_ms > static_cast<std::uint64_t>(max_ms - now)
                                ? max_ms
                                : now + static_cast<std::int64_t>(request.ttl_ms);
    Pending entry{c, request.issue_stamp, deadline, {}};
    // The future is taken before the promise moves into the map; the move carries the shared state
    // along, so the two stay connected.
    issued.resolution = entry.waiter.get_future();
    pending_.emplace(c.challenge_id, std::move(entry));
    // The copied pointer keeps the sink alive for the send below, which runs without the lock and
    // may overlap a revocation or a new registration. The challenge is already pending by then, so
    // even an immediate answer finds it.
    sink = producer_->challenge_sink;
  }

  if (auto failure = sink->send_planning_challenge(issued.challenge)) {
    // The producer never saw it: end it, unless an answer or a session change already did.
    Notices notices;
    {
      auto guard = mu_.lock();
      if (guard.broken()) return std::unexpected(*failure);
      // The lock was released during the send, so the entry is looked up afresh. If it is gone,
      // its outcome is already recorded and its waiter belongs to whoever removed it.
      if (auto it = pending_.find(issued.challenge.challenge_id); it != pending_.end()) {
        record_planning_challenge_outcome(it->first, PlanningChallengeOutcome::cancelled);
        notices.emplace_back(std::move(it->second.waiter), *failure);
        pending_.erase(it);
      }
    }
    notify_planning_waiters(notices);
    return std::unexpected(*failure);
  }
  return issued;
}

// Lets a test place the counter at its maximum and reach the exhausted branch of
// register_producer.
void PlanningAuthorityTransportFoundation::set_session_generation_counter_for_testing(std::uint64_t value) {
  auto guard = mu_.lock();
  session_generation_counter_ = value;
}

}  // namespace authorities
