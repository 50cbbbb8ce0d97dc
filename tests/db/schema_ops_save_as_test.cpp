// Save-as tables: the operation state rules, custody and finalization shapes, cascades, the
// checks the verifier runs, and the rebuilds of older table shapes in migrations 45 and 47.
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/tables_save_as.h"
#include "db/schema/verifier.h"
#include "schema_ops_fixture.h"

namespace {

using schema_ops_test::FreshSchema;
using schema_ops_test::insert_sql;
using schema_ops_test::refused_as;
using schema_ops_test::Row;
using schema_ops_test::TempDatabase;

// Stays above claimed_operation, which reads it while being built; objects in one source file are
// initialized from top to bottom.
const std::string hex(64, 'a');
// A valid operation that has just been claimed and has not committed anything: both commit states
// are 'not_started' and no reconciliation is required. The claim token, claim revision and claim
// process generation are filled in together. As in the other rows, values are SQL literals with
// their own quotes.
const Row claimed_operation = {
    {"operation_id", "'op:1'"},
    {"revision", "0"},
    {"operation_generation", "1"},
    {"producer_process_generation", "'g'"},
    {"owner_type", "'experiment'"},
    {"owner_id", "'e1'"},
    {"channel", "'primary'"},
    {"source_window_role", "'current'"},
    {"source_path_identity_key", "'/a.md'"},
    {"source_revision", "'r'"},
    {"source_runtime_generation", "0"},
    {"snapshot_sha256", "'" + hex + "'"},
    {"snapshot_byte_length", "0"},
    {"encoding_contract_version", "'utf-8-v1'"},
    {"newline_contract_version", "'lf-v1'"},
    {"target_display_path", "'/b.md'"},
    {"target_path_identity_key", "'/b.md'"},
    {"target_location_mode", "'external'"},
    {"target_parent_path_identity_key", "'/'"},
    {"target_parent_physical_identity_hash", "'" + hex + "'"},
    {"stage", "'pre_d1_claimed'"},
    {"d1_commit_state", "'not_started'"},
    {"d2_commit_state", "'not_started'"},
    {"reconciliation_state", "'not_required'"},
    {"claim_token", "'tok'"},
    {"claim_revision", "0"},
    {"claim_process_generation", "'g'"},
    {"created_at", "'2026-01-01T10:00:00.000Z'"},
    {"updated_at", "'2026-01-01T10:00:00.000Z'"}};

// A valid receipt for the operation 'op:1' above, so that operation must be stored first. It is
// only planned: it has no runtime handle, resolution time or close result, and the custody cases
// below add these one by one to break the shape.
const Row planned_custody = {{"operation_id", "'op:1'"},          {"revision", "0"},
                             {"receipt_version", "1"},            {"receipt_id", "'rc-1'"},
                             {"operation_generation", "1"},       {"process_generation", "'g'"},
                             {"owner_type", "'experiment'"},      {"owner_id", "'e1'"},
                             {"channel", "'primary'"},            {"candidate_file_ref_id", "'f1'"},
                             {"candidate_role", "'save_as_target'"}, {"runtime_consumer_id", "'c'"},
                             {"activation_authority", "'r3_authority'"}, {"current_custody_authority", "'r3_authority'"},
                             {"custody_state", "'activation_planned'"}, {"created_at", "'t'"},
                             {"updated_at", "'t'"}};

const std::string operations = "manuscript_save_as_operations";
const std::string custody = "manuscript_save_as_candidate_custody";

// Adds nothing to the fixture; it only names the suite.
class SaveAsTables : public FreshSchema {};

// Each case is the valid claimed operation with a few columns replaced, so the overrides show
// exactly what is wrong with it.
TEST_F(SaveAsTables, OperationRowsFollowTheStateCombinationAndIdentityRules) {
  struct Case {
    const char* name;
    Row overrides;
    const char* refusal;
  };
  // The first case has no overrides and proves the base row valid, so the refusals after it come
  // from the overrides. In the timestamp case only ".000" is left out, which shows the format is
  // fixed, not merely readable as a time. The colon in 'op:1' is allowed in an operation id, while
  // a slash or a blank is not.
  const Case cases[] = {
      {"a new claimed operation", {}, ""},
      {"d1 confirmed with d2 unknown",
       {{"stage", "'d1_confirmed'"}, {"d1_commit_state", "'confirmed'"}, {"d2_commit_state", "'unknown'"}},
       "CHECK constraint failed"},
      {"claim token without claim revision", {{"claim_revision", "NULL"}}, "CHECK constraint failed"},
      {"operation id with a slash", {{"operation_id", "'op/1'"}}, "CHECK constraint failed"},
      {"operation id with a blank", {{"operation_id", "'op 1'"}}, "CHECK constraint failed"},
      {"created_at without milliseconds", {{"created_at", "'2026-01-01T10:00:00Z'"}}, "CHECK constraint failed"},
      {"reconciled terminal without terminal time",
       {{"stage", "'d2_reconciled_terminal'"}, {"d1_commit_state", "'confirmed'"}, {"d2_commit_state", "'confirmed'"},
        {"reconciliation_state", "'resolved'"}, {"target_file_ref_id", "'f1'"},
        {"reconciliation_resolved_at", "'t'"}, {"reconciliation_result_code", "'file_ref_reconciled_non_success'"}},
       "CHECK constraint failed"},
      {"blocking code outside the vocabulary", {{"blocking_code", "'SAVE_AS_SOMETHING'"}}, "CHECK constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The accepted first case has to be undone: left in place, it would hold both the id 'op:1'
    // and the target, and later rows could fail on uniqueness instead of on a CHECK.
    ASSERT_EQ(exec("SAVEPOINT c"), "");
    std::string error = exec(insert_sql(operations, claimed_operation, c.overrides));
    // SQLite reports which kind of constraint failed, and only that kind is compared, so a new
    // case should break a single rule to say anything about it.
    EXPECT_TRUE(refused_as(error, c.refusal)) << error;
    ASSERT_EQ(exec("ROLLBACK TO c; RELEASE c"), "");
  }
}

TEST_F(SaveAsTables, OneLiveOperationPerTargetUntilItLeavesTheLiveStages) {
  ASSERT_EQ(exec(insert_sql(operations, claimed_operation, {})), "");
  // Only the operation id differs, so the primary id cannot be the cause: the clash is over the
  // target '/b.md', which 'op:1' still holds.
  EXPECT_TRUE(refused_as(exec(insert_sql(operations, claimed_operation, {{"operation_id", "'op:2'"}})),
                         "UNIQUE constraint failed"));
  // Closing the operation frees the target without deleting the row.
  ASSERT_EQ(exec("UPDATE manuscript_save_as_operations SET stage = 'pre_d1_closed' WHERE operation_id = 'op:1'"), "");
  // The same insert now succeeds with 'op:1' still in the table, so uniqueness covers live stages
  // only and closed operations may pile up for one target.
  EXPECT_EQ(exec(insert_sql(operations, claimed_operation, {{"operation_id", "'op:2'"}})), "");
}

TEST_F(SaveAsTables, CustodyAndFinalizationShapesAndTheCascadeOfAnOperation) {
  // The receipts below name this operation as their parent, and deleting it at the end drives the
  // cascade.
  ASSERT_EQ(exec(insert_sql(operations, claimed_operation, {})), "");
  struct Case {
    const char* name;
    std::string sql;
    const char* refusal;
  };
  // The valid receipt comes last on purpose: it is the one case that stays in the table, and the
  // cascade check needs it. In the case held by r3, the state says 'cleanup_resolved' while
  // current_custody_authority is still 'r3_authority' from the base row, and the two may not go
  // together.
  const Case cases[] = {
      {"planned receipt with a runtime handle", insert_sql(custody, planned_custody, {{"runtime_handle", "'h'"}}),
       "CHECK constraint failed"},
      {"resolved state held by r3", insert_sql(custody, planned_custody, {{"custody_state", "'cleanup_resolved'"},
                                                                          {"resolved_at", "'t'"},
                                                                          {"final_close_result", "'closed'"}}),
       "CHECK constraint failed"},
      {"held receipt with a resolution time",
       insert_sql(custody, planned_custody, {{"custody_state", "'activated_held'"}, {"resolved_at", "'t'"}}),
       "CHECK constraint failed"},
      {"three automatic attempts", insert_sql(custody, planned_custody, {{"initial_automatic_attempt_count", "3"}}),
       "CHECK constraint failed"},
      {"finalized row without terminal time",
       "INSERT INTO manuscript_save_as_finalizations (operation_id, revision, finalization_state, receipt_id,"
       " owner_type, owner_id, channel, candidate_file_ref_id, p4_permit_id, p4_operation_generation,"
       " p4_process_generation, terminal_outcome_id, terminal_outcome_code, terminal_outcome_revision,"
       " finalization_request_id, acknowledgement_nonce, owner_instance_token, mount_token, lease_token,"
       " mount_generation, replacement_generation, created_at, updated_at) VALUES ('op:1', 0, 'finalized', 'rc-1',"
       " 'experiment', 'e1', 'primary', 'f1', 'p', 1, 'g', 'o', 'TERMINAL_SUCCESS', 1, 'rq', 'n', 'i', 'm', 'l', 1,"
       " 0, 't', 't')",
       "CHECK constraint failed"},
      {"a valid planned receipt", insert_sql(custody, planned_custody, {}), ""},
  };
  // Unlike the other loops, this one uses no savepoint. A refused insert stores nothing, and the
  // accepted one is meant to survive the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = exec(c.sql);
    EXPECT_TRUE(refused_as(error, c.refusal)) << error;
  }
  // A second kind of child row, so the cascade is tested on more than the custody table.
  ASSERT_EQ(exec("INSERT INTO save_as_reconciliation_action_receipts (operation_id, action_type, action_id,"
                 " expected_operation_revision, expected_fence_revision, actor_process_generation, result_code,"
                 " resulting_operation_stage, resulting_operation_revision, resulting_fence_revision, created_at)"
                 " VALUES ('op:1', 'confirm', 'a1', 0, 0, 'g', 'ok', 'pre_d1_claimed', 0, 0, 't')"),
            "");
  // Only the parent table is touched. Both counts below can reach 0 only if the deletion carries
  // over to the child tables, each of which held one row.
  ASSERT_EQ(exec("DELETE FROM manuscript_save_as_operations"), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_save_as_candidate_custody"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM save_as_reconciliation_action_receipts"), 0);
}

