// Recording step progress: the five moves, exact repeats, and what is refused.
#include "db/provisioning/step_progress.h"
#include "db/provisioning/terminal.h"
#include "db_fixture.h"

namespace provtest {
namespace {

namespace tr = dbp::transition;

// Each test gets a fresh active experiment attempt whose steps stand at revision 0. `record`
// returns the full outcome for checks on stored facts, and `code` reduces it to one string for
// checks on refusals.
class StepProgress : public ProvisioningDb {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can index `attempt_.steps`
  // without checking that the attempt was made.
  void SetUp() override {
    auto made = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request_for(experiment_scope()));
    ASSERT_TRUE(made);
    attempt_ = *made;
  }
  // `revision` is the step's progress revision before the move, so the first move passes 0. The
  // identities are copied from the attempt, and a test breaks one of them on purpose to see it
  // refused.
  dbp::StepProgressRequest request(std::size_t step, std::string at, std::int64_t revision) {
    return {attempt_.attempt.operation_id, attempt_.plan.plan_id, attempt_.steps[step].step_id, attempt_.claim.claim_id,
            attempt_.claim.claim_owner_token, std::move(at), revision};
  }
  // Leaves the optional third argument empty. `HolderAndAttemptChecks` passes 5 there instead and
  // is refused as not matching the claim.
  std::expected<dbp::StepProgressOutcome, dbp::ProvisioningOperationError> record(const dbp::StepProgressRequest& r,
                                                                                  const dbp::StepProgressTransition& m) {
    return dbp::record_provisioning_step_progress(conn_, r, std::nullopt, m);
  }
  std::string code(const dbp::StepProgressRequest& r, const dbp::StepProgressTransition& m) {
    auto result = record(r, m);
    return result ? "ok" : result.error().code + ": " + result.error().message;
  }
  dbp::AtomicDurableAttempt attempt_;
  const std::string hash_ = std::string(64, 'c');
};

TEST_F(StepProgress, MovesForwardAndRepeatsExactly) {
  auto started = record(request(0, "2026-12-14T10:00:01Z", 0), tr::Start{});
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->replayed);
  EXPECT_EQ(started->step.boundary, "started");
  EXPECT_EQ(started->step.progress_revision, 1);
  EXPECT_EQ(started->step.started_at.value_or(""), "2026-12-14T10:00:01Z");
  EXPECT_EQ(started->step.updated_at, "2026-12-14T10:00:01Z");

  // Sends the first request again, still with revision 0 although the row is now at 1. An
  // identical repeat is answered as replayed and leaves the revision alone, so a caller that lost
  // the first answer can resend it.
  auto repeat = record(request(0, "2026-12-14T10:00:01Z", 0), tr::Start{});
  ASSERT_TRUE(repeat);
  EXPECT_TRUE(repeat->replayed);
  EXPECT_EQ(repeat->step.progress_revision, 1);
  // Here the revision is current but the time differs, so this is neither a repeat nor a new move.
  // With revision 0 and the same changed time, the next check gets the revision conflict instead,
  // which shows that the revision is judged before the facts.
  EXPECT_EQ(code(request(0, "2026-12-14T10:00:09Z", 1), tr::Start{}),
            "progress-payload-conflict: same boundary already contains different structured facts");
  EXPECT_EQ(code(request(0, "2026-12-14T10:00:09Z", 0), tr::Start{}),
            "progress-revision-conflict: Progress revision no longer matches");
  // The revision is current, so the order of moves alone refuses this: a started step must have
  // its effect observed before it can be read back.
  EXPECT_EQ(code(request(0, "2026-12-14T10:00:02Z", 1), tr::VerifyReadback{}),
            "progress-transition-invalid: Progress boundary transition is not legal");

  // All four are sent with the outdated revision 0 and still get the message about facts, so the
  // facts are checked before the revision. The hash must be 64 lower-case characters, and a record
  // id of 129 characters is too long.
  const std::pair<std::string, tr::ObserveEffect> bad_facts[] = {
      {"unobserved", {"unobserved", hash_, std::nullopt}},
      {"short hash", {"created", std::string(63, 'c'), std::nullopt}},
      {"upper-case hash", {"created", std::string(64, 'C'), std::nullopt}},
      {"long record id", {"created", hash_, std::string(129, 'r')}},
  };
  for (const auto& [name, facts] : bad_facts)
    EXPECT_EQ(code(request(0, "2026-12-14T10:00:02Z", 0), facts),
              "progress-payload-conflict: observed effect facts are invalid")
        << name;

