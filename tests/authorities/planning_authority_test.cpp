// The planning producer's registration and sessions, and the checks of its attestations, through
// the dispatcher; challenges are issued on the transport as an issuing operation would.
#include <future>

#include "app/process_start.h"
#include "authority_harness.h"

namespace {

using authority_test::Answer;
using namespace authorities;
using nlohmann::json;
using nlohmann::ordered_json;

// The shape of a refusal by the planning commands: an object with status and code. Arguments that
// cannot be read are refused by the bridge with a plain string instead, which the tests read
// through error_text.
ordered_json failure(const char* status, const char* code) { return ordered_json{{"status", status}, {"code", code}}; }

// Tests register a producer, issue challenges, and answer them with the credentials kept in
// credentials_. Each issued challenge has a future on which its waiter learns the outcome, so most
// tests check two sides: what the command answers and what the waiter is told.
class PlanningTest : public authority_test::AuthorityHarness {
 protected:
  // Taken from the shell's own state, so challenges issued here are the ones the commands see.
  PlanningAuthorityTransportFoundation& transport() { return *shell_.state().get<PlanningAuthorityTransportFoundation>(); }

  // Registers "main" and keeps its credentials for later calls.
  Answer register_main(const std::string& window = "main") {
    Answer a = call(window, "planning_authority_register_producer", {{"challengeChannel", "__CHANNEL__:7"}});
    // A refused registration leaves the earlier credentials in place, so a test can go on using
    // the session that is still registered.
    if (a.ok) credentials_ = a.value;
    return a;
  }
  // The page's integers arrive unsigned, as a parsed JSON text gives them.
  json credentials(json extra = json::object()) {
    json payload = json::parse(R"({"producerCapability":"none","producerSessionGeneration":0,"transportGeneration":0})");
    if (!credentials_.is_null()) {
      payload = {{"producerCapability", credentials_["producerCapability"]},
                 {"producerSessionGeneration", credentials_["producerSessionGeneration"]},
                 {"transportGeneration", credentials_["transportGeneration"]}};
    }
    // Members of extra replace those of the same name, which lets a test spoil one credential and
    // keep the other two current.
    payload.update(extra);
    return payload;
  }
  Answer revoke(const std::string& window, json payload) {
    return call(window, "planning_authority_revoke_producer", std::move(payload));
  }
  // Sends the latest credentials whatever the window, so an attestation from "w2" differs from a
  // good one only in where it comes from.
  Answer attest(const json& attestation, const std::string& window = "main") {
    json payload = credentials();
    payload["attestation"] = attestation;
    return call(window, "planning_authority_submit_attestation", payload);
  }

  IssuedPlanningChallenge issue(PlanningAuthorityOwner owner = PlanningAuthorityOwner::experiment,
                                std::uint64_t ttl_ms = 60000, std::string freshness = "latest",
                                std::optional<std::string> epoch = std::nullopt,
                                std::optional<std::string> revision = std::nullopt) {
    PlanningChallengeRequest r;
    r.owner = owner;
    r.owner_id = "owner-1";
    r.project_id = "project-1";
    r.purpose = PlanningAuthorityPurpose::mutation_point;
    r.freshness_kind = std::move(freshness);
    r.expected_repository_epoch = std::move(epoch);
    r.expected_repository_revision = std::move(revision);
    r.ttl_ms = ttl_ms;
    // An arbitrary mark; the evidence of an accepted challenge must bring it back.
    r.issue_stamp = 42;
    auto issued = transport().issue_planning_challenge(r);
    EXPECT_TRUE(issued.has_value());
    // Moved out because the result holds a future, which cannot be copied.
    return std::move(*issued);
  }

  // The producer's faithful answer to a challenge: everything echoed, active, accepted.
  static json answer_to(const PlanningAuthorityChallenge& c) {
    // Starts from the challenge's own JSON, so the ids, the nonce and the session numbers are
    // echoed without being listed here.
    json a = planning_challenge_json(c);
    // A version 4 UUID in lower case. The exact-freshness cases compare their expected text with
    // this very spelling.
    a["repositoryEpoch"] = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
    a["repositoryRevision"] = "17";
    a["projectLifecycle"] = "active";
    a["ownerLifecycle"] = "active";
    a["authorityStatus"] = "accepted";
    // Reviews must state their type; for an experiment it may be absent.
    if (c.owner == PlanningAuthorityOwner::review) a["reviewType"] = "stage";
    return a;
  }