// The counterpart of the verifier test for the lifecycle tables: one piece of damage per case, and
// the complete error text expected in return.
TEST_F(SaveAsTables, VerifierNamesTheSaveAsContractThatWasTampered) {
  struct Case {
    const char* tamper;
    const char* expected;
  };
  // Several kinds of damage can share one text. Removing the migration record for 49 is reported
  // under version 45, just like the dropped index before it, because the operation contract also
  // asks for that record. Custody and finalization have their own stage names and the versions 46
  // and 47.
  const Case cases[] = {
      {"DROP INDEX uq_save_as_reconciliation_system_event",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=manuscript-save-as-operation-check version=45 "
       "table=manuscript_save_as_operations retryable=false "
       "message=Typed owner-neutral Save As operation table or index contract is invalid"},
      {"DELETE FROM schema_migrations WHERE version = 49",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=manuscript-save-as-operation-check version=45 "
       "table=manuscript_save_as_operations retryable=false "
       "message=Typed owner-neutral Save As operation table or index contract is invalid"},
      {"DROP INDEX idx_save_as_candidate_custody_state",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=manuscript-save-as-candidate-custody-check version=46 "
       "table=manuscript_save_as_candidate_custody retryable=false "
       "message=Candidate custody receipt table or index contract is invalid"},
      {"DROP INDEX idx_save_as_finalizations_claim",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=manuscript-save-as-finalization-check version=47 "
       "table=manuscript_save_as_finalizations retryable=false "
       "message=Save As finalization request/decision/claim contract is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tamper);
    // The rollback brings back a deleted migration record as well as a dropped index, so each case
    // starts from an intact schema.
    ASSERT_EQ(exec("SAVEPOINT t"), "");
    ASSERT_EQ(exec(c.tamper), "");
    auto r = db::schema::verify_schema_invariants(conn());
    // Stops the test if verification passes, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.expected);
    ASSERT_EQ(exec("ROLLBACK TO t; RELEASE t"), "");
  }
}

// A hand-made database holding the save-as tables in an older shape, with rows in the operations
// table and in each table that points at it. Runs with foreign keys on, as the runner does.
class OlderSaveAsShape : public ::testing::Test {
 protected:
  // Builds the common starting point by calling the table batches directly, without the migration
  // runner. Each test then changes it into the older shape it needs before it runs its migration.
  void SetUp() override {
    // The migrations record their versions here, so the table must exist. It starts empty, which
    // lets a test attribute every recorded version to the migration it ran.
    ASSERT_TRUE(exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL,"
                     " applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"));
    // Operations come before custody because the custody table refers to them.
    ASSERT_TRUE(exec(db::schema::save_as_tables::operations_batch()));
    ASSERT_TRUE(exec(db::schema::save_as_tables::custody_batch()));
    ASSERT_TRUE(exec(insert_sql("manuscript_save_as_operations", claimed_operation, {})));
    // A closed operation next to the live 'op:1', with its own target, so a rebuild has to carry
    // over rows in different stages.
    ASSERT_TRUE(exec(insert_sql("manuscript_save_as_operations", claimed_operation,
                                {{"operation_id", "'op:2'"}, {"target_path_identity_key", "'/c.md'"},
                                 {"stage", "'pre_d1_closed'"}})));
    // Custody receipt and audit event both hang on 'op:1'. They are what a careless rebuild of the
    // parent table would lose.
    ASSERT_TRUE(exec(insert_sql("manuscript_save_as_candidate_custody", planned_custody, {})));
    ASSERT_TRUE(exec("INSERT INTO save_as_reconciliation_audit_events (event_id, operation_id, event_type,"
                     " resulting_fence_revision, actor_process_generation, created_at)"
                     " VALUES ('ev1', 'op:1', 'contained', 0, 'g', 't')"));
  }
  // Reports the database's own message as a test failure and also returns false, so a caller can
  // wrap the call in ASSERT_TRUE and stop there.
  bool exec(const std::string& sql) {
    auto r = db_.conn().execute_batch(sql);
    if (!r) ADD_FAILURE() << r.error().message;
    return r.has_value();
  }
  std::int64_t count(const std::string& sql) { return db_.conn().query_int(sql).value(); }
  // Shared by both migration tests, and run twice in the first one. The checks do not stop at the
  // first failure, so one run shows everything a rebuild damaged.
  void expect_rows_kept() {
    EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_save_as_operations"), 2);
    // A row count alone would miss a copy that shifted values into the wrong columns, so two
    // values far apart in the row are compared as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_save_as_operations WHERE operation_id = 'op:1'"
                    " AND claim_token = 'tok' AND target_display_path = '/b.md'"),
              1);
    // With foreign keys on, SQLite deletes a table's rows before dropping it, and that would
    // cascade into the children. These two rows show that the rebuild avoided it or put them back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM manuscript_save_as_candidate_custody WHERE receipt_id = 'rc-1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM save_as_reconciliation_audit_events WHERE event_id = 'ev1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    // Looks for work tables left over from a rebuild. The escaped underscore is a literal one,
    // while the last underscore matches any single character, so a name ending in "_v45" or "_v47"
    // would be found.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%\\_v4_' ESCAPE '\\'"), 0);
    // Temporary tables, if the rebuild used them, must be gone too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_temp_master"), 0);
    // The children still point at the table under its own name.
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_list('manuscript_save_as_candidate_custody')"
                    " WHERE \"table\" = 'manuscript_save_as_operations'"),
              1);
  }
  TempDatabase db_;
};

