// Audit delivery into the operation log and the runtime's read-only listings.
#include "db/provisioning/audit_delivery.h"
#include "db/provisioning/runtime_queries.h"
#include "db/provisioning/schema_gate.h"
#include "db/provisioning/terminal.h"
#include "db_fixture.h"

namespace provtest {
namespace {

// Fixture for delivery and listing tests. Its helpers supply the two things a delivery needs: an
// ended attempt whose outbox row is waiting, and an action stating which status and revision the
// caller expects that row to have.
class Runtime : public ProvisioningDb {
 protected:
  // The experiment's root attempt ended "terminal-failed"/"retryable", with its pending outbox row.
  std::string ended_attempt() {
    auto root = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request_for(experiment_scope()));
    EXPECT_TRUE(root);
    EXPECT_TRUE(dbp::record_provisioning_attempt_terminal(
        conn_, terminal_request(*root, "failed", "terminal-failed", "retryable", "retry")));
    return root->attempt.operation_id;
  }
  // `status` and `revision` describe the outbox row as the caller last saw it, not the state
  // wanted afterwards. The fixed time falls after the attempt's start, so results do not depend on
  // the clock.
  dbp::ProvisioningAuditDeliveryAction action(const std::string& id, std::string status, std::int64_t revision) {
    return {id, std::move(status), revision, "2026-12-14T10:02:00Z"};
  }
};

// Follows one outbox row from pending at revision 0, through failed at revision 1, to delivered at
// revision 2. Each call must name the state left by the one before it.
TEST_F(Runtime, DeliveryWritesOneLogRowAndRetriesAFailure) {
  auto id = ended_attempt();
  // The status is given twice, in the action and as the last argument, and the two must agree.
  // Here "pending" against "failed" is refused with a message of its own, and the later steps show
  // the row still pending at revision 0.
  EXPECT_EQ(dbp::deliver_provisioning_audit_outbox(conn_, action(id, "pending", 0), "failed").error().message,
            "outbox delivery action does not match expected status");
  // Here both statuses agree, but the stored row is still pending, so the refusal is a conflict
  // with the database and not a malformed call.
  EXPECT_EQ(dbp::deliver_provisioning_audit_outbox(conn_, action(id, "delivered", 0), "delivered").error().code,
            dbp::outbox_delivery_conflict);

  // A log row with this id in another module cannot be verified: the delivery is a committed failure.
  exec("INSERT INTO operation_logs (id, operation_type, source, module, status, risk_level, target, summary, "
       "created_at, updated_at, actor_id, actor_label) VALUES ('" + id + "', 'x', 'system', 'other', 'success', 'low', '{}', 's', 't', 't', 'a', 'b')");
  // The call itself succeeds while `delivered` is false: the failure is stored in the outbox row
  // with an error code, so a caller must check the flag as well as the result.
  auto failed = dbp::deliver_provisioning_audit_outbox(conn_, action(id, "pending", 0), "pending");
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_FALSE(failed->delivered);
  EXPECT_EQ(failed->outbox.delivery_status, "failed");
  EXPECT_EQ(failed->outbox.error_code.value_or(""), "PROVISIONING_OPERATION_DATABASE_ERROR");
  // The recorded failure moved the row to revision 1. "failed" is now the right status, yet
  // revision 0 is out of date, and that alone is enough to refuse the retry.
  EXPECT_EQ(dbp::deliver_provisioning_audit_outbox(conn_, action(id, "failed", 0), "failed").error().message,
            "outbox revision or status changed");

  // The log row uses the operation id as its own id, so the foreign row has to go before the
  // delivery can write one. The retry then names the current state, failed at revision 1.
  exec("DELETE FROM operation_logs WHERE id='" + id + "'");
  auto delivered = dbp::deliver_provisioning_audit_outbox(conn_, action(id, "failed", 1), "failed");
  ASSERT_TRUE(delivered) << delivered.error().message;
  EXPECT_TRUE(delivered->delivered);
  // Both counters reach 2 because the failed delivery counted as an attempt and as a revision,
  // just like the successful one.
  EXPECT_EQ(delivered->outbox.revision, 2);
  EXPECT_EQ(delivered->outbox.delivery_attempt_count, 2);
  EXPECT_EQ(delivered->outbox.operation_log_id.value_or(""), id);
  // In SQL, joining with `||` gives NULL as soon as one operand is NULL. The string below can
  // therefore match only when all six columns were filled.
  auto log = conn_.query_value(
      "SELECT status||'|'||target||'|'||summary||'|'||feedback||'|'||is_recoverable||'|'||refresh_keys FROM "
      "operation_logs WHERE id=?1 AND module='provisioning'",
      {id});
  ASSERT_TRUE(log && *log);
  // The JSON is compared as text, so key order and the written-out nulls matter. An attempt that
  // ended "terminal-failed" and "retryable" is logged with status "partial", and its recoverable
  // flag is 0.
  EXPECT_EQ(std::get<std::string>(**log),
            "partial|{\"entityId\":\"exp-1\",\"entityType\":\"experiment\",\"manuscriptChannel\":\"primary\","
            "\"operationId\":\"" + id + "\"}|Manuscript provisioning terminal-failed for experiment.|"
            "{\"classification\":\"retryable\",\"nextAction\":\"retry\",\"originalCauseCode\":null,"
            "\"partialKind\":null,\"status\":\"terminal-failed\"}|0|[\"operationLog.changed\"]");
  // A delivered row is no longer a candidate, so nothing would pick it up for a second delivery.
  EXPECT_TRUE(dbp::query_provisioning_audit_candidates(conn_, -1)->empty());
}

// An active attempt has no outbox row of its own, so one is inserted by hand to reach the check on
// the attempt's state. The refusal leaves that row in place as a candidate.
TEST_F(Runtime, ActiveAttemptsProduceNoAudit) {
  auto root = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request_for(experiment_scope()));
  ASSERT_TRUE(root);
  exec("INSERT INTO manuscript_provisioning_audit_outbox (operation_id, created_at, updated_at) VALUES ('" +
       root->attempt.operation_id + "', 't', 't')");
  auto refused = dbp::deliver_provisioning_audit_outbox(conn_, action(root->attempt.operation_id, "pending", 0), "pending");
  EXPECT_EQ(refused.error().message, "only terminal root or aggregate attempts produce user audit");
  // The fallback 99 keeps a failed query from passing as a count of one. The next line asks for
  // candidates with 0 and gets none, although this count still reports one.
  EXPECT_EQ(dbp::count_provisioning_audit_candidates(conn_).value_or(99), 1u);
  EXPECT_EQ(dbp::query_provisioning_audit_candidates(conn_, 0)->size(), 0u);
}