  // The failure the waiter was told; waiters are told before the ending call returns.
  static PlanningAuthorityTransportFailure failure_of(std::future<PlanningChallengeResolution>& f) {
    // Polls without waiting. A waiter that was never told then fails the test, where a plain get
    // would block it for good.
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "the waiter was not told";
      return {"", PlanningFailureStatus::internal_invariant_failure};
    }
    // A future gives its value once, so this can be called a single time for each challenge.
    auto r = f.get();
    EXPECT_TRUE(std::holds_alternative<PlanningAuthorityTransportFailure>(r));
    return std::get<PlanningAuthorityTransportFailure>(r);
  }

  // Null until the first successful registration. Revoking or closing a window does not clear it,
  // so later calls can present the credentials of a session that has ended.
  json credentials_;
};

TEST_F(PlanningTest, RegistrationsSupersedeEachOtherWithGrowingGenerations) {
  Answer first = register_main();
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["processGeneration"], process_id);
  EXPECT_EQ(first.value["producerSessionGeneration"], 1);
  EXPECT_EQ(first.value["transportGeneration"], 1);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.value.items()) keys.push_back(k);
  // The list is compared as it stands, so the order of the members is checked along with their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"processGeneration", "producerSessionGeneration", "transportGeneration",
                                            "producerCapability"}));
  // Must be copied before registering again, as register_main overwrites the stored credentials.
  json first_credentials = credentials();

  Answer second = register_main();
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.value["producerSessionGeneration"], 2);
  EXPECT_EQ(second.value["transportGeneration"], 2);
  EXPECT_NE(second.value["producerCapability"], first.value["producerCapability"]);

  // Stale credentials of the first registration change nothing.
  const auto mismatch = failure("PlanningAttestationSessionMismatch", "PLANNING_ATTESTATION_SESSION_MISMATCH");
  EXPECT_EQ(revoke("main", first_credentials).value, mismatch);
  // Capability and transport generation are current here, and the session generation alone is old
  // (1 instead of 2). The next call does the same with the transport generation, so each number is
  // shown to be checked by itself.
  EXPECT_EQ(revoke("main", credentials({{"producerSessionGeneration", 1u}})).value, mismatch);
  EXPECT_EQ(revoke("main", credentials({{"transportGeneration", 1u}})).value, mismatch);

  // Only "main" may be the producer; a refusal leaves the registration in place.
  EXPECT_EQ(register_main("w2").value, failure("PlanningProducerConflict", "PLANNING_PRODUCER_WINDOW_CONFLICT"));
  // The credentials are the right ones; the window alone causes the refusal.
  EXPECT_EQ(revoke("w2", credentials()).value,
            failure("PlanningAttestationSourceMismatch", "PLANNING_ATTESTATION_WINDOW_MISMATCH"));

  EXPECT_EQ(revoke("main", credentials()).value, (ordered_json{{"status", "PlanningSessionRevoked"}}));
  EXPECT_EQ(revoke("main", credentials()).value,
            failure("PlanningProducerNotRegistered", "PLANNING_PRODUCER_NOT_REGISTERED"));
  Answer third = register_main();
  // Counting goes on after a revocation, and the refused attempt from "w2" used up no number: the
  // next session is 3.
  EXPECT_EQ(third.value["producerSessionGeneration"], 3);
}

