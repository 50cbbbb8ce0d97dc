// The planning authority transport: the registration of the one planning producer window (the
// interface's main window) with its challenge channel, the producer session generations, the
// pending challenges with their deadlines, the remembered outcomes of ended challenges and the
// checks of the producer's attestations. In memory only.
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "authorities/breakable_mutex.h"
#include "core/clock.h"
#include "shell/shell.h"

namespace authorities {

enum class PlanningFailureStatus : std::uint8_t {
  producer_not_registered = 0,
  producer_conflict = 1,
  session_revoked = 2,
  session_disconnected = 3,
  challenge_expired = 4,
  challenge_cancelled = 5,
  challenge_already_consumed = 6,
  attestation_source_mismatch = 7,
  attestation_session_mismatch = 8,
  attestation_revision_mismatch = 9,
  authority_rejected = 10,
  authority_unavailable = 11,
  repository_unavailable = 12,
  registry_capacity_exceeded = 13,
  internal_invariant_failure = 14,
};
// "PlanningProducerNotRegistered" and the rest.
std::string_view planning_failure_status_text(PlanningFailureStatus status);

// The failure of every planning operation; a command rejects with {"status", "code"}.
struct PlanningAuthorityTransportFailure {
  std::string_view code;  // a "PLANNING_…" literal
  PlanningFailureStatus status;
  bool operator==(const PlanningAuthorityTransportFailure&) const = default;
};
nlohmann::ordered_json planning_failure_json(const PlanningAuthorityTransportFailure& failure);

enum class PlanningAuthorityOwner : std::uint8_t { review = 0, experiment = 1 };
enum class PlanningAuthorityPurpose : std::uint8_t {
  prepare_preflight = 0,
  plan_materialization = 1,
  mutation_point = 2,
  next_step_admission = 3,
  recovery_runtime_entry = 4,
};
enum class PlanningReviewType : std::uint8_t {
  stage = 0,
  periodic = 1,
  experiment_comparison = 2,
  literature_comparison = 3,
  custom = 4,
};
enum class PlanningAttestationLifecycle : std::uint8_t { active = 0, archived = 1, deleted = 2, missing_for_create = 3 };
enum class PlanningAttestationAuthorityStatus : std::uint8_t { accepted = 0, rejected = 1 };

// What a challenge names and its attestation must repeat exactly.
struct PlanningAuthorityBinding {
  std::string challenge_id;
  std::string nonce;
  std::string owner_id;
  std::string project_id;
  PlanningAuthorityOwner owner = PlanningAuthorityOwner::review;
  PlanningAuthorityPurpose purpose = PlanningAuthorityPurpose::prepare_preflight;
  std::string process_generation;
  std::uint64_t producer_session_generation = 0;
  std::uint64_t transport_generation = 0;
};

// What the producer is asked to vouch for. Its scope is always "channel" and its channel
// always "primary", so neither is stored.
struct PlanningAuthorityChallenge : PlanningAuthorityBinding {
  std::string freshness_kind;
  std::optional<std::string> expected_repository_epoch;
  std::optional<std::string> expected_repository_revision;
  std::uint64_t ttl_ms = 0;
};
// The challenge as one JSON object, the optional expectations left out when absent.
nlohmann::ordered_json planning_challenge_json(const PlanningAuthorityChallenge& challenge);

struct PlanningAuthorityAttestation : PlanningAuthorityBinding {
  std::optional<std::string> repository_epoch;
  std::optional<std::string> repository_revision;
  std::optional<PlanningReviewType> review_type;
  std::optional<PlanningAttestationLifecycle> project_lifecycle;
  std::optional<PlanningAttestationLifecycle> owner_lifecycle;
  PlanningAttestationAuthorityStatus authority_status = PlanningAttestationAuthorityStatus::rejected;
  std::optional<std::string> rejection_reason;
};
// Reads the `attestation` argument (an object, or an array of its 18 values in order). Error:
// the reader's message; the first missing required key in order is the one named.
std::expected<PlanningAuthorityAttestation, std::string> read_planning_attestation(const nlohmann::json& value);

struct PlanningAuthorityEvidence {
  std::string challenge_id;
  std::string owner_id;
  std::string project_id;
  std::string process_generation;
  std::string repository_epoch;
  std::string repository_revision;
  std::uint64_t producer_session_generation = 0;
  std::uint64_t transport_generation = 0;
  std::int64_t issue_stamp = 0;
  std::int64_t deadline_ms = 0;
  PlanningAuthorityOwner owner = PlanningAuthorityOwner::review;
  PlanningAuthorityPurpose purpose = PlanningAuthorityPurpose::prepare_preflight;
  std::optional<PlanningReviewType> review_type;
};

// What the waiter of a challenge receives, once, when the challenge ends.
using PlanningChallengeResolution = std::variant<PlanningAuthorityEvidence, PlanningAuthorityTransportFailure>;

enum class PlanningChallengeOutcome : std::uint8_t { accepted = 0, expired = 1, cancelled = 2, revoked = 3 };

// Sends challenges on the channel the producer registered. Keeps no state.
class PlanningChallengeSink {
 public:
  explicit PlanningChallengeSink(std::shared_ptr<shell::Channel> channel) : channel_(std::move(channel)) {}
  // Nothing, or "PLANNING_CHALLENGE_CHANNEL_CLOSED" when the message could not be delivered.
  std::optional<PlanningAuthorityTransportFailure> send_planning_challenge(
      const PlanningAuthorityChallenge& challenge) const;

