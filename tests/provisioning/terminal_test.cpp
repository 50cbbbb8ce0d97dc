// Ending attempts: the frozen taxonomy, the progress gate, claim release or retention, projections.
#include "db/provisioning/repository.h"
#include "db/provisioning/terminal.h"
#include "db_fixture.h"

namespace provtest {
namespace {

// Puts steps straight into the converged state without recording each move. It sets the facts, all
// four instants in order and revision 4, the values that four moves would leave. The text ends in
// "WHERE ", so each use must add a condition, or the SQL is incomplete.
constexpr const char* converge_sql =
    "UPDATE manuscript_provisioning_step_progress SET boundary='converged', effect_outcome='created', "
    "readback_outcome='verified', observed_identity_hash='" 
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', started_at='2026-12-14T10:00:01Z', "
    "effect_observed_at='2026-12-14T10:00:02Z', readback_verified_at='2026-12-14T10:00:03Z', "
    "converged_at='2026-12-14T10:00:04Z', progress_revision=4 WHERE ";

// Fixture for ending attempts. `begin` creates an active attempt, `completed` and `recovery` build
// requests that tests then alter, and `claim_row_text` makes a claim comparable before and after a
// call.
class Terminal : public ProvisioningDb {
 protected:
  dbp::AtomicDurableAttempt begin(const pid::ProvisioningScope& scope, std::string key) {
    auto made = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request_for(scope, std::move(key)));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return *made;
  }
  // Fills a request for a successful end. It passes the taxonomy by itself, but the attempt can
  // only end this way once its required steps have converged. Other tests change its fields to
  // describe other endings.
  static dbp::ProvisioningTerminalRequest completed(const dbp::AtomicDurableAttempt& a) {
    auto r = terminal_request(a, "completed", "terminal-completed", "completed", "none");
    r.final_verification_outcome = "passed";
    r.terminal_at = "2026-12-14T10:05:00.000Z";
    return r;
  }
  // Starts from `completed` so that the identities, expected revisions and time stay the same,
  // then replaces the whole outcome. The partial kind is required here, and "passed" would no
  // longer fit, so the verification is set back.
  static dbp::ProvisioningTerminalRequest recovery(const dbp::AtomicDurableAttempt& a) {
    auto r = completed(a);
    r.phase = "failed";
    r.operation_status = "terminal-recovery-required";
    r.result_classification = "provisioning-recovery-required";
    r.next_action = "recover";
    r.partial_kind = "physical-only";
    r.final_verification_outcome = "not-run";
    return r;
  }
  std::string claim_row_text(const std::string& op) {
    return conn_
        .query_value("SELECT claim_id||claim_owner_token||claim_revision||claimed_at||last_heartbeat_at||"
                     "last_progress_at FROM manuscript_provisioning_active_claims WHERE operation_id=?1",
                     {op})
        .value_or(std::nullopt)
        .transform([](const db::Value& v) { return std::get<std::string>(v); })
        .value_or("<none>");
  }
};

// Checks the table of allowed endings without a database, since the function looks only at the
// fields of the request.
TEST(TerminalTaxonomy, TwelveRowsAndTheirConditions) {
  struct Case {
    const char *phase, *status, *classification, *action;
    bool partial;
    const char* verification;
    bool allowed;
  };
  // Pairs of neighbouring rows isolate one condition each: completion needs "passed", a partial or
  // recovery ending needs a partial kind, and a blocked ending with "repair" needs the phase
  // "blocked" while "stop" also allows "failed". The last row shows that the comparison is
  // case-sensitive.
  const Case cases[] = {
      {"completed", "terminal-completed", "completed", "none", false, "passed", true},
      {"completed", "terminal-completed", "completed", "none", false, "not-verified", false},
      {"failed", "terminal-failed", "retryable", "retry", true, "not-run", true},
      {"failed", "terminal-failed", "repair-required", "repair", false, "not-run", true},
      {"partial", "terminal-partial", "retryable", "retry", false, "not-run", false},
      {"partial", "terminal-partial", "repair-required", "repair", true, "not-run", true},
      {"failed", "terminal-recovery-required", "provisioning-recovery-required", "recover", false, "not-run", false},
      {"partial", "terminal-recovery-required", "provisioning-recovery-required", "recover", true, "not-run", true},
      {"blocked", "terminal-lifecycle-required", "lifecycle-decision-required", "lifecycle-decision", false, "not-run", true},
      {"failed", "terminal-lifecycle-required", "lifecycle-decision-required", "lifecycle-decision", false, "not-run", true},
      {"blocked", "terminal-blocked", "repair-required", "repair", false, "not-run", true},
      {"failed", "terminal-blocked", "repair-required", "repair", false, "not-run", false},
      {"blocked", "terminal-blocked", "blocked", "stop", false, "not-run", true},
      {"failed", "terminal-blocked", "blocked", "stop", false, "not-run", true},
      {"Failed", "terminal-blocked", "blocked", "stop", false, "not-run", false},
  };
  for (const auto& c : cases) {
    dbp::ProvisioningTerminalRequest r;
    r.phase = c.phase;
    r.operation_status = c.status;
    r.result_classification = c.classification;
    r.next_action = c.action;
    // The partial kind stays unset when a case has none, because being absent is itself part of
    // what the table checks.
    if (c.partial) r.partial_kind = "physical-only";
    r.final_verification_outcome = c.verification;
    EXPECT_EQ(dbp::is_frozen_terminal_tuple(r), c.allowed) << c.phase << " " << c.status << " " << c.classification;
  }
}

TEST_F(Terminal, CompletedEndReleasesTheClaimAndQueuesAudit) {
  auto a = begin(experiment_scope(), "managed-primary-v1");
  // The steps are all still at their starting boundary, so a completed ending is refused. The
  // checks that follow prove that nothing was written: the claim remains, no audit is queued and
  // the attempt stays active.
  auto incomplete = dbp::record_provisioning_attempt_terminal(conn_, completed(a));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().code, "terminal-progress-incomplete");
  EXPECT_EQ(count("manuscript_provisioning_active_claims"), 1);
  EXPECT_EQ(count("manuscript_provisioning_audit_outbox"), 0);
  EXPECT_EQ(dbp::read_provisioning_attempt(conn_, a.attempt.operation_id)->value().operation_status, "active");