  ASSERT_TRUE(record(request(0, "2026-12-14T10:00:02Z", 1), tr::ObserveEffect{"created", hash_, "fr-1"}));
  ASSERT_TRUE(record(request(0, "2026-12-14T10:00:03Z", 2), tr::VerifyReadback{}));
  // Converging carries no facts of its own. The record id and the effect time checked below come
  // from the earlier move and must survive the later ones.
  auto converged = record(request(0, "2026-12-14T10:00:04Z", 3), tr::Converge{});
  ASSERT_TRUE(converged);
  EXPECT_EQ(converged->step.boundary, "converged");
  EXPECT_EQ(converged->step.resource_record_id.value_or(""), "fr-1");
  EXPECT_EQ(converged->step.effect_observed_at.value_or(""), "2026-12-14T10:00:02Z");
  // Four accepted moves give revision 4; the repeat and the refusals in between added nothing.
  EXPECT_EQ(converged->step.progress_revision, 4);
}

// Takes the other way out of "started": proving that nothing happened closes the step, and no
// effect can be reported for it afterwards.
TEST_F(StepProgress, NoEffectProvenIsFinalAndRepeatable) {
  ASSERT_TRUE(record(request(1, "2026-12-14T10:00:01Z", 0), tr::Start{}));
  auto proven = record(request(1, "2026-12-14T10:00:05Z", 1), tr::ProveNoEffect{});
  ASSERT_TRUE(proven);
  EXPECT_EQ(proven->step.effect_outcome, "no-effect-proven");
  EXPECT_EQ(proven->step.readback_outcome, "verified-absent");
  EXPECT_EQ(proven->step.started_at.value_or(""), "2026-12-14T10:00:01Z");
  // Counts as a repeat even with a later time and an outdated revision, unlike `Start`, where a
  // changed time is a conflict. The original start time is kept.
  EXPECT_TRUE(record(request(1, "2026-12-14T10:09:00Z", 0), tr::ProveNoEffect{})->replayed);
  // Revision 2 is current after two moves, so the refusal comes from the closed step and not from
  // the revision.
  EXPECT_EQ(code(request(1, "2026-12-14T10:00:06Z", 2), tr::ObserveEffect{"created", hash_, std::nullopt}),
            "progress-transition-invalid: Progress boundary transition is not legal");
}

TEST_F(StepProgress, HolderAndAttemptChecks) {
  auto foreign = request(0, "2026-12-14T10:00:01Z", 0);
  foreign.claim_owner_token = "someone-else";
  EXPECT_EQ(code(foreign, tr::Start{}), "claim-holder-mismatch: active Claim identity or holder does not match");
  EXPECT_EQ(dbp::record_provisioning_step_progress(conn_, request(0, "2026-12-14T10:00:01Z", 0), 5, tr::Start{})
                .error()
                .message,
            "active Claim identity or holder does not match");
  // The replacement id has the full 64 lower-case characters, so it is refused because no such
  // step belongs to this attempt, not because of its form.
  auto unknown = request(0, "2026-12-14T10:00:01Z", 0);
  unknown.step_id = std::string(64, 'e');
  EXPECT_EQ(code(unknown, tr::Start{}), "step-identity-mismatch: scoped Step identity not found");
  EXPECT_EQ(code(request(0, "2026-12-14T10:00:01", 0), tr::Start{}),
            "progress-payload-conflict: Progress timestamp is invalid");

  ASSERT_TRUE(record(request(0, "2026-12-14T10:00:01Z", 0), tr::Start{}));
  ASSERT_TRUE(dbp::record_provisioning_attempt_terminal(
      conn_, terminal_request(attempt_, "failed", "terminal-failed", "repair-required", "repair")));
  // This is the exact request recorded two statements earlier, which would be replayed on an
  // active attempt. Once the attempt has ended, its state is checked first and even a repeat is
  // refused.
  EXPECT_EQ(code(request(0, "2026-12-14T10:00:01Z", 0), tr::Start{}),
            "attempt-not-active: Progress requires an active Attempt");
}

}  // namespace
}  // namespace provtest