TEST_F(PlanningTest, WithNothingPendingEveryAttestationIsUnknown) {
  // A challenge made up by the test and never issued, so the transport has no record of it.
  PlanningAuthorityChallenge c;
  c.challenge_id = "c";
  c.process_generation = process_id;
  json attestation = answer_to(c);
  // Without a registered producer, this refusal comes before the challenge is looked up; the same
  // record gets another answer once "main" is registered.
  EXPECT_EQ(attest(attestation).value, failure("PlanningProducerNotRegistered", "PLANNING_PRODUCER_NOT_REGISTERED"));
  ASSERT_TRUE(register_main().ok);
  EXPECT_EQ(attest(attestation).value, failure("PlanningChallengeCancelled", "PLANNING_CHALLENGE_UNKNOWN"));
  // The window is checked before the challenge, so "w2" does not learn that the id is unknown.
  EXPECT_EQ(attest(attestation, "w2").value,
            failure("PlanningAttestationSourceMismatch", "PLANNING_ATTESTATION_WINDOW_MISMATCH"));

  // The record may come as its 18 values in order.
  json as_array = json::array({"c", "n", "o", "p", "Experiment", "channel", "primary", "MutationPoint", process_id, 1u,
                               1u, nullptr, nullptr, nullptr, "active", "active", "accepted", nullptr});
  // Getting as far as the unknown challenge shows that the array was read in full.
  EXPECT_EQ(attest(as_array).value, failure("PlanningChallengeCancelled", "PLANNING_CHALLENGE_UNKNOWN"));

  // An unreadable attestation is the bridge's refusal, a JSON string.
  json no_nonce = attestation;
  // Two fields are removed but the answer names just one: reading stops at the first that is
  // missing.
  no_nonce.erase("nonce");
  no_nonce.erase("owner");
  EXPECT_EQ(attest(no_nonce).error_text(),
            "invalid args `attestation` for command `planning_authority_submit_attestation`: missing field `nonce`");
  json bad_vocabulary = attestation;
  bad_vocabulary["ownerLifecycle"] = "Active";
  EXPECT_EQ(attest(bad_vocabulary).error_text(),
            "invalid args `attestation` for command `planning_authority_submit_attestation`: unknown variant `Active`, "
            "expected one of `active`, `archived`, `deleted`, `missingForCreate`");
}

TEST_F(PlanningTest, TheChallengeGoesOutOnTheProducersChannel) {
  ASSERT_TRUE(register_main().ok);
  // The expected epoch is given and the expected revision is not, to see how an absent value is
  // sent.
  auto issued = issue(PlanningAuthorityOwner::review, 5000, "exact", "6F1C2D3E-4B5A-4C7D-8E9F-0A1B2C3D4E5F", std::nullopt);
  auto lines = written_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The number comes from the text "__CHANNEL__:7" given at registration.
  EXPECT_EQ(lines[0]["channel"], 7);
  const json& m = lines[0]["message"];
  std::vector<std::string> keys;
  for (auto& [k, v] : m.items()) keys.push_back(k);
  std::vector<std::string> expected_keys = {"challengeId", "nonce", "ownerId", "projectId", "owner", "scope",
                                            "channel", "purpose", "processGeneration", "producerSessionGeneration",
                                            "transportGeneration", "freshnessKind", "expectedRepositoryEpoch", "ttlMs"};
  std::sort(expected_keys.begin(), expected_keys.end());  // the line was re-read into a sorted object
  // The expected revision was not set, so its member is left out of the message altogether and not
  // sent as null.
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(m["owner"], "Review");
  EXPECT_EQ(m["scope"], "channel");
  EXPECT_EQ(m["channel"], "primary");
  EXPECT_EQ(m["purpose"], "MutationPoint");
  EXPECT_EQ(m["processGeneration"], process_id);
  EXPECT_EQ(m["producerSessionGeneration"], 1);
  EXPECT_EQ(m["ttlMs"], 5000);
  EXPECT_EQ(m["challengeId"], issued.challenge.challenge_id);
}