  exec(std::string(converge_sql) + "operation_id='" + a.attempt.operation_id + "'");
  // With the steps converged, only the owner is wrong. The error returns the claim as stored, so
  // the refused caller can see who holds it.
  auto foreign = completed(a);
  foreign.claim_owner_token = "another-process";
  auto refused = dbp::record_provisioning_attempt_terminal(conn_, foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "attempt or claim expected revision/owner no longer matches");
  ASSERT_TRUE(refused.error().current_claim);
  EXPECT_EQ(refused.error().current_claim->claim_owner_token, context_.process_instance_id);

  // Success does four things together: it ends the attempt, raises its revision by one, queues a
  // pending audit row and removes the claim.
  auto done = dbp::record_provisioning_attempt_terminal(conn_, completed(a));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->first.operation_status, "terminal-completed");
  EXPECT_EQ(done->first.revision, a.attempt.revision + 1);
  EXPECT_EQ(done->first.terminal_at, done->first.updated_at);
  EXPECT_EQ(done->second.delivery_status, "pending");
  EXPECT_EQ(done->second.created_at, "2026-12-14T10:05:00.000Z");
  EXPECT_EQ(count("manuscript_provisioning_active_claims"), 0);

  // Repeating an ending is a conflict and not a replay, unlike step progress. The request still
  // expects the old revision and a claim that no longer exists.
  auto twice = dbp::record_provisioning_attempt_terminal(conn_, completed(a));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "PROVISIONING_OPERATION_CAS_CONFLICT");
}