// A claim held by this process goes stale about five minutes after the later of its heartbeat and
// its progress. With the later one at 10:00:00, it is not listed at 10:04:59 (299 seconds) but is
// at 10:05:01 (301 seconds).
TEST_F(Runtime, StaleThresholdInBothHeartbeatForms) {
  auto root = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request_for(experiment_scope()));
  ASSERT_TRUE(root);
  const std::string token = context_.process_instance_id;
  // `heartbeat` may be an ISO timestamp or a count of milliseconds, while `progress` is ISO text
  // in every case. The heartbeat "garbage" is still listed 301 seconds after the progress time,
  // whereas "2026-13-99Tbad" keeps the claim off the list two hours after it.
  struct Case {
    std::string heartbeat, progress, now;
    bool stale;
  };
  // 1765706400000 ms is 2025-12-14T10:00:00Z.
  const Case cases[] = {
      {"2026-12-14T10:00:00Z", "2026-12-14T09:00:00Z", "2026-12-14T10:04:59Z", false},
      {"2026-12-14T10:00:00Z", "2026-12-14T09:00:00Z", "2026-12-14T10:05:01Z", true},
      {"2026-12-14T09:00:00Z", "2026-12-14T10:00:00Z", "2026-12-14T10:04:59Z", false},  // progress is later
      {"1765706400000", "2025-12-14T09:00:00Z", "2025-12-14T10:04:59Z", false},
      {"1765706400000", "2025-12-14T09:00:00Z", "2025-12-14T10:05:01Z", true},
      {"1765702800000", "2025-12-14T10:00:00Z", "2025-12-14T10:04:59Z", false},  // progress is later
      {"garbage", "2025-12-14T10:00:00Z", "2025-12-14T10:05:01Z", true},
      {"2026-13-99Tbad", "2026-12-14T09:00:00Z", "2026-12-14T11:00:00Z", false},
  };
  // The test has a single claim, so the update needs no WHERE and each case overwrites the values
  // of the one before. Passing the holder's own token keeps the crash rule out of these results.
  for (const auto& c : cases) {
    auto conn = connect();
    ASSERT_TRUE(conn.execute("UPDATE manuscript_provisioning_active_claims SET last_heartbeat_at=?1, last_progress_at=?2",
                             {c.heartbeat, c.progress}));
    auto found = dbp::list_provisioning_stale_claims(conn_, token, c.now);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), c.stale ? 1u : 0u) << c.heartbeat << " " << c.progress << " " << c.now;
  }
  // The claim still carries the values of the last case, which were not stale for its own process
  // even at 11:00. A different token is enough to list it, now as a crash and without any waiting
  // time.
  auto crashed = dbp::list_provisioning_stale_claims(conn_, "another-process", "2026-12-14T10:00:01Z");
  ASSERT_EQ(crashed->size(), 1u);
  EXPECT_EQ((*crashed)[0].classification, "crash");
}