TEST_F(PlanningTest, EachFailedCheckEndsTheChallengeAndTellsItsWaiter) {
  ASSERT_TRUE(register_main().ok);
  struct Case {
    const char* label;
    PlanningAuthorityOwner owner;
    std::string freshness;
    std::optional<std::string> expected_epoch, expected_revision;
    // Edits a copy of a faithful answer, so each row departs from a good one in just the place it
    // names.
    std::function<void(json&)> change;
    const char* status;
    const char* code;  // nullptr: accepted
  };
  // The same text that answer_to sends, so an exact case that expects it matches.
  const std::string epoch = "6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f";
  const auto E = PlanningAuthorityOwner::experiment;
  const auto R = PlanningAuthorityOwner::review;
  // Three groups need care. Revisions must fit 128 bits: 2^128-1 passes and 2^128 is malformed.
  // Exact freshness needs both an expected epoch and an expected revision, and compares texts, so
  // the same UUID in upper case is a mismatch. With "latest" nothing is compared, and an
  // upper-case URN is accepted. In the last row the erase removes nothing, as answer_to gives
  // experiments no type.
  const Case cases[] = {
      {"wrong nonce", E, "latest", {}, {}, [](json& a) { a["nonce"] = "other"; }, "PlanningAttestationSourceMismatch",
       "PLANNING_ATTESTATION_CHALLENGE_MISMATCH"},
      {"other purpose", E, "latest", {}, {}, [](json& a) { a["purpose"] = "PreparePreflight"; },
       "PlanningAttestationSourceMismatch", "PLANNING_ATTESTATION_CHALLENGE_MISMATCH"},
      {"other session in the record", E, "latest", {}, {}, [](json& a) { a["transportGeneration"] = 9; },
       "PlanningAttestationSessionMismatch", "PLANNING_ATTESTATION_SESSION_MISMATCH"},
      {"producer rejects", E, "latest", {}, {},
       [](json& a) {
         a["authorityStatus"] = "rejected";
         // The reason goes along with the rejection but does not change the code that comes back.
         a["rejectionReason"] = "archived";
       },
       "PlanningAuthorityRejected", "PLANNING_AUTHORITY_REJECTED"},
      {"project missing for create", E, "latest", {}, {}, [](json& a) { a["projectLifecycle"] = "missingForCreate"; },
       "PlanningAuthorityRejected", "PLANNING_AUTHORITY_LIFECYCLE_REJECTED"},
      {"owner lifecycle absent", E, "latest", {}, {}, [](json& a) { a.erase("ownerLifecycle"); },
       "PlanningAuthorityRejected", "PLANNING_AUTHORITY_LIFECYCLE_REJECTED"},
      {"epoch null", E, "latest", {}, {}, [](json& a) { a["repositoryEpoch"] = nullptr; },
       "PlanningRepositoryUnavailable", "PLANNING_REPOSITORY_EPOCH_MISSING"},
      {"epoch version 1", E, "latest", {}, {},
       [](json& a) { a["repositoryEpoch"] = "6f1c2d3e-4b5a-1c7d-8e9f-0a1b2c3d4e5f"; }, "PlanningRepositoryUnavailable",
       "PLANNING_REPOSITORY_EPOCH_MALFORMED"},
      {"epoch as upper-case URN", E, "latest", {}, {},
       [](json& a) { a["repositoryEpoch"] = "urn:uuid:6F1C2D3E-4B5A-4C7D-8E9F-0A1B2C3D4E5F"; }, nullptr, nullptr},
      {"revision missing", E, "latest", {}, {}, [](json& a) { a.erase("repositoryRevision"); },
       "PlanningRepositoryUnavailable", "PLANNING_REPOSITORY_REVISION_MISSING"},
      {"revision 2^128", E, "latest", {}, {},
       [](json& a) { a["repositoryRevision"] = "340282366920938463463374607431768211456"; },
       "PlanningRepositoryUnavailable", "PLANNING_REPOSITORY_REVISION_MALFORMED"},
      {"revision 2^128-1", E, "latest", {}, {},
       [](json& a) { a["repositoryRevision"] = "340282366920938463463374607431768211455"; }, nullptr, nullptr},
      {"exact without expected revision", E, "exact", epoch, {}, [](json&) {}, "PlanningAttestationRevisionMismatch",
       "PLANNING_ATTESTATION_REVISION_MISMATCH"},
      {"exact with the epoch in another case", E, "exact", "6F1C2D3E-4B5A-4C7D-8E9F-0A1B2C3D4E5F", "17", [](json&) {},
       "PlanningAttestationRevisionMismatch", "PLANNING_ATTESTATION_REVISION_MISMATCH"},
      {"exact and equal", E, "exact", epoch, "17", [](json&) {}, nullptr, nullptr},
      {"review without type", R, "latest", {}, {}, [](json& a) { a.erase("reviewType"); },
       "PlanningAuthorityUnavailable", "PLANNING_REVIEW_TYPE_MISSING"},
      {"experiment without type", E, "latest", {}, {}, [](json& a) { a.erase("reviewType"); }, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All rows share one registration, so a failed attestation must end its own challenge and
    // leave the session usable for the next row.
    auto issued = issue(c.owner, 60000, c.freshness, c.expected_epoch, c.expected_revision);
    // The untouched answer is kept for a second try, which shows whether the challenge is really
    // over.
    json good = answer_to(issued.challenge);
    json sent = good;
    c.change(sent);
    Answer first = attest(sent);
    if (c.code == nullptr) {
      EXPECT_EQ(first.value, (ordered_json{{"status", "PlanningEvidenceIssued"}}));
      auto resolution = issued.resolution.get();
      ASSERT_TRUE(std::holds_alternative<PlanningAuthorityEvidence>(resolution));
      const auto& evidence = std::get<PlanningAuthorityEvidence>(resolution);
      EXPECT_EQ(evidence.challenge_id, issued.challenge.challenge_id);
      // The evidence keeps the epoch as it was sent; the URN row comes back in upper case with its
      // prefix, not normalised.
      EXPECT_EQ(evidence.repository_epoch, sent["repositoryEpoch"]);
      // The stamp is not among the members sent to the producer, so it has to come from what the
      // transport kept about the challenge.
      EXPECT_EQ(evidence.issue_stamp, 42);
      // A challenge can be used once. Repeating a good answer is told apart from answering a
      // challenge that failed, which gets CANCELLED below.
      EXPECT_EQ(attest(good).value,
                failure("PlanningChallengeAlreadyConsumed", "PLANNING_CHALLENGE_ALREADY_CONSUMED"));
      continue;
    }
    EXPECT_EQ(first.value, failure(c.status, c.code));
    // The waiter must get the same status and code as the producer did.
    auto told = failure_of(issued.resolution);
    // c.code is a char pointer; the string_view makes this a comparison of texts.
    EXPECT_EQ(told.code, std::string_view(c.code));
    EXPECT_EQ(planning_failure_status_text(told.status), c.status);
    // The challenge has ended: even a corrected answer is told so.
    EXPECT_EQ(attest(good).value, failure("PlanningChallengeCancelled", "PLANNING_CHALLENGE_CANCELLED"));
  }
}

TEST_F(PlanningTest, DeadlinesAreReachedAtTheirOwnMillisecond) {
  ASSERT_TRUE(register_main().ok);
  // The three lifetimes lie around the 10 ms by which the clock is moved. At that moment 10 has
  // just run out, 5 is past, and 11 has one millisecond left. Reaching the deadline already counts
  // as expired.
  auto late = issue(PlanningAuthorityOwner::experiment, 10);
  auto swept = issue(PlanningAuthorityOwner::experiment, 5);
  auto alive = issue(PlanningAuthorityOwner::experiment, 11);
  now_ms_ += 10;  // `late` is due exactly now, `swept` is past, `alive` is not

  const auto expired = failure("PlanningChallengeExpired", "PLANNING_CHALLENGE_EXPIRED");
  EXPECT_EQ(attest(answer_to(late.challenge)).value, expired);
  // The outcome is remembered, so a repeated answer hears EXPIRED again and not that the challenge
  // is unknown.
  EXPECT_EQ(attest(answer_to(late.challenge)).value, expired);
  EXPECT_EQ(failure_of(late.resolution).code, "PLANNING_CHALLENGE_EXPIRED");
  EXPECT_EQ(failure_of(swept.resolution).code, "PLANNING_CHALLENGE_EXPIRED");  // by the sweep before the check
  // The sweep that ended the other two must not touch a challenge with time left.
  EXPECT_EQ(attest(answer_to(alive.challenge)).value, (ordered_json{{"status", "PlanningEvidenceIssued"}}));
}

TEST_F(PlanningTest, OnlyTheNewest128OutcomesAreRemembered) {
  ASSERT_TRUE(register_main().ok);
  std::vector<PlanningAuthorityChallenge> ended;
  // One more than the limit: recording the outcome of the last one pushes out the first.
  for (int i = 0; i < 129; ++i) {
    auto issued = issue();
    ASSERT_EQ(attest(answer_to(issued.challenge)).value, (ordered_json{{"status", "PlanningEvidenceIssued"}}));
    ended.push_back(issued.challenge);
  }
  // Checks both sides of the limit. Index 0 is forgotten and index 1 is still known, so exactly
  // 128 remain. The next check also shows that asking about a forgotten challenge pushes out no
  // other outcome.
  EXPECT_EQ(attest(answer_to(ended.front())).value, failure("PlanningChallengeCancelled", "PLANNING_CHALLENGE_UNKNOWN"));
  EXPECT_EQ(attest(answer_to(ended[1])).value,
            failure("PlanningChallengeAlreadyConsumed", "PLANNING_CHALLENGE_ALREADY_CONSUMED"));
}

TEST_F(PlanningTest, SessionChangesRevokeEveryPendingChallenge) {
  ASSERT_TRUE(register_main().ok);
  const auto revoked = failure("PlanningSessionRevoked", "PLANNING_SESSION_REVOKED");

  // Closing another window leaves the producer alone.
  auto kept = issue();
  destroy_window("w2");
  // A timeout means the waiter has been told nothing, so the challenge is still pending.
  EXPECT_EQ(kept.resolution.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Closing the producer's window ends its session and its challenges.
  destroy_window("main");
  EXPECT_EQ(failure_of(kept.resolution).code, "PLANNING_SESSION_REVOKED");
  // Uses the credentials of the closed session, which the fixture still holds.
  EXPECT_EQ(revoke("main", credentials()).value,
            failure("PlanningProducerNotRegistered", "PLANNING_PRODUCER_NOT_REGISTERED"));
  ASSERT_TRUE(register_main().ok);
  // The old outcome outlives its session: the new producer, with valid credentials, is told the
  // challenge was revoked and not that it is unknown.
  EXPECT_EQ(attest(answer_to(kept.challenge)).value, revoked);

  // A new registration revokes what is pending, except what is already due, which expires.
  auto due = issue(PlanningAuthorityOwner::experiment, 0);
  auto pending = issue();
  ASSERT_TRUE(register_main().ok);
  // Due challenges are expired before the rest are revoked; in the other order this waiter would
  // be told REVOKED.
  EXPECT_EQ(failure_of(due.resolution).code, "PLANNING_CHALLENGE_EXPIRED");
  EXPECT_EQ(failure_of(pending.resolution).code, "PLANNING_SESSION_REVOKED");

  // The producer's own revocation, then exit (twice).
  auto by_revoke = issue();
  ASSERT_TRUE(revoke("main", credentials()).ok);
  EXPECT_EQ(failure_of(by_revoke.resolution).code, "PLANNING_SESSION_REVOKED");
  ASSERT_TRUE(register_main().ok);
  auto by_exit = issue();
  app::on_exit(shell_);
  // The second call finds no session left and has to be harmless.
  app::on_exit(shell_);
  EXPECT_EQ(failure_of(by_exit.resolution).code, "PLANNING_SESSION_REVOKED");
  // Exit ends the registration too, so the answer is refused before the challenge is looked up.
  EXPECT_EQ(attest(answer_to(by_exit.challenge)).value,
            failure("PlanningProducerNotRegistered", "PLANNING_PRODUCER_NOT_REGISTERED"));
}

TEST_F(PlanningTest, AnExhaustedCounterKeepsTheOldSessionButEndsItsChallenges) {
  ASSERT_TRUE(register_main().ok);
  auto pending = issue();
  // With the counter at its largest value there is no next generation to hand out, and wrapping
  // round would reuse old numbers.
  transport().set_session_generation_counter_for_testing(UINT64_MAX);
  EXPECT_EQ(register_main().value, failure("InternalInvariantFailure", "PLANNING_SESSION_GENERATION_EXHAUSTED"));
  // Its waiter was dropped unanswered.
  EXPECT_THROW(pending.resolution.get(), std::future_error);
  // The credentials are those of the first registration, since the refused one did not replace
  // them. They still pass the session check, and the challenge is on record as revoked.
  EXPECT_EQ(attest(answer_to(pending.challenge)).value, failure("PlanningSessionRevoked", "PLANNING_SESSION_REVOKED"));
  // Revoking works only while a session is registered, so this proves the old one survived.
  EXPECT_TRUE(revoke("main", credentials()).ok);
}

TEST_F(PlanningTest, ABrokenTransportRefusesCommandsAndIgnoresTeardown) {
  ASSERT_TRUE(register_main().ok);
  // Left pending on purpose, to see what teardown does with it once the lock is broken.
  auto pending = issue();
  transport().break_lock_for_testing();
  const auto poisoned = failure("InternalInvariantFailure", "PLANNING_REGISTRY_LOCK_POISONED");
  EXPECT_EQ(register_main().value, poisoned);
  EXPECT_EQ(revoke("main", credentials()).value, poisoned);
  EXPECT_EQ(attest(answer_to(pending.challenge)).value, poisoned);
  // Closing the window and exiting have nobody to report an error to; they must return normally
  // and change nothing.
  destroy_window("main");
  app::on_exit(shell_);
  // Teardown did not reach the challenge, so its waiter has still not been told.
  EXPECT_EQ(pending.resolution.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

class ClosedChannel final : public shell::Channel {
 public:
  bool send(const nlohmann::json&) override { return true; }
  std::int64_t id() const override { return 1; }
};

TEST(PlanningChannel, AChallengeThatCannotBeSentEndsAtOnce) {
  // Built without the shell and on a clock that stays at 0, so the 1000 ms of the request cannot
  // run out and the refusal is not an expiry.
  PlanningAuthorityTransportFoundation transport("gen", [] { return std::int64_t{0}; });
  ASSERT_TRUE(transport.register_producer("main", std::make_shared<ClosedChannel>()).has_value());
  PlanningChallengeRequest request;
  request.ttl_ms = 1000;
  auto issued = transport.issue_planning_challenge(request);
  ASSERT_FALSE(issued.has_value());
  EXPECT_EQ(issued.error().code, "PLANNING_CHALLENGE_CHANNEL_CLOSED");
  EXPECT_EQ(planning_failure_status_text(issued.error().status), "PlanningSessionDisconnected");
}

TEST(PlanningTexts, RepositoryEpochsAndRevisions) {
  struct Epoch {
    const char* text;
    bool accepted;
  };
  // Four spellings pass: hyphenated, bare digits, braces and URN, in either case. The third group
  // must begin with 4, so "1c7d" fails. Hyphens have to stand in their places, "g" is not a hex
  // digit, and round brackets are no substitute for braces.
  for (const auto& c : {Epoch{"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f", true},
                        Epoch{"6f1c2d3e4b5a4c7d8e9f0a1b2c3d4e5f", true},
                        Epoch{"{6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f}", true},
                        Epoch{"urn:uuid:6F1C2D3E-4B5A-4C7D-0E9F-0A1B2C3D4E5F", true},  // variant not examined
                        Epoch{"6f1c2d3e-4b5a-1c7d-8e9f-0a1b2c3d4e5f", false},
                        Epoch{"6f1c2d3e-4b5a4-c7d-8e9f-0a1b2c3d4e5f", false},
                        Epoch{"6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5g", false},
                        Epoch{"(6f1c2d3e-4b5a-4c7d-8e9f-0a1b2c3d4e5f)", false}, Epoch{"", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_version4_uuid_text(c.text), c.accepted);
  }
  struct Revision {
    const char* text;
    bool canonical;
  };
  // One spelling for each number: no sign, no space, no fraction and no leading zero, except "0"
  // itself. The row of nines passes although it starts with a larger digit than the maximum,
  // because it has fewer digits; the last row fails because it has more.
  for (const auto& c : {Revision{"0", true}, Revision{"7", true}, Revision{"10", true},
                        Revision{"340282366920938463463374607431768211455", true},
                        Revision{"99999999999999999999999999999999999999", true}, Revision{"", false},
                        Revision{"00", false}, Revision{"07", false}, Revision{"+7", false}, Revision{"-1", false},
                        Revision{"1.0", false}, Revision{" 1", false},
                        Revision{"340282366920938463463374607431768211456", false},
                        Revision{"1000000000000000000000000000000000000000", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_canonical_repository_revision(c.text), c.canonical);
  }
}

}  // namespace
