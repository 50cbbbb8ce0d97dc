// Provisioning operation-state tables: their shape rules, migration 41's refusals and what the
// verifier says when the schema has been tampered with.
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/verifier.h"
#include "schema_ops_fixture.h"

namespace {

using schema_ops_test::FreshSchema;
using schema_ops_test::insert_sql;
using schema_ops_test::refused_as;
using schema_ops_test::Row;
using schema_ops_test::TempDatabase;

// Tries the provisioning tables with valid and invalid rows, then damages their schema and checks
// what the verifier and the single checks answer. This row is a valid active attempt whose values
// are SQL literals with their own quotes; cases override single columns of it, so a refusal points
// to the columns they name. One fixture works on the complete current schema, the other stops at
// version 40 so that migration 41 can be called directly. Where a case may change the database, a
// savepoint takes the change back before the next one.
const Row active_attempt = {{"operation_id", "'op-1'"},        {"scope_kind", "'channel'"},
                            {"owner_type", "'experiment'"},     {"owner_id", "'e1'"},
                            {"manuscript_channel", "'primary'"}, {"intent", "'create-default'"},
                            {"trigger_kind", "'owner-create'"},  {"phase", "'preflight'"},
                            {"operation_status", "'active'"},    {"started_at", "'2026-01-01T00:00:00Z'"},
                            {"updated_at", "'2026-01-01T00:00:00Z'"}};

class ProvisioningTables : public FreshSchema {};

TEST_F(ProvisioningTables, AttemptRowsFollowScopeIntentChainAndStatusRules) {
  struct Case {
    const char* name;
    // Columns to replace in or add to the valid row; an empty list inserts it unchanged.
    Row overrides;
    bool accepted;
  };
  // Neighbouring cases often differ in one value, to show which rule decides. The two aggregate
  // rows differ only in the channel, which must be NULL, and the two completed rows only in
  // final_verification_outcome. The attempt that names itself as previous also gives a root, so it
  // is not refused for the missing root of the case before it. 'Preflight' with a capital shows
  // that phase words are compared with regard to case.
  const Case cases[] = {
      {"experiment on primary", {}, true},
      {"literature on primary", {{"owner_type", "'literature'"}}, false},
      {"literature on its outline channel",
       {{"owner_type", "'literature'"}, {"manuscript_channel", "'literature_outline'"}}, true},
      {"aggregate with a channel",
       {{"owner_type", "'literature'"}, {"scope_kind", "'literature-aggregate'"}}, false},
      {"aggregate without a channel",
       {{"owner_type", "'literature'"}, {"scope_kind", "'literature-aggregate'"}, {"manuscript_channel", "NULL"}},
       true},
      {"retry paired with owner-create", {{"intent", "'retry'"}}, false},
      {"previous without root", {{"previous_operation_id", "'op-0'"}}, false},
      {"previous equal to itself", {{"previous_operation_id", "'op-1'"}, {"root_operation_id", "'op-1'"}}, false},
      {"active with a terminal time", {{"terminal_at", "'2026-01-01T00:00:01Z'"}}, false},
      {"completed without a passed verification",
       {{"operation_status", "'terminal-completed'"}, {"phase", "'completed'"},
        {"result_classification", "'completed'"}, {"next_action", "'none'"}, {"terminal_at", "'t'"}},
       false},
      {"completed and verified",
       {{"operation_status", "'terminal-completed'"}, {"phase", "'completed'"},
        {"result_classification", "'completed'"}, {"next_action", "'none'"},
        {"final_verification_outcome", "'passed'"}, {"terminal_at", "'t'"}},
       true},
      {"partial without a partial kind",
       {{"operation_status", "'terminal-partial'"}, {"phase", "'partial'"},
        {"result_classification", "'retryable'"}, {"next_action", "'retry'"}, {"terminal_at", "'t'"}},
       false},
      {"blocked repair only from phase blocked",
       {{"operation_status", "'terminal-blocked'"}, {"phase", "'failed'"},
        {"result_classification", "'repair-required'"}, {"next_action", "'repair'"}, {"terminal_at", "'t'"}},
       false},
      {"an unknown phase word", {{"phase", "'Preflight'"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted rows reuse op-1 and would stand in the way of later inserts, so each case is undone
    // whether it was accepted or not.
    ASSERT_EQ(exec("SAVEPOINT c"), "");
    std::string error = exec(insert_sql("manuscript_provisioning_operation_attempts", active_attempt, c.overrides));
    // Only acceptance is compared; the database's message is printed when the outcome is not the
    // expected one.
    EXPECT_EQ(error.empty(), c.accepted) << error;
    ASSERT_EQ(exec("ROLLBACK TO c; RELEASE c"), "");
  }
}

TEST_F(ProvisioningTables, ClaimsOutboxAndStepRowsKeepTheirShapes) {
  ASSERT_EQ(exec(insert_sql("manuscript_provisioning_operation_attempts", active_attempt, {})), "");
  // A second attempt for the same owner and channel is allowed, since uniqueness is a matter for
  // the claims. It also gives the competing claim below a real operation to name.
  ASSERT_EQ(exec(insert_sql("manuscript_provisioning_operation_attempts", active_attempt,
                            {{"operation_id", "'op-2'"}})),
            "");
  const Row claim = {{"claim_id", "'c1'"},          {"scope_kind", "'channel'"},
                     {"owner_type", "'experiment'"}, {"owner_id", "'e1'"},
                     {"manuscript_channel", "'primary'"}, {"operation_id", "'op-1'"},
                     {"claim_owner_token", "'tok'"}, {"claimed_at", "'t'"},
                     {"last_heartbeat_at", "'t'"},   {"last_progress_at", "'t'"}};
  ASSERT_EQ(exec(insert_sql("manuscript_provisioning_active_claims", claim, {})), "");
  const std::string hash(64, 'a');
  struct Case {
    const char* name;
    std::string sql;
    const char* refusal;  // "" when accepted
  };
  // The first two cases separate two uniqueness rules: one keeps the owner and changes the
  // operation, the other keeps op-1 and changes the owner to e2. The delivered outbox row has its
  // delivery time but no log, and the plan has a step count of 0 with the intent 'retry'. The last
  // case depends on claim c1, inserted above, still naming op-1.
  const Case cases[] = {
      {"second claim of the same owner scope",
       insert_sql("manuscript_provisioning_active_claims", claim, {{"claim_id", "'c2'"}, {"operation_id", "'op-2'"}}),
       "UNIQUE constraint failed"},
      {"second claim naming the same operation",
       insert_sql("manuscript_provisioning_active_claims", claim, {{"claim_id", "'c2'"}, {"owner_id", "'e2'"}}),
       "UNIQUE constraint failed"},
      {"delivered outbox row without its log",
       "INSERT INTO manuscript_provisioning_audit_outbox (operation_id, delivery_status, created_at, updated_at,"
       " delivered_at) VALUES ('op-1', 'delivered', 't', 't', 't')",
       "CHECK constraint failed"},
      {"failed outbox row without an error code",
       "INSERT INTO manuscript_provisioning_audit_outbox (operation_id, delivery_status, created_at, updated_at)"
       " VALUES ('op-1', 'failed', 't', 't')",
       "CHECK constraint failed"},
      {"plan with no steps outside recovery",
       "INSERT INTO manuscript_provisioning_step_plans (plan_id, operation_id, plan_version, plan_template_kind,"
       " plan_identity_fingerprint, precondition_snapshot_hash, owner_type, owner_id, scope_kind, manuscript_channel,"
       " intent, canonical_resource_identity_hash, canonical_placement_identity_hash, step_count, planner_version,"
       " created_at) VALUES ('" + hash + "', 'op-1', 1, 'experiment-primary', '" + hash + "', '" + hash +
           "', 'experiment', 'e1', 'channel', 'primary', 'retry', '" + hash + "', '" + hash +
           "', 0, 'v1', '2026-01-01T00:00:00Z')",
       "CHECK constraint failed"},
      {"attempt named by a claim cannot be deleted",
       "DELETE FROM manuscript_provisioning_operation_attempts WHERE operation_id = 'op-1'",
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No savepoint is needed because each statement here is refused and leaves nothing behind. The
    // exec after << is evaluated only when the expectation fails, to show the message.
    EXPECT_TRUE(refused_as(exec(c.sql), c.refusal)) << exec(c.sql);
  }
}

TEST_F(ProvisioningTables, VerifierNamesTheProvisioningContractWhenItIsTampered) {
  // One text covers the whole contract: it names version 40 and the attempts table even when the
  // damage is to the step progress or claims table.
  const std::string expected =
      "code=DB_SCHEMA_INVARIANT_FAILED stage=manuscript-provisioning-operation-state-check version=40 "
      "table=manuscript_provisioning_operation_attempts retryable=false "
      "message=Provisioning operation-state table, column, index, or ledger contract is invalid";
  // An additional index is refused just like a missing one, so a migration that adds an index to
  // these tables has to update the check as well.
  for (const char* tamper : {"DROP INDEX idx_manuscript_provisioning_step_updated",
                             "CREATE INDEX idx_extra ON manuscript_provisioning_step_progress(created_at)",
                             "DROP INDEX idx_manuscript_provisioning_claim_progress",
                             "DELETE FROM schema_migrations WHERE version = 40"}) {
    SCOPED_TRACE(tamper);
    ASSERT_EQ(exec("SAVEPOINT t"), "");
    ASSERT_EQ(exec(tamper), "");
    auto r = db::schema::verify_schema_invariants(conn());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), expected);
    ASSERT_EQ(exec("ROLLBACK TO t; RELEASE t"), "");
  }
  // The undamaged schema passes again, which shows that the savepoints restored it and that the
  // refusals came from the tampering.
  EXPECT_TRUE(db::schema::verify_schema_invariants(conn()).has_value());
}

// A stored statement may space its tokens differently, but between CHECK and its "(" only the
// blanks SQLite itself accepts count: after any other white space the clauses read so far are all.
TEST_F(ProvisioningTables, StepPlanChecksAreReadAfterSqlBlanksOnly) {
  struct Case {
    const char* name;
    // Written as a char() call so that control characters and code points beyond ASCII can be
    // given by number.
    const char* gap;  // SQL expression of the characters put between CHECK and "("
    bool matches;
  };
  // The first case puts five blanks in a row, 32, 9, 10, 12 and 13, between the two tokens. The
  // others use one character each that general white space tests often accept but SQLite's
  // tokenizer does not.
  const Case cases[] = {{"space, tab, line feed, form feed, carriage return", "char(32, 9, 10, 12, 13)", true},
                        {"vertical tab", "char(11)", false},
                        {"no-break space", "char(160)", false},
                        {"line separator", "char(8232)", false}};
  // The unedited text must match first, so that a mismatch below can be traced to the gap.
  ASSERT_TRUE(db::schema::verify_provisioning_step_progress_schema(conn()).value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(exec("SAVEPOINT t; PRAGMA writable_schema = ON;"
                   "UPDATE sqlite_master SET sql = replace(sql, 'CHECK (step_count', 'CHECK' || " +
                   std::string(c.gap) + " || '(step_count') WHERE name = 'manuscript_provisioning_step_plans';"
                   "PRAGMA writable_schema = OFF;"),
              "");
    // The query gives 1 when the old spelling is gone. Without it, a replace that found nothing
    // would leave the text unedited, and the first case would pass without testing its blanks.
    ASSERT_EQ(count("SELECT instr(sql, 'CHECK (step_count') = 0 FROM sqlite_master "
                    "WHERE name = 'manuscript_provisioning_step_plans'"),
              1);
    EXPECT_EQ(db::schema::verify_provisioning_step_progress_schema(conn()).value(), c.matches);
    ASSERT_EQ(exec("ROLLBACK TO t; RELEASE t"), "");
  }
}

// A database at version 40 with the migration-40 tables (and the ledger they need).
class Version40 : public ::testing::Test {
 protected:
  // The ledger table has to exist before migration_40 runs, because the version 40 row that the
  // checks look for goes into it. The version is set by hand since the migration is called
  // directly and not through the runner.
  void SetUp() override {
    ASSERT_TRUE(db_.conn()
                    .execute_batch("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL,"
                                   " applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP); PRAGMA user_version = 40;")
                    .has_value());
    ASSERT_TRUE(db::schema::migration_40(db_.conn()).has_value());
  }
  // The bare database is used here because the fresh-schema fixture would run the chain past
  // version 40.
  TempDatabase db_;
};

// One database goes through two refusals and then a successful run, which also shows that a
// refused migration leaves it fit for another try.
TEST_F(Version40, MigrationFortyOneRefusesWithItsReasonAndStage) {
  auto& c = db_.conn();
  // The migration-40 form is present here, so the flag true gives true, the opposite of the answer
  // on a fully migrated database.
  EXPECT_EQ(db::schema::verify_provisioning_operation_state_schema(c, true).value(), true);
  // The tables are still empty at this point, so the version 39 is the one thing wrong.
  ASSERT_TRUE(c.execute_batch("PRAGMA user_version = 39").has_value());
  auto wrong_version = db::schema::migration_41(c);
  ASSERT_FALSE(wrong_version.has_value());
  EXPECT_EQ(wrong_version.error().text(),
            "code=source-version-unsupported stage=source-version-check version=41 table=none retryable=false "
            "message=v41 durable step progress migration rejected");

  // The version is put back to 40 and one attempt added, so this time the stored row is the reason
  // for the refusal.
  ASSERT_TRUE(c.execute_batch("PRAGMA user_version = 40; " +
                              insert_sql("manuscript_provisioning_operation_attempts", active_attempt, {}))
                  .has_value());
  auto nonempty = db::schema::migration_41(c);
  ASSERT_FALSE(nonempty.has_value());
  EXPECT_EQ(nonempty.error().code, "source-operation-state-nonempty");
  EXPECT_EQ(nonempty.error().stage, "source-operation-state-nonempty");
  // The new table must not exist after the refusal: migration 41 may leave no partial result.
  EXPECT_FALSE(db::schema::table_exists(c, "manuscript_provisioning_step_plans").value());

  // Removing the row clears the last obstacle, and the same database now migrates.
  ASSERT_TRUE(c.execute_batch("DELETE FROM manuscript_provisioning_operation_attempts").has_value());
  ASSERT_TRUE(db::schema::migration_41(c).has_value());
  // The migration stamps 41 itself, as no runner is involved here.
  EXPECT_EQ(db::schema::read_user_version(c).value(), 41);
  EXPECT_EQ(db::schema::verify_provisioning_step_progress_schema(c).value(), true);
}

TEST_F(Version40, OperationStateCheckComparesColumnsFragmentsAndIndexShapes) {
  auto& c = db_.conn();
  struct Case {
    const char* name;
    const char* tamper;
  };
  // Each case keeps the object's name and changes what is behind it: a UNIQUE index loses its
  // WHERE clause, another has its two columns swapped, and the ledger row keeps version 40 under a
  // different name. A check by name or version number alone would miss these.
  const Case cases[] = {
      {"extra column", "ALTER TABLE manuscript_provisioning_audit_outbox ADD COLUMN extra TEXT"},
      {"index no longer partial",
       "DROP INDEX uq_manuscript_provisioning_channel_claim; CREATE UNIQUE INDEX "
       "uq_manuscript_provisioning_channel_claim ON manuscript_provisioning_active_claims(owner_type, owner_id, "
       "manuscript_channel)"},
      {"index columns reordered",
       "DROP INDEX idx_manuscript_provisioning_attempt_status_updated; CREATE INDEX "
       "idx_manuscript_provisioning_attempt_status_updated ON manuscript_provisioning_operation_attempts(updated_at, "
       "operation_status)"},
      {"ledger row under another name", "UPDATE schema_migrations SET name = 'other' WHERE version = 40"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.execute_batch("SAVEPOINT t").has_value());
    ASSERT_TRUE(c.execute_batch(k.tamper).has_value());
    // Damage is an ordinary answer of false here; value() would throw if the check itself had
    // failed with an error.
    EXPECT_EQ(db::schema::verify_provisioning_operation_state_schema(c, true).value(), false);
    ASSERT_TRUE(c.execute_batch("ROLLBACK TO t; RELEASE t").has_value());
  }
}

}  // namespace