 private:
  std::shared_ptr<shell::Channel> channel_;
};

struct PlanningProducerRegistration {
  std::string process_generation;
  std::uint64_t producer_session_generation = 0;
  std::uint64_t transport_generation = 0;
  std::string producer_capability;
};

// The producer's proof of its registration, presented with every later call.
struct PlanningProducerCredentials {
  std::string_view producer_capability;
  std::uint64_t producer_session_generation = 0;
  std::uint64_t transport_generation = 0;
};

// What an issuer asks the producer to vouch for; the transport adds the identities.
struct PlanningChallengeRequest {
  PlanningAuthorityOwner owner = PlanningAuthorityOwner::review;
  std::string owner_id;
  std::string project_id;
  PlanningAuthorityPurpose purpose = PlanningAuthorityPurpose::prepare_preflight;
  std::string freshness_kind;
  std::optional<std::string> expected_repository_epoch;
  std::optional<std::string> expected_repository_revision;
  std::uint64_t ttl_ms = 0;
  std::int64_t issue_stamp = 0;
};

struct IssuedPlanningChallenge {
  PlanningAuthorityChallenge challenge;
  std::future<PlanningChallengeResolution> resolution;
};

// One per process, shared by reference count; every operation is thread-safe. Waiters are told
// only after the lock has been released.
class PlanningAuthorityTransportFoundation {
 public:
  using NowMs = std::function<std::int64_t()>;  // monotonic milliseconds since process start
  PlanningAuthorityTransportFoundation(std::string process_instance_id, NowMs now);

  const std::string& process_generation() const { return process_generation_; }

  std::expected<PlanningProducerRegistration, PlanningAuthorityTransportFailure> register_producer(
      std::string_view caller_label, std::shared_ptr<shell::Channel> challenge_channel);
  std::expected<void, PlanningAuthorityTransportFailure> revoke_producer(std::string_view caller_label,
                                                                         const PlanningProducerCredentials& credentials);
  std::expected<PlanningAuthorityEvidence, PlanningAuthorityTransportFailure> submit_attestation(
      std::string_view caller_label, const PlanningProducerCredentials& credentials,
      const PlanningAuthorityAttestation& attestation);
  // The destroyed window's session ends when it is the producer; otherwise nothing changes.
  void detach_planning_producer_window(std::string_view window_label);
  // Drops the producer and revokes every pending challenge; harmless to repeat.
  void shutdown_planning_transport();
  // Ends every pending challenge whose deadline has come.
  void expire_planning_challenges();

  // Puts a new challenge for the current producer into the pending table and sends it on the
  // producer's channel; the future receives its resolution. Fails when no producer is
  // registered or the channel is closed (the challenge then ends cancelled).
  std::expected<IssuedPlanningChallenge, PlanningAuthorityTransportFailure> issue_planning_challenge(
      const PlanningChallengeRequest& request);

  // Sets the session counter, to reach its limit in tests.
  void set_session_generation_counter_for_testing(std::uint64_t value);
  void break_lock_for_testing() { mu_.break_for_testing(); }

 private:
  struct Producer {
    std::string window_label;
    std::string producer_capability;
    std::shared_ptr<PlanningChallengeSink> challenge_sink;
    std::uint64_t producer_session_generation = 0;
    std::uint64_t transport_generation = 0;
  };
  struct Pending {
    PlanningAuthorityChallenge challenge;
    std::int64_t issue_stamp = 0;
    std::int64_t deadline_ms = 0;
    std::promise<PlanningChallengeResolution> waiter;
  };
  using Notices = std::vector<std::pair<std::promise<PlanningChallengeResolution>, PlanningChallengeResolution>>;

  // The helpers below expect mu_ held.
  void record_planning_challenge_outcome(const std::string& challenge_id, PlanningChallengeOutcome outcome);
  void expire_due_challenges(std::int64_t now, Notices& notices);
  void revoke_pending_planning_challenges(Notices& notices);
  std::optional<PlanningAuthorityTransportFailure> check_producer(std::string_view caller_label,
                                                                  const PlanningProducerCredentials& credentials) const;
  static void notify_planning_waiters(Notices& notices);
  // Drops the producer (only the one of `only_window`, when given) and revokes its pending
  // challenges; takes mu_ itself and tells the waiters after releasing it.
  void end_producer_session(std::optional<std::string_view> only_window);

  const std::string process_generation_;
  const NowMs now_;
  BreakableMutex mu_;
  std::optional<Producer> producer_;
  std::uint64_t session_generation_counter_ = 0;
  std::unordered_map<std::string, Pending> pending_;
  std::unordered_map<std::string, PlanningChallengeOutcome> outcomes_;
  std::deque<std::string> outcome_order_;
};

std::shared_ptr<PlanningAuthorityTransportFoundation> new_planning_authority_transport(
    std::string_view process_instance_id, std::shared_ptr<const core::MonotonicClock> clock);

// Only ASCII digits, no leading zero unless "0", and at most 2^128 - 1.
bool is_canonical_repository_revision(std::string_view text);
// 32 hex digits, 8-4-4-4-12, that form in braces, or "urn:uuid:" before it; version 4.
bool is_version4_uuid_text(std::string_view text);

}  // namespace authorities
