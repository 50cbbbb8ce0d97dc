// Chaining a retry or repair after an ended attempt: every reachable outcome, replay, and a
// repair after a recovery-required end.
#include "db/provisioning/chained_initialization.h"
#include "db/provisioning/repository.h"
#include "db/provisioning/terminal.h"
#include "db_fixture.h"

namespace provtest {
namespace {

using K = dbp::ChainedOutcomeKind;

// Chaining needs a predecessor that has ended, so each test first creates and ends a root attempt,
// then derives a request from it. The helpers work on the fixture's own connection, which lets
// tests alter rows in between.
class Chained : public ProvisioningDb {
 protected:
  // A root attempt for exp-1, ended with the given tuple through the matching terminal transaction.
  dbp::AtomicDurableAttempt ended_root(const char* phase, const char* status, const char* classification,
                                       const char* action, std::optional<std::string> partial = std::nullopt) {
    auto root = dbp::initialize_provisioning_mainline_attempt(conn_, context_, request_for(experiment_scope()));
    EXPECT_TRUE(root);
    auto r = terminal_request(*root, phase, status, classification, action);
    r.partial_kind = std::move(partial);
    // Recovery-required ends have their own transaction, and the status decides which of the two
    // is called.
    auto ended = std::string(status) == "terminal-recovery-required" ? dbp::record_provisioning_recovery_terminal(conn_, r)
                                                                     : dbp::record_provisioning_attempt_terminal(conn_, r);
    EXPECT_TRUE(ended) << (ended ? "" : ended.error().message);
    // This is the attempt as it was created, before its end was recorded. Callers use it for its
    // ids, not for its current state.
    return *root;
  }
  static dbp::ChainedInitializationRequest chained(const dbp::AtomicDurableAttempt& root, pid::Intent intent,
                                                   std::int64_t revision = 1) {
    auto base = request_for(experiment_scope());
    // The operation id is derived from the predecessor, revision, intent and resource hash, so
    // equal arguments give an equal id. Tests that change a field afterwards keep the old id,
    // which is what makes a conflict possible. The fields are positional and must follow the
    // struct's order.
    return {pid::chained_operation_id(root.attempt.operation_id, revision, intent, base.canonical_resource_identity_hash),
            base.scope,
            root.attempt.operation_id,
            "a3-mounted-mainline-continuation",
            "managed-primary-v1",
            base.canonical_resource_identity_hash,
            base.canonical_placement_identity_hash,
            std::nullopt,
            "2026-12-14T10:02:00Z",
            revision,
            intent};
  }
  dbp::ChainedInitializationOutcome run(const dbp::ChainedInitializationRequest& r) {
    return dbp::initialize_provisioning_chained_attempt(conn_, context_, r);
  }
};

TEST_F(Chained, RetryIsWrittenOnceAndReplayed) {
  auto root = ended_root("failed", "terminal-failed", "retryable", "retry");
  auto request = chained(root, pid::Intent::retry);
  auto made = run(request);
  ASSERT_EQ(made.kind, K::initialized) << dbp::chained_outcome_name(made.kind);
  // The new attempt points back to the attempt that began the chain.
  EXPECT_EQ(made.authority->root_operation_id, root.attempt.operation_id);
  EXPECT_EQ(made.authority->step_count, 7);
  ASSERT_TRUE(made.authority->claim_id);
  // Autocommit is non-zero only outside a transaction, so this shows that none was left open on
  // the connection.
  EXPECT_NE(sqlite3_get_autocommit(conn_.handle()), 0);
  auto steps = dbp::list_provisioning_attempt_steps(conn_, request.operation_id);
  ASSERT_TRUE(steps);
  EXPECT_EQ(steps->size(), 7u);

  // Sending the identical request again returns the stored attempt with the same authority.
  auto again = run(request);
  EXPECT_EQ(again.kind, K::authoritative_existing);
  EXPECT_EQ(again.authority, made.authority);  // same claim id: nothing was written
  // The root and one retry; the replay added no row.
  EXPECT_EQ(count("manuscript_provisioning_operation_attempts"), 2);

  // The operation id is unchanged while the authorization differs, so the request can't be taken
  // as a replay.
  auto changed = request;
  changed.authorization_id = "another-authorization";
  EXPECT_EQ(run(changed).kind, K::identity_conflict);
  // With a new id this would be a second successor of the same root, which already has the retry
  // after it.
  auto sibling = request;
  sibling.operation_id = "prov-sibling";
  EXPECT_EQ(run(sibling).kind, K::predecessor_not_current_leaf);
}

TEST_F(Chained, ReplayAfterTheEndOrAChangedOwner) {
  auto root = ended_root("failed", "terminal-failed", "retryable", "retry");
  auto request = chained(root, pid::Intent::retry);
  ASSERT_EQ(run(request).kind, K::initialized);
  // Ending the retry needs its stored attempt, since the outcome of run() carries only the
  // authority.
  auto made = dbp::read_atomic_durable_attempt(conn_, request.operation_id);
  ASSERT_TRUE(made);
  ASSERT_TRUE(dbp::record_provisioning_attempt_terminal(
      conn_, terminal_request(*made, "failed", "terminal-failed", "repair-required", "repair")));
  // Replaying the request after its attempt has ended reports that end and carries no claim.
  auto ended = run(request);
  EXPECT_EQ(ended.kind, K::terminal_existing);
  EXPECT_FALSE(ended.authority->claim_id);
  // Moves the owner to another project. The same request, reported as ended a moment ago, is now
  // stale, so a finished attempt doesn't exempt a replay from the ownership check.
  exec("UPDATE experiments SET project_id='p2' WHERE id='exp-1'");
  EXPECT_EQ(run(request).kind, K::durable_authority_stale);
}

// The cases run one after another on the same database, so each refusal must write nothing: a
// stored attempt would change what the later cases meet.
TEST_F(Chained, PredecessorRefusals) {
  auto root = ended_root("failed", "terminal-failed", "retryable", "retry");
  struct Case {
    std::string name;
    dbp::ChainedInitializationRequest request;
    K expected;
  };
  // The helper puts revision 0 into the derived id as well, so the id is consistent with the
  // request and only the comparison with the stored predecessor fails.
  auto stale = chained(root, pid::Intent::retry, 0);
  // The root ended with the action "retry", which doesn't admit a repair.
  auto repair = chained(root, pid::Intent::repair);
  auto missing = chained(root, pid::Intent::retry);
  missing.predecessor_operation_id = "prov-missing";
  auto self = chained(root, pid::Intent::retry);
  // An attempt naming itself is an identity conflict, although the predecessor it names does
  // exist.
  self.operation_id = self.predecessor_operation_id;
  auto upper = chained(root, pid::Intent::retry);
  // Hashes must be in lower case; they aren't folded before the check.
  upper.canonical_resource_identity_hash[0] = 'A';
  auto no_z = chained(root, pid::Intent::retry);
  no_z.requested_at = "2026-12-14T10:02:00";
  auto wrong_key = chained(root, pid::Intent::retry);
  wrong_key.descriptor_key = "literature-channel-v1";
  const Case cases[] = {
      {"stale revision", stale, K::predecessor_revision_mismatch},
      {"repair after a retryable end", repair, K::predecessor_action_mismatch},
      {"unknown predecessor", missing, K::predecessor_not_found},
      {"itself as predecessor", self, K::identity_conflict},
      {"upper-case hash", upper, K::identity_conflict},
      {"timestamp without Z", no_z, K::identity_conflict},
      {"another contract", wrong_key, K::identity_conflict},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.request).kind, c.expected) << c.name;
  // Only the root remains after all seven refusals.
  EXPECT_EQ(count("manuscript_provisioning_operation_attempts"), 1);
  EXPECT_NE(sqlite3_get_autocommit(conn_.handle()), 0);
}

TEST_F(Chained, RetryRefusedWhileAStepsEffectIsInDoubt) {
  auto root = ended_root("failed", "terminal-failed", "retryable", "retry");
  // Marks the first step as started directly in the table. Without this the same root accepts a
  // retry, so the open step alone causes the refusal.
  exec("UPDATE manuscript_provisioning_step_progress SET boundary='started', started_at='2026-12-14T10:00:30Z' "
       "WHERE step_ordinal=0");
  EXPECT_EQ(run(chained(root, pid::Intent::retry)).kind, K::retry_not_allowed);
}

TEST_F(Chained, RepairMayFollowARecoveryRequiredEnd) {
  auto root = ended_root("failed", "terminal-recovery-required", "provisioning-recovery-required", "recover",
                         "physical-only");
  // A recovery-required end keeps the root's claim instead of releasing it.
  EXPECT_EQ(count("manuscript_provisioning_active_claims"), 1);
  // Only the intent differs from the repair below, and this refusal must leave the claim in place
  // for it.
  EXPECT_EQ(run(chained(root, pid::Intent::retry)).kind, K::predecessor_recovery_required);
  auto made = run(chained(root, pid::Intent::repair));
  ASSERT_EQ(made.kind, K::initialized) << dbp::chained_outcome_name(made.kind);
  // The retained claim was released in the same transaction; only the repair's claim remains.
  EXPECT_FALSE(dbp::read_provisioning_active_claim(conn_, root.attempt.operation_id)->has_value());
  EXPECT_TRUE(dbp::read_provisioning_active_claim(conn_, made.authority->operation_id)->has_value());
  EXPECT_EQ(count("manuscript_provisioning_active_claims"), 1);
}

TEST_F(Chained, ActiveClaimAndHeldLockRefuse) {
  auto root = ended_root("blocked", "terminal-blocked", "repair-required", "repair");
  // Plants an unrelated attempt and its claim on the same owner and channel, as if another
  // operation were running.
  exec("INSERT INTO manuscript_provisioning_operation_attempts (operation_id, scope_kind, owner_type, owner_id, "
       "manuscript_channel, intent, trigger_kind, phase, operation_status, started_at, updated_at) VALUES "
       "('prov-other', 'channel', 'experiment', 'exp-1', 'primary', 'create-default', 'owner-create', 'preflight', "
       "'active', '2026-12-14T10:00:00Z', '2026-12-14T10:00:00Z');"
       "INSERT INTO manuscript_provisioning_active_claims (claim_id, scope_kind, owner_type, owner_id, "
       "manuscript_channel, operation_id, claim_owner_token, claimed_at, last_heartbeat_at, last_progress_at) VALUES "
       "('claim-x', 'channel', 'experiment', 'exp-1', 'primary', 'prov-other', 'tok', 't', '1', 't')");
  EXPECT_EQ(run(chained(root, pid::Intent::repair)).kind, K::active_claim_conflict);
  // Only the claim is removed. The planted attempt keeps its active status, yet the last call
  // succeeds, so the claim row is what blocks a chain.
  exec("DELETE FROM manuscript_provisioning_active_claims WHERE claim_id='claim-x'");
  auto other = connect();
  // BEGIN IMMEDIATE takes the write lock at once, before any write, so the fixture's connection
  // can't start writing.
  ASSERT_TRUE(other.execute_batch("BEGIN IMMEDIATE"));
  // Makes SQLite report the held lock immediately instead of waiting for it.
  sqlite3_busy_timeout(conn_.handle(), 0);
  EXPECT_EQ(run(chained(root, pid::Intent::repair)).kind, K::repository_busy);
  ASSERT_TRUE(other.execute_batch("ROLLBACK"));
  // The request refused twice above succeeds unchanged, so neither refusal left anything behind
  // that would stop a later try.
  EXPECT_EQ(run(chained(root, pid::Intent::repair)).kind, K::initialized);
}

}  // namespace
}  // namespace provtest