// Shows what the startup listing derives from stored progress: no result while nothing has
// started, recovery once a step has, and a stop when the plan is gone.
TEST_F(Runtime, StartupListingOverridesFromProgress) {
  auto root = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request_for(experiment_scope()));
  ASSERT_TRUE(root);
  auto listed = dbp::list_provisioning_startup_scan_attempts(conn_, "another-process", "2026-12-14T10:00:01Z");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].claim_candidate, dbp::ClaimCandidateMark::crash);
  EXPECT_FALSE((*listed)[0].result_classification);  // nothing started yet

  // One started step is enough to change the answer, since its effect may or may not have
  // happened. The boundary and its time are written directly, leaving the attempt itself active.
  exec("UPDATE manuscript_provisioning_step_progress SET boundary='started', started_at='2026-12-14T10:00:30Z' "
       "WHERE step_ordinal=0");
  listed = dbp::list_provisioning_startup_scan_attempts(conn_, "another-process", "2026-12-14T10:00:01Z");
  EXPECT_EQ((*listed)[0].result_classification.value_or(""), "provisioning-recovery-required");
  EXPECT_EQ((*listed)[0].next_action.value_or(""), "recover");
  EXPECT_EQ((*listed)[0].safe_error_code.value_or(""), "durable-progress-recovery-required");

  auto aggregate = dbp::initialize_provisioning_mainline_attempt(conn_, context_,
                                                                 request_for(aggregate_scope(), "literature-aggregate-v1"));
  ASSERT_TRUE(aggregate);
  // Removes both the plan and its progress but leaves the attempt and its children, so the listing
  // meets an active attempt with no plan to follow.
  exec("DELETE FROM manuscript_provisioning_step_progress WHERE operation_id='" + aggregate->attempt.operation_id +
       "'; DELETE FROM manuscript_provisioning_step_plans WHERE operation_id='" + aggregate->attempt.operation_id + "'");
  // The listing now runs with the holder's own token and still returns both attempts, so it covers
  // active attempts whether or not their process is gone.
  listed = dbp::list_provisioning_startup_scan_attempts(conn_, context_.process_instance_id, "2026-12-14T10:00:01Z");
  ASSERT_EQ(listed->size(), 2u);
  const auto& lit = (*listed)[1];
  EXPECT_EQ(lit.safe_error_code.value_or(""), "active-attempt-plan-missing");
  EXPECT_EQ(lit.next_action.value_or(""), "stop");
  // The children are still listed although the plan was deleted. The checks rely on list order:
  // the aggregate, begun second, is at index 1, and "dedicated_notes" comes before the outline.
  ASSERT_EQ(lit.literature_children.size(), 2u);
  EXPECT_EQ(lit.literature_children[0].manuscript_channel, "dedicated_notes");
  EXPECT_EQ(lit.literature_children[0].operation_status, "active");
}

// The gate accepts version 59 exactly. Both neighbours, 58 and 60, are refused, so a newer schema
// is no more acceptable than an older one, and the startup listing returns an error instead of an
// empty list.
TEST_F(Runtime, SchemaGate) {
  EXPECT_EQ(dbp::read_schema_user_version(conn_).version, 59);
  EXPECT_EQ(dbp::check_provisioning_schema_capability(conn_), dbp::ProvisioningSchemaCapability::valid);
  for (int version : {58, 60}) {
    exec("PRAGMA user_version=" + std::to_string(version));
    EXPECT_EQ(dbp::check_provisioning_schema_capability(conn_), dbp::ProvisioningSchemaCapability::invalid);
    EXPECT_EQ(dbp::list_provisioning_startup_scan_attempts(conn_, "t", "2026-12-14T10:00:00Z").error(),
              dbp::startup_scan_failed);
  }
}

}  // namespace
}  // namespace provtest
