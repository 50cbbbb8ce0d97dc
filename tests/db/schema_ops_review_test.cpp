// Review lifecycle tables (migrations 50 and 51): the action and target shapes, the fifteen
// permanent-delete guards, the repeatable migration body and the verifier's texts.
#include <algorithm>

#include "db/schema/migrations.h"
#include "db/schema/verifier.h"
#include "schema_ops_fixture.h"

namespace {

using schema_ops_test::FreshSchema;
using schema_ops_test::insert_sql;
using schema_ops_test::refused_as;
using schema_ops_test::Row;

// Each pair is a column and an SQL literal, so text carries its own single quotes and an override
// can put NULL or a bare number in place. Unchanged, this row is accepted by the action table; the
// shape cases below each start from it or from the permanent-delete row built on it, and bend one
// part.
const Row soft_delete = {{"lifecycle_action_id", "'a1'"},
                         {"operation_type", "'review_soft_delete'"},
                         {"review_id", "'r1'"},
                         {"project_id", "'p1'"},
                         {"expected_review_source_state", "'active'"},
                         {"expected_review_updated_at", "'t0'"},
                         {"target_review_updated_at", "'t1'"},
                         {"target_review_deleted_at", "'t1'"},
                         {"expected_planning_epoch", "'e'"},
                         {"expected_planning_revision", "'1'"},
                         {"planned_committed_planning_revision", "'2'"},
                         {"planning_effect_id", "'review-lifecycle:a1:planning'"},
                         {"exact_recycle_entry_id", "'review-lifecycle:a1:recycle-entry'"},
                         {"operation_log_effect_id", "'review-lifecycle:a1:operation-log'"},
                         {"recycle_effect_id", "'review-lifecycle:a1:recycle-create'"},
                         {"current_stage", "'prepared'"},
                         {"created_at", "'t1'"},
                         {"updated_at", "'t1'"}};

// Not a whole row: it holds what changes or is added when the soft delete above becomes a
// permanent delete. The review, project, planning revisions, stage and timestamps come from that
// base row through merged(). The digest is 64 lower-case characters, which the upper-case case
// below relies on.
const Row permanent_delete = {{"lifecycle_action_id", "'a2'"},
                              {"operation_type", "'review_permanent_delete'"},
                              {"expected_review_source_state", "'deleted'"},
                              {"expected_review_deleted_at", "'t1'"},
                              {"target_review_deleted_at", "'t1'"},
                              {"source_delete_action_id", "'a1'"},
                              {"planning_effect_id", "'pe2'"},
                              {"operation_log_effect_id", "'oe2'"},
                              {"recycle_effect_id", "'re2'"},
                              {"expected_recycle_entry_revision", "0"},
                              {"impact_plan_version", "1"},
                              {"impact_digest", "'" + std::string(64, 'a') + "'"},
                              {"impact_plan_json", "'{}'"},
                              {"confirmed_at", "'t2'"},
                              {"binding_cleanup_effect_id", "'b2'"},
                              {"file_ref_cleanup_effect_id", "'f2'"},
                              {"recycle_terminal_effect_id", "'t2'"}};

// Lays overrides over a copy of base: a column already there gets the new value in its old
// position, an unknown one goes to the end. No column is listed twice, which an INSERT column list
// needs. With the two rows above, 7 of the 17 overrides replace values and 10 are appended to the
// 18 base columns, giving 28.
Row merged(Row base, const Row& overrides) {
  for (const auto& [column, value] : overrides) {
    // The projection compares just the column name of each pair, so the search ignores the values.
    auto it = std::ranges::find(base, column, &std::pair<std::string, std::string>::first);
    if (it != base.end()) it->second = value;
    else base.emplace_back(column, value);
  }
  return base;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own, since googletest
// wants one fixture class per suite.
class ReviewTables : public FreshSchema {};

// Works in three steps on one database: single rows tried and undone, then the rule of one pending
// action per review, then targets hanging on the action that step two leaves behind. The later
// steps depend on the rows kept by the earlier ones.
TEST_F(ReviewTables, ActionRowsFollowTheOperationTypeShapes) {
  const std::string actions = "review_lifecycle_actions";
  struct Case {
    const char* name;
    std::string sql;
    bool accepted;
  };
  // A complete, valid permanent delete. It keeps review_id 'r1' from the soft delete, which is
  // what makes the two actions compete further down.
  const Row pd = merged(soft_delete, permanent_delete);
  // Each rejected row differs from a valid one by the fault its name gives. The restore case needs
  // four overrides, because a restore also expects a deleted source and no target deletion time;
  // what it then lacks is source_delete_action_id.
  const Case cases[] = {
      {"soft delete without target deletion time", insert_sql(actions, soft_delete, {{"target_review_deleted_at", "NULL"}}),
       false},
      {"restore without source action",
       insert_sql(actions, soft_delete,
                  {{"operation_type", "'review_restore'"}, {"expected_review_source_state", "'deleted'"},
                   {"expected_review_deleted_at", "'t0'"}, {"target_review_deleted_at", "NULL"}}),
       false},
      {"completed result before stage completed", insert_sql(actions, soft_delete, {{"terminal_result", "'completed'"}}),
       false},
      {"only one committed planning value", insert_sql(actions, soft_delete, {{"committed_planning_epoch", "'e'"}}),
       false},
      {"soft delete carrying an impact digest",
       insert_sql(actions, soft_delete, {{"impact_digest", std::string("'").append(64, 'a').append("'")}}), false},
      {"permanent delete fully described", insert_sql(actions, pd, {}), true},
      {"permanent delete with an upper-case digest",
       insert_sql(actions, pd, {{"impact_digest", std::string("'").append(64, 'A').append("'")}}), false},
      {"permanent delete with plan version 2", insert_sql(actions, pd, {{"impact_plan_version", "2"}}), false},
      {"permanent delete at the operation log stage",
       insert_sql(actions, pd, {{"current_stage", "'operation_log_recorded'"}}), false},
  };
  // Each case runs inside its own savepoint. Without the rollback, the accepted permanent delete
  // would stay, and the cases after it would fail on the repeated action id 'a2' instead of on
  // their own shape.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(exec("SAVEPOINT c"), "");
    std::string error = exec(c.sql);
    // exec returns the error text, empty on success, so this compares only whether the row was
    // refused. A new rejected case should therefore break one rule and be valid otherwise, or it
    // could pass for the wrong reason.
    EXPECT_EQ(error.empty(), c.accepted) << error;
    // ROLLBACK TO undoes the work but leaves the savepoint open; RELEASE then removes it, so the
    // next round does not nest inside this one.
    ASSERT_EQ(exec("ROLLBACK TO c; RELEASE c"), "");
  }
  // One pending action per review, whatever its type; a new one once the first is terminal.
  ASSERT_EQ(exec(insert_sql(actions, soft_delete, {})), "");
  // The action ids differ ('a1' and 'a2'), so the clash comes from the shared review 'r1' while
  // the first action has no terminal result.
  EXPECT_TRUE(refused_as(exec(insert_sql(actions, pd, {{"review_id", "'r1'"}})), "UNIQUE constraint failed"));
  // No WHERE is needed, as 'a1' is the only row at this point. Setting terminal_result ends the
  // pending state even though current_stage still says 'prepared'.
  ASSERT_EQ(exec("UPDATE review_lifecycle_actions SET terminal_result = 'planning_conflict'"), "");
  // The same review is now free for a second action. This row must stay, because the targets below
  // name 'a2' as their action.
  EXPECT_EQ(exec(insert_sql(actions, pd, {})), "");
  // Targets: kind decides disposition and owner; they go with their action.
  EXPECT_TRUE(refused_as(exec("INSERT INTO review_lifecycle_action_targets VALUES ('a2', 'binding', 'b1', '0',"
                              " 'review', 'r1', 'primary', 'PERMANENTLY_TERMINALIZE', 'x')"),
                         "CHECK constraint failed"));
  // The values are given by position, so the order of the table's columns matters here. A change
  // log entry carries no owner, hence the three NULLs, and takes SANITIZE as its disposition.
  ASSERT_EQ(exec("INSERT INTO review_lifecycle_action_targets VALUES ('a2', 'change_log', 'c1', '0', NULL, NULL,"
                 " NULL, 'SANITIZE', 'x')"),
            "");
  // Only the action is deleted. The refused binding was never stored, so the change log target is
  // the one row that has to disappear for the count over the whole table to reach 0.
  ASSERT_EQ(exec("DELETE FROM review_lifecycle_actions WHERE lifecycle_action_id = 'a2'"), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_lifecycle_action_targets"), 0);
}

// Starts every test with one file reference or recycle entry per situation: f1 is terminal, f2 is
// named by the active binding b1, f3 is ordinary, e1 is still restorable and e2 is terminal.
class PermanentDeleteGuards : public FreshSchema {
 protected:
  void SetUp() override {
    FreshSchema::SetUp();
    // One batch, in an order that matters: the binding names f2, so f2 comes first, and f1 is
    // inserted as an ordinary row before the UPDATE makes it terminal. That UPDATE sets all four
    // terminal columns together, as the shape guard demands.
    ASSERT_EQ(exec(file_ref("f1", "/a.md") + file_ref("f2", "/b.md") + file_ref("f3", "/c.md") +
                   "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, current_file_ref_id,"
                   " created_at, updated_at) VALUES ('b1', 'review', 'r1', 'primary', 'f2', 't', 't');"
                   // f1 becomes permanently terminal; nothing points at it.
                   "UPDATE file_refs SET deleted_at = 't', permanent_delete_status = 'permanently_deleted',"
                   " permanent_delete_lifecycle_action_id = 'a1', permanently_deleted_at = 't' WHERE id = 'f1';" +
                   recycle("e1", "'available'", "1", "NULL", "NULL", "NULL") +
                   recycle("e2", "'permanently_deleted'", "0", "'a1'", "'t'", "NULL")),
              "");
  }
  // Adds the quotes itself, so callers pass plain text. The key fills both path and
  // path_identity_key: two calls with the same key describe the same file identity, as f1 and f4
  // do with "/a.md". The closing semicolon lets calls be joined into one batch.
  static std::string file_ref(const std::string& id, const std::string& key) {
    return "INSERT INTO file_refs (id, owner_type, owner_id, file_role, file_type, path, path_identity_key, title,"
           " created_at, updated_at) VALUES ('" + id + "', 'review', 'r1', 'attachment', 'md', '" + key + "', '" +
           key + "', 'x', 't', 't');";
  }
  // Only id is quoted here; the other arguments are pasted in as SQL literals, so a caller writes
  // "'t'" for text and "NULL" for no value. This lets one helper build both available and terminal
  // entries.
  static std::string recycle(const std::string& id, const std::string& status, const std::string& can_restore,
                             const std::string& action, const std::string& terminal_at, const std::string& deleted_at) {
    return "INSERT INTO recycle_entries (id, entity_type, entity_id, title, module, entity_deleted_at, deleted_by,"
           " restore_status, can_restore, terminal_lifecycle_action_id, terminal_at, deleted_at, created_at,"
           " updated_at) VALUES ('" + id + "', 'review', 'r1', 'x', 'reviews', 't', 'u', " + status + ", " +
           can_restore + ", " + action + ", " + terminal_at + ", " + deleted_at + ", 't', 't');";
  }
};

// Tries single statements against the rows from SetUp and checks which guard answers, since
// several guards could object to the same row and each raises its own code.
TEST_F(PermanentDeleteGuards, EachGuardRefusesWithItsCode) {
  struct Case {
    const char* name;
    std::string sql;
    const char* refusal;  // "" when accepted
  };
  // Cases are easiest to read against their valid twin. e3 repeats the e2 that SetUp stored,
  // except that deleted_at is 't' instead of NULL, and that alone gets it refused. e1 is refused
  // because the UPDATE leaves can_restore at 1. The title change is accepted: a terminal file
  // reference is frozen in its terminal columns, not in its title.
  const Case cases[] = {
      {"binding naming a terminal file reference",
       "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, current_file_ref_id,"
       " created_at, updated_at) VALUES ('b2', 'review', 'r2', 'primary', 'f1', 't', 't')",
       "MANUSCRIPT_BINDING_FILE_REF_PERMANENTLY_TERMINAL"},
      {"changing the action of a terminal file reference",
       "UPDATE file_refs SET permanent_delete_lifecycle_action_id = 'a9' WHERE id = 'f1'",
       "FILE_REF_PERMANENTLY_TERMINAL"},
      // The shape guard, created later, fires before the immutability guard.
      {"clearing deleted_at of a terminal file reference", "UPDATE file_refs SET deleted_at = NULL WHERE id = 'f1'",
       "FILE_REF_PERMANENT_TERMINAL_SHAPE_INVALID"},
      {"changing the title of a terminal file reference", "UPDATE file_refs SET title = 'y' WHERE id = 'f1'", ""},
      {"deleting a terminal file reference", "DELETE FROM file_refs WHERE id = 'f1'", "FILE_REF_PERMANENTLY_TERMINAL"},
      {"terminalizing a file reference an active binding names",
       "UPDATE file_refs SET deleted_at = 't', permanent_delete_status = 'permanently_deleted',"
       " permanent_delete_lifecycle_action_id = 'a1', permanently_deleted_at = 't' WHERE id = 'f2'",
       "FILE_REF_ACTIVE_BINDING_CONFLICT"},
      {"terminal status without its action id",
       "UPDATE file_refs SET deleted_at = 't', permanent_delete_status = 'permanently_deleted',"
       " permanently_deleted_at = 't' WHERE id = 'f3'",
       "FILE_REF_PERMANENT_TERMINAL_SHAPE_INVALID"},
      {"new file reference reusing a terminal identity", file_ref("f4", "/a.md"),
       "FILE_REF_PERMANENT_IDENTITY_REUSE_FORBIDDEN"},
      {"recycle entry made terminal while restorable",
       "UPDATE recycle_entries SET restore_status = 'permanently_deleted', terminal_lifecycle_action_id = 'a1',"
       " terminal_at = 't' WHERE id = 'e1'",
       "RECYCLE_ENTRY_PERMANENT_TERMINAL_SHAPE_INVALID"},
      {"terminal recycle entry changing its time", "UPDATE recycle_entries SET terminal_at = 'u' WHERE id = 'e2'",
       "RECYCLE_ENTRY_PERMANENTLY_TERMINAL"},
      {"deleting a terminal recycle entry", "DELETE FROM recycle_entries WHERE id = 'e2'",
       "RECYCLE_ENTRY_PERMANENTLY_TERMINAL"},
      {"inserting a terminal recycle entry with deleted_at",
       recycle("e3", "'permanently_deleted'", "0", "'a1'", "'t'", "'t'"),
       "RECYCLE_ENTRY_PERMANENT_TERMINAL_SHAPE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint keeps the SetUp rows as they were for each case; otherwise the accepted title
    // change would carry over into the cases after it.
    ASSERT_EQ(exec("SAVEPOINT c"), "");
    std::string error = exec(c.sql);
    // An empty refusal means the statement has to succeed, so accepted and refused cases share
    // this check.
    EXPECT_TRUE(refused_as(error, c.refusal)) << error;
    ASSERT_EQ(exec("ROLLBACK TO c; RELEASE c"), "");
  }
}

// Covers both ways a writer may update a row: leaving revision alone, or raising it in the
// statement itself. Either way the stored number may move by one step only.
TEST_F(PermanentDeleteGuards, RevisionGuardsRaiseRevisionByExactlyOne) {
  // The statement does not mention revision, yet the row goes from 0 to 1, so the guard did the
  // raising.
  ASSERT_EQ(exec("UPDATE file_refs SET title = 'y' WHERE id = 'f3'"), "");
  EXPECT_EQ(count("SELECT revision FROM file_refs WHERE id = 'f3'"), 1);
  // Here the writer raises it from 1 to 2 itself. The guard has to notice that and hold back, or
  // the result would be 3.
  ASSERT_EQ(exec("UPDATE file_refs SET title = 'z', revision = revision + 1 WHERE id = 'f3'"), "");
  EXPECT_EQ(count("SELECT revision FROM file_refs WHERE id = 'f3'"), 2);
  // The same rule holds for bindings, shown on the b1 that SetUp created.
  ASSERT_EQ(exec("UPDATE manuscript_bindings SET updated_at = 'u' WHERE id = 'b1'"), "");
  EXPECT_EQ(count("SELECT revision FROM manuscript_bindings WHERE id = 'b1'"), 1);
}

TEST_F(ReviewTables, MigrationBodiesRepeatAndReinstallMissingGuards) {
  // A stored row is needed before the bodies run again: a body that dropped and recreated the
  // table would leave a count of 0 at the end.
  ASSERT_EQ(exec(insert_sql("review_lifecycle_actions", soft_delete, {})), "");
  ASSERT_TRUE(db::schema::apply_review_lifecycle_schema_v50(conn()).has_value());
  // Removing a single trigger is enough to turn the probe false, so the probe asks for the
  // complete set. Running the version 51 body again then has to put back just what is absent.
  ASSERT_EQ(exec("DROP TRIGGER file_refs_permanent_terminal_delete_blocked"), "");
  EXPECT_EQ(db::schema::probe_review_permanent_delete_triggers(conn()).value(), false);
  ASSERT_TRUE(db::schema::apply_review_permanent_delete_schema_v51(conn()).has_value());
  EXPECT_EQ(db::schema::probe_review_permanent_delete_triggers(conn()).value(), true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_lifecycle_actions"), 1);
  // Both versions were already recorded when the schema was set up, so two rows mean that the
  // repeated runs added no duplicates.
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE version IN (50, 51)"), 2);
}

// Damages one schema object at a time and compares the verifier's whole error text, so a change to
// any field or word of it has to be made here too.
TEST_F(ReviewTables, VerifierNamesTheReviewContractThatWasTampered) {
  struct Case {
    const char* tamper;
    const char* expected;
  };
  // The text names the broken contract, not the dropped object: the index and the trigger both
  // belong to recycle entries, but are reported under review_lifecycle_actions, with versions 50
  // and 51 telling them apart.
  const Case cases[] = {
      {"DROP INDEX uq_recycle_entries_terminal_review_lifecycle_action",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=review-lifecycle-action-check version=50 table=review_lifecycle_actions "
       "retryable=false message=Review lifecycle action/effect schema contract is invalid"},
      {"DROP TRIGGER recycle_entries_permanent_terminal_shape_update",
       "code=DB_SCHEMA_INVARIANT_FAILED stage=review-permanent-delete-foundation-check version=51 "
       "table=review_lifecycle_actions retryable=false "
       "message=Review permanent-delete durable authority foundation is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tamper);
    // SQLite can roll back schema changes, so the dropped index or trigger returns after each case
    // and the next one sees only its own damage.
    ASSERT_EQ(exec("SAVEPOINT t"), "");
    ASSERT_EQ(exec(c.tamper), "");
    auto r = db::schema::verify_schema_invariants(conn());
    // Has to be a fatal check, because the next line reads the error, which exists only if
    // verification failed.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.expected);
    ASSERT_EQ(exec("ROLLBACK TO t; RELEASE t"), "");
  }
}

}  // namespace