TEST_F(OlderSaveAsShape, MigrationFortyFiveRebuildsTheTableAndKeepsEveryRow) {
  // This index belongs to the older shape. The migration has to remove it, which is checked below
  // after the rows.
  ASSERT_TRUE(exec("CREATE INDEX idx_manuscript_save_as_operations_reconciliation_updated"
                   " ON manuscript_save_as_operations(reconciliation_state, updated_at)"));
  ASSERT_TRUE(db::schema::migration_45(db_.conn()).has_value());
  expect_rows_kept();
  EXPECT_FALSE(db::schema::index_exists(db_.conn(), "idx_manuscript_save_as_operations_reconciliation_updated").value());
  // Nothing was recorded beforehand, so migration 45 itself writes all three versions, including
  // the 49 that the verifier asks for.
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE version IN (42, 45, 49)"), 3);
  EXPECT_EQ(db::schema::inspect_save_as_operation_schema(db_.conn()).value(), true);
  // A second run changes nothing.
  ASSERT_TRUE(db::schema::migration_45(db_.conn()).has_value());
  // The repeat must keep the same rows and leave no work tables, just as the first run did.
  expect_rows_kept();
}

TEST_F(OlderSaveAsShape, MigrationFortySevenRebuildsOperationsAndCustodyAndKeepsEveryRow) {
  // The older operations table does not know the compensated stage yet.
  const std::string older = db::schema::save_as_tables::operations_table_sql("older_operations", false);
  // Derives the older table from the current SQL by swapping the stage name for a shorter word, so
  // the two differ only in that name and the rest cannot drift apart.
  std::string without_stage = older;
  // Searching from the start each time still ends, because the replacement "compensated" does not
  // contain the longer name, so every pass leaves one occurrence fewer.
  for (auto at = without_stage.find("finalization_compensated"); at != std::string::npos;
       at = without_stage.find("finalization_compensated"))
    without_stage.replace(at, std::string_view("finalization_compensated").size(), "compensated");
  ASSERT_EQ(without_stage.find("finalization_compensated"), std::string::npos);
  ASSERT_TRUE(exec("PRAGMA foreign_keys = OFF; DROP TABLE manuscript_save_as_operations; " + without_stage +
                   "ALTER TABLE older_operations RENAME TO manuscript_save_as_operations; "
                   "PRAGMA foreign_keys = ON;"));
  // Dropping the table took both operations with it. They return under the same ids, which gives
  // the waiting custody and audit rows their parent again.
  ASSERT_TRUE(exec(insert_sql("manuscript_save_as_operations", claimed_operation, {})));
  ASSERT_TRUE(exec(insert_sql("manuscript_save_as_operations", claimed_operation,
                              {{"operation_id", "'op:2'"}, {"target_path_identity_key", "'/c.md'"},
                               {"stage", "'pre_d1_closed'"}})));
  // Confirms the starting point has no orphaned rows, so a violation found after the migration was
  // caused by the migration.
  ASSERT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

  ASSERT_TRUE(db::schema::migration_47(db_.conn()).has_value());
  expect_rows_kept();
  // Kept rows are not enough: the finalization and custody contracts must both hold in their
  // current form after this one migration.
  EXPECT_EQ(db::schema::inspect_save_as_finalization_schema(db_.conn()).value(), true);
  EXPECT_EQ(db::schema::inspect_save_as_candidate_custody_schema(db_.conn()).value(), true);
}

}  // namespace