// A recovery ending closes the attempt but leaves the claim in place, so the scope stays held
// until the recovery is dealt with.
TEST_F(Terminal, RecoveryEndKeepsTheClaimByteForByte) {
  auto a = begin(experiment_scope(), "managed-primary-v1");
  // Changes only the status, which breaks the agreement with the other fields. This function
  // accepts just the recovery outcome, since any other ending must release the claim through the
  // ordinary one.
  auto wrong = recovery(a);
  wrong.operation_status = "terminal-failed";
  EXPECT_EQ(dbp::record_provisioning_recovery_terminal(conn_, wrong).error().message,
            "retained Claim requires the frozen recovery-required terminal tuple");
  // The outcome is valid here, but the claim is not at revision 3. Keeping the claim does not
  // excuse the caller from naming its current revision.
  auto stale = recovery(a);
  stale.expected_claim_revision = 3;
  EXPECT_EQ(dbp::record_provisioning_recovery_terminal(conn_, stale).error().message,
            "attempt or retained claim expected revision/owner no longer matches");

  // Taken after the two refusals and compared after the success. The text includes the claim's
  // revision and heartbeat, so even a harmless-looking refresh of the claim would fail the test.
  std::string before = claim_row_text(a.attempt.operation_id);
  // No step has converged, and the ending is still accepted: the progress demanded of a completed
  // attempt does not apply to recovery.
  auto done = dbp::record_provisioning_recovery_terminal(conn_, recovery(a));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->first.operation_status, "terminal-recovery-required");
  EXPECT_EQ(claim_row_text(a.attempt.operation_id), before);
  EXPECT_EQ(count("manuscript_provisioning_audit_outbox"), 1);
  // The claim is still there and still matches, so this refusal rests on the attempt, which is no
  // longer active at the expected revision.
  auto again = dbp::record_provisioning_attempt_terminal(conn_, completed(a));
  EXPECT_EQ(again.error().message, "attempt expected revision or state no longer matches");
}

// Ends one aggregate attempt and checks that each channel's child row is derived from that
// channel's own steps, not copied from the overall result.
TEST_F(Terminal, AggregateProjectionFollowsEachChannelsProgress) {
  auto a = begin(aggregate_scope(), "literature-aggregate-v1");
  // Outline: all four converged. Notes: three of four.
  exec(std::string(converge_sql) + "operation_id='" + a.attempt.operation_id +
       "' AND (step_scope='literature_outline' OR (step_scope='dedicated_notes' AND step_ordinal<9))");
  // Turns the completed request into a partial one, with a cause and a verification that did not
  // pass. The channel with an unfinished step should take these over.
  auto request = completed(a);
  request.phase = "partial";
  request.operation_status = "terminal-partial";
  request.result_classification = "retryable";
  request.next_action = "retry";
  request.partial_kind = "multi-channel";
  request.original_cause_code = "NOTES_FAILED";
  request.final_verification_outcome = "not-passed";
  auto done = dbp::record_provisioning_attempt_terminal(conn_, request);
  ASSERT_TRUE(done) << done.error().message;
  // Reads one child row as a single string. The `coalesce` calls turn a missing classification or
  // cause into "-", because one NULL would otherwise make the whole joined string NULL.
  auto row = [&](const char* channel) {
    return conn_
        .query_value("SELECT child_summary_status||'/'||coalesce(result_classification,'-')||'/'||"
                     "default_readiness||'/'||final_verification_outcome||'/'||coalesce(original_cause_code,'-')||'/'||"
                     "revision FROM manuscript_provisioning_literature_child_states WHERE manuscript_channel=?1",
                     {std::string(channel)})
        ->value();
  };
  // The outline's four steps converged, so it is ready and passed, without a cause, although the
  // attempt as a whole is partial.
  EXPECT_EQ(std::get<std::string>(row("literature_outline")), "terminal-completed/completed/ready/passed/-/1");
  // The notes channel is one step short, so it takes the request's classification, cause and
  // verification. Both rows end at revision 1, one update each.
  EXPECT_EQ(std::get<std::string>(row("dedicated_notes")), "terminal-unresolved/retryable/not-ready/not-passed/NOTES_FAILED/1");
}

TEST_F(Terminal, ProjectionConflictRollsEverythingBack) {
  auto a = begin(aggregate_scope(), "literature-aggregate-v1");
  // Changes what one child row says about its current operation, so it no longer matches the
  // aggregate. The outline's row is left matching, which lets the test see whether a half-done
  // update survives.
  exec("UPDATE manuscript_provisioning_literature_child_states SET current_operation_scope_kind='literature-child' "
       "WHERE manuscript_channel='dedicated_notes'");
  // A valid ending that does not need converged steps, so the taxonomy and the progress check both
  // let it through and only the child rows can refuse it.
  auto request = completed(a);
  request.phase = "failed";
  request.operation_status = "terminal-failed";
  request.result_classification = "retryable";
  request.next_action = "retry";
  request.final_verification_outcome = "not-run";
  auto refused = dbp::record_provisioning_attempt_terminal(conn_, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "literature-projection-conflict");
  EXPECT_EQ(dbp::read_provisioning_attempt(conn_, a.attempt.operation_id)->value().operation_status, "active");
  EXPECT_EQ(count("manuscript_provisioning_active_claims"), 1);
  EXPECT_EQ(count("manuscript_provisioning_audit_outbox"), 0);
  // Child revisions start at 0, so a sum of 0 means that neither row kept an update, not even the
  // outline's. The fallback -1 keeps a failed query from passing.
  EXPECT_EQ(conn_.query_int("SELECT SUM(revision) FROM manuscript_provisioning_literature_child_states").value_or(-1), 0);
}

// Builds a mixed state with step 0 converged, step 1 started and the rest untouched, then damages
// it to see how the digest reports a plan that no longer fits its steps.
TEST_F(Terminal, DigestReportsStructureAndFurthestOpenBoundary) {
  auto a = begin(experiment_scope(), "managed-primary-v1");
  exec(std::string(converge_sql) + "step_ordinal=0");
  exec("UPDATE manuscript_provisioning_step_progress SET boundary='started', started_at='2026-12-14T10:00:01Z' "
       "WHERE step_ordinal=1");
  // Converged steps are counted but are not open, so the furthest open boundary is "started" from
  // step 1 and not "converged" from step 0.
  auto digest = dbp::summarize_attempt_step_progress(conn_, a.attempt.operation_id);
  ASSERT_TRUE(digest);
  EXPECT_FALSE(digest->structure_issue);
  EXPECT_EQ(digest->converged_step_count, 1);
  EXPECT_EQ(digest->furthest_open_boundary.value_or(""), "started");
  // Removing one progress row leaves the plan with a step that has no record. The digest still
  // succeeds and reports this as a structure issue instead of returning an error.
  exec("DELETE FROM manuscript_provisioning_step_progress WHERE step_ordinal=6");
  EXPECT_EQ(dbp::summarize_attempt_step_progress(conn_, a.attempt.operation_id)->structure_issue.value_or(""),
            "plan-step-structure-invalid");
  // A failed ending does not need converged steps, yet it is refused here: the structure must be
  // consistent whichever ending is asked for.
  auto gate = dbp::check_attempt_terminal_progress(conn_, a.attempt.operation_id, "terminal-failed");
  EXPECT_EQ(gate.error().message, "Plan and required Step structure is inconsistent");
  // An unknown operation id is also answered with a digest, so callers must look at
  // `structure_issue` and not only at whether the call succeeded.
  EXPECT_EQ(dbp::summarize_attempt_step_progress(conn_, "prov-none")->structure_issue.value_or(""),
            "active-attempt-plan-missing");
}

}  // namespace
}  // namespace provtest
