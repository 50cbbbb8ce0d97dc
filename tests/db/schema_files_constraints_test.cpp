// What the finished tables of file references, experiments, runs, representative runs and switch
// recoveries accept and refuse, one table of cases per family.
#include <map>
#include <sstream>

#include "schema_files_fixture.h"

namespace schema_files_test {
namespace {

// Gives each test a fully migrated database with a small set of owner rows, and two ways to work
// on it. `run_cases` judges independent statements and undoes them, while a plain `exec` in a test
// body keeps its effect. The recovery builders produce complete valid rows, so a case has to state
// only the columns it changes.
class FinishedTables : public TempDatabase {
 protected:
  // The order matters: the base class prepares the database, the migration creates the tables, and
  // only then can the owner rows go in. The cases rely on those rows, among them experiment 'e1',
  // runs 'r1' and 'r2', file references 'f1' to 'f3' and binding 'b1'.
  void SetUp() override {
    TempDatabase::SetUp();
    migrate_fresh();
    insert_owner_rows();
  }

  // `sql` may hold several statements; the earlier ones then set the scene for the last.
  struct Case {
    std::string name;
    std::string sql;
    std::string expected;  // "ok" or the start of SQLite's message
  };
  // Each case runs in a savepoint that is rolled back, so cases do not see each other.
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      exec("SAVEPOINT one_case;");
      // The outcome is kept before the rollback. A constraint failure undoes only the failing
      // statement by default in SQLite, so the savepoint is still open afterwards and earlier
      // statements of the same case remain until it is rolled back.
      std::string got = outcome(c.sql);
      // Compares only as many characters as `expected` has: "UNIQUE constraint failed" is checked
      // against the first 24 of the message, and the column names after it are ignored. An empty
      // `expected` would match any outcome, which is why success is written as "ok".
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
      // ROLLBACK TO undoes the changes but leaves the savepoint open. RELEASE then removes it;
      // otherwise each case would nest inside the one before and the transaction would stay open.
      exec("ROLLBACK TO one_case; RELEASE one_case;");
    }
  }

  // An insert of a complete row where `overrides` replace the default SQL values by column.
  static std::string insert_row(const std::string& table, std::map<std::string, std::string> values,
                                const std::map<std::string, std::string>& overrides) {
    // Assignment also adds columns the defaults lack, which is how `writeback_verification_result`
    // gets into a row.
    for (const auto& [column, value] : overrides) values[column] = value;
    std::string columns, literals;
    // One pass fills both lists, so each literal stands at the place of its column, whatever order
    // the map gives.
    for (const auto& [column, value] : values) {
      if (value == "<omit>") continue;
      columns += (columns.empty() ? "" : ", ") + column;
      literals += (literals.empty() ? "" : ", ") + value;
    }
    // The closing semicolon lets callers join several inserts with + into one case.
    return "INSERT INTO " + table + " (" + columns + ") VALUES (" + literals + ");";
  }

  // Columns both recovery tables share, as SQL literals with their own quotes. The row describes a
  // switch from 'f1', which is also the default file, to 'f2'. Old current and target must differ,
  // so a case that changes one of them has to keep them apart unless it tests that rule.
  static std::map<std::string, std::string> recovery_common() {
    return {{"operation_id", "'op-1'"},
            {"manuscript_channel", "'primary'"},
            {"phase", "'prepared'"},
            {"binding_id", "'b1'"},
            {"expected_binding_updated_at", "'t'"},
            {"old_current_file_ref_id", "'f1'"},
            {"old_current_file_ref_updated_at", "'t'"},
            {"old_current_path_identity", "'k1'"},
            {"old_current_location_mode", "'managed'"},
            {"default_file_ref_id", "'f1'"},
            {"default_file_ref_updated_at", "'t'"},
            {"default_path_identity", "'k1'"},
            {"default_location_mode", "'managed'"},
            {"target_file_ref_id", "'f2'"},
            {"target_file_ref_updated_at", "'t'"},
            {"target_path_identity", "'k2'"},
            {"target_location_mode", "'external'"},
            {"outline_replacements_json", "'[]'"},
            {"project_title_snapshot", "'p'"},
            {"tags_json", "'[]'"},
            {"deterministic_writeback_version", "1"},
            {"recorded_at", "'t'"},
            {"writeback_digest", "'d'"},
            {"writeback_byte_length", "0"},
            {"old_current_pre_revision", "'r'"},
            {"target_physical_revision", "'r'"},
            {"target_digest", "'d'"},
            {"target_byte_length", "0"},
            {"old_current_pre_digest", "'d'"},
            {"old_current_expected_post_digest", "'d'"},
            {"old_current_file_name", "'a.md'"},
            {"target_file_name", "'b.md'"},
            {"default_file_name", "'a.md'"},
            {"created_at", "'t'"},
            {"updated_at", "'t'"}};
  }
  // Adds the columns of an experiment as owner. `insert` does not replace keys already present, so
  // a column that needs a different value for one owner must not also be set in `recovery_common`.
  // Overrides are applied last and win over both.
  static std::string experiment_recovery(const std::map<std::string, std::string>& overrides = {}) {
    auto values = recovery_common();
    values.insert({{"owner_type", "'experiment'"},
                   {"experiment_id", "'e1'"},
                   {"project_id", "'p1'"},
                   {"expected_owner_updated_at", "'t'"},
                   {"experiment_title_snapshot", "'x'"},
                   {"correlation_id", "'c'"}});
    return insert_row("experiment_manuscript_switch_recoveries", values, overrides);
  }
  // The run table has its own `recovery_id` beside the operation id. A second run recovery
  // therefore has to change both, or the insert collides on a key the case did not mean to test.
  static std::string run_recovery(const std::map<std::string, std::string>& overrides = {}) {
    auto values = recovery_common();
    values.insert({{"recovery_id", "'rec-1'"},
                   {"owner_type", "'experimentRun'"},
                   {"run_id", "'r1'"},
                   {"experiment_id", "'e1'"},
                   {"project_id", "'p1'"},
                   {"expected_run_updated_at", "'t'"},
                   {"expected_parent_updated_at", "'t'"},
                   {"run_title_snapshot", "'x'"},
                   {"parent_title_snapshot", "'x'"},
                   {"run_date_snapshot", "'2024-01-01'"},
                   {"run_time_snapshot", "'1200'"}});
    return insert_row("experiment_run_manuscript_switch_recoveries", values, overrides);
  }
};

// An identity is made of the owner, location mode, path key and channel: with 'k1' the row is
// refused for 'managed' and 'primary', and accepted once either of these changes. A soft-deleted
// row does not escape the rule. Soft-deleting a binding does not free its file reference either,
// since the row still names it. Rows without a candidate request do not collide, because SQLite
// treats NULLs in a unique index as distinct.
TEST_F(FinishedTables, FileReferenceIdentitiesAndBindingSlots) {
  // Fixes the column order for the tuples in the cases. The last two values are the candidate
  // request and the deletion time, so 't' at the very end makes a soft-deleted row.
  const std::string f = "INSERT INTO file_refs (id, owner_type, owner_id, file_type, path, title, created_at, "
                        "updated_at, resource_kind, file_role, location_mode, path_identity_key, manuscript_channel, "
                        "candidate_request_id, deleted_at) VALUES ";
  // Names no file reference, so these rows test only the rule on owner and channel.
  const std::string b = "INSERT INTO manuscript_bindings (id, owner_type, owner_id, manuscript_channel, created_at, "
                        "updated_at) VALUES ";
  // Where a case inserts two tuples, they share one statement and the second is the one that
  // collides. The tuples carry different path keys, such as 'k8' and 'k9', so that the identity
  // rule cannot be what refuses them.
  run_cases({
      {"same identity", f + "('x', 'experiment', 'e1', 'md', '/x', 'x', 't', 't', 'file', 'manuscript', 'managed', "
                            "'k1', 'primary', NULL, NULL)",
       "UNIQUE constraint failed"},
      {"same identity, soft-deleted", f + "('x', 'experiment', 'e1', 'md', '/x', 'x', 't', 't', 'file', "
                                          "'manuscript', 'managed', 'k1', 'primary', NULL, 't')",
       "UNIQUE constraint failed"},
      {"same identity, other location mode", f + "('x', 'experiment', 'e1', 'md', '/x', 'x', 't', 't', 'file', "
                                                 "'manuscript', 'external', 'k1', 'primary', NULL, NULL)",
       "ok"},
      {"same identity, other channel", f + "('x', 'experiment', 'e1', 'md', '/x', 'x', 't', 't', 'file', "
                                           "'manuscript', 'managed', 'k1', 'dedicated_notes', NULL, NULL)",
       "ok"},
      {"second managed default folder of the experiment",
       f + "('x', 'experiment', 'e1', 'folder', '/y', 'y', 't', 't', 'folder', 'defaultFolder', 'managed', 'k9', "
           "'primary', NULL, NULL)",
       "UNIQUE constraint failed"},
      {"external default folder beside the managed one",
       f + "('x', 'experiment', 'e1', 'folder', '/y', 'y', 't', 't', 'folder', 'defaultFolder', 'external', 'k9', "
           "'primary', NULL, NULL)",
       "ok"},
      {"two managed run default folders",
       f + "('x', 'experimentRun', 'r1', 'folder', '/y', 'y', 't', 't', 'folder', 'defaultFolder', 'managed', 'k8', "
           "'primary', NULL, NULL), ('y', 'experimentRun', 'r1', 'folder', '/z', 'z', 't', 't', 'folder', "
           "'defaultFolder', 'managed', 'k9', 'primary', NULL, NULL)",
       "UNIQUE constraint failed"},
      {"same candidate request twice",
       f + "('x', 'literature', 'l1', 'md', '/x', 'x', 't', 't', 'file', 'manuscript', 'managed', 'k8', "
           "'literature_outline', 'req', NULL), ('y', 'literature', 'l1', 'md', '/y', 'y', 't', 't', 'file', "
           "'manuscript', 'managed', 'k9', 'literature_outline', 'req', NULL)",
       "UNIQUE constraint failed"},
      {"many without candidate request",
       f + "('x', 'literature', 'l1', 'md', '/x', 'x', 't', 't', 'file', 'manuscript', 'managed', 'k8', "
           "'literature_outline', NULL, NULL), ('y', 'literature', 'l1', 'md', '/y', 'y', 't', 't', 'file', "
           "'manuscript', 'managed', 'k9', 'literature_outline', NULL, NULL)",
       "ok"},
      {"role outside the vocabulary", f + "('x', 'experiment', 'e1', 'md', '/x', 'x', 't', 't', 'file', 'notes', "
                                          "'managed', 'k9', 'primary', NULL, NULL)",
       "CHECK constraint failed"},
      {"second binding of owner and channel", b + "('b2', 'experiment', 'e1', 'primary', 't', 't')",
       "UNIQUE constraint failed"},
      {"literature bindings on both literature channels",
       b + "('b2', 'literature', 'l1', 'literature_outline', 't', 't'), ('b3', 'literature', 'l1', 'dedicated_notes', "
           "'t', 't')",
       "ok"},
      {"deleting a file reference a binding names", "DELETE FROM file_refs WHERE id = 'f3'",
       "FOREIGN KEY constraint failed"},
      {"deleting it while the binding is soft-deleted",
       "UPDATE manuscript_bindings SET deleted_at = 't' WHERE id = 'b1'; DELETE FROM file_refs WHERE id = 'f1'",
       "FOREIGN KEY constraint failed"},
      {"a second managed root row", "INSERT INTO managed_root_settings (id, configured_root, created_at, updated_at) "
                                    "VALUES ('managed-root', '/a', 't', 't'), ('other', '/b', 't', 't')",
       "CHECK constraint failed"},
      {"the managed root row twice", "INSERT INTO managed_root_settings (id, configured_root, created_at, updated_at) "
                                     "VALUES ('managed-root', '/a', 't', 't'), ('managed-root', '/b', 't', 't')",
       "UNIQUE constraint failed"},
  });
}

// Times are four digits without a colon: '0959' and '2359' pass, '960', '12:30' and '2400' do not.
// '2024-1-01' is refused, but '2024-13-01' has the full ten-character form and passes, because
// SQLite counts a CHECK that yields NULL as met. An experiment may name a task that does not
// exist, whereas a run needs an existing experiment and blocks that experiment's deletion.
TEST_F(FinishedTables, ExperimentAndRunIdentityColumns) {
  // Stops inside the value list. Each case supplies date, time and workspace identity and closes
  // the parenthesis itself.
  const std::string e = "INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, "
                        "sensor_config, data_path, result_summary, created_at, updated_at, created_local_date, "
                        "created_local_time, workspace_title_identity) VALUES ('x', 'p', 'n', 'm', 'f', 's', 'd', "
                        "'r', 't', 't', ";
  // Unlike the experiment text, this one ends at VALUES, so a case writes the whole tuple and can
  // vary the experiment and project too.
  const std::string run = "INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_at, "
                          "updated_at, created_local_date, created_local_time, workspace_title_identity) VALUES ";
  // SQLite 3.40's date() echoes impossible days such as 2023-02-29, so the record layer refuses
  // those; the table refuses only what its CHECK can see.
  run_cases({
      {"valid date and time", e + "'2024-02-29', '2359', 'experiment')", "ok"},
      {"time 0959", e + "'2024-01-01', '0959', 'experiment')", "ok"},
      {"time 2400", e + "'2024-01-01', '2400', 'experiment')", "CHECK constraint failed"},
      {"time 960", e + "'2024-01-01', '960', 'experiment')", "CHECK constraint failed"},
      {"time 12:30", e + "'2024-01-01', '12:30', 'experiment')", "CHECK constraint failed"},
      {"date 2024-1-01", e + "'2024-1-01', '1200', 'experiment')", "CHECK constraint failed"},
      {"date 2024-13-01 (date() gives NULL)", e + "'2024-13-01', '1200', 'experiment')", "ok"},
      {"blank workspace identity", e + "'2024-01-01', '1200', '  ')", "CHECK constraint failed"},
      {"missing workspace identity",
       "INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
       "data_path, result_summary, created_at, updated_at, created_local_date, created_local_time) VALUES ('x', 'p', "
       "'n', 'm', 'f', 's', 'd', 'r', 't', 't', '2024-01-01', '1200')",
       "NOT NULL constraint failed"},
      {"experiment task without a tasks row", e + "'2024-01-01', '1200', 'experiment'); UPDATE experiments SET "
                                                  "task_id = 'no-such-task' WHERE id = 'x'",
       "ok"},
      {"run of a missing experiment", run + "('x', 'nope', 'p', 't', 's', 't', 't', '2024-01-01', '1200', 'run')",
       "FOREIGN KEY constraint failed"},
      {"run without project", run + "('x', 'e1', NULL, 't', 's', 't', 't', '2024-01-01', '1200', 'run')",
       "NOT NULL constraint failed"},
      {"deleting an experiment with runs", "DELETE FROM experiments WHERE id = 'e1'", "FOREIGN KEY constraint failed"},
  });
}

// Within an experiment a run may appear once and a position may be used once, and positions start
// at 0. The cases are rolled back, so the cascade check afterwards can use the ids 'x' and 'y'
// again.
TEST_F(FinishedTables, RepresentativeRunConstraintsAndCascades) {
  const std::string rel = "INSERT INTO experiment_representative_runs (id, experiment_id, run_id, sort_order, "
                          "created_at, updated_at) VALUES ";
  run_cases({
      {"negative position", rel + "('x', 'e1', 'r1', -1, 't', 't')", "CHECK constraint failed"},
      {"same run twice", rel + "('x', 'e1', 'r1', 0, 't', 't'), ('y', 'e1', 'r1', 1, 't', 't')",
       "UNIQUE constraint failed"},
      {"same position twice", rel + "('x', 'e1', 'r1', 0, 't', 't'), ('y', 'e1', 'r2', 0, 't', 't')",
       "UNIQUE constraint failed"},
      {"missing run", rel + "('x', 'e1', 'nope', 0, 't', 't')", "FOREIGN KEY constraint failed"},
  });
  // Runs outside `run_cases` so that the rows stay for the delete that follows.
  exec(rel + "('x', 'e1', 'r1', 0, 't', 't'), ('y', 'e1', 'r2', 1, 't', 't');");
  // Succeeds although a relation names the run: the relation row is removed along with it, where
  // an experiment with runs refuses to be deleted.
  exec("DELETE FROM experiment_runs WHERE id = 'r1';");
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_representative_runs WHERE run_id = 'r1'"), 0);
}

// Removing a relation must move the later ones up by one without breaking the unique position.
// SQLite checks uniqueness row by row during an UPDATE, so the order in which rows are visited
// matters. With rows stored as r4 r3 r2 r1 and r2 removed, a plain "subtract one" would move r4
// from 3 to 2 while r3 still holds 2, and fail.
TEST_F(FinishedTables, DeletingARelationClosesTheGapInAnyRowOrder) {
  // With 'r1' and 'r2' from the owner rows this makes four runs, enough to remove one from the
  // middle and still have two behind it to move.
  exec("INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, "
       "created_local_time, created_at, updated_at, workspace_title_identity) VALUES "
       "('r3', 'e1', 'p1', 'run 3', 'draft', '2024-03-01', '1200', 't0', 't0', 'run'), "
       "('r4', 'e1', 'p1', 'run 4', 'draft', '2024-03-01', '1200', 't0', 't0', 'run');");
  // Insertion order and position are separate here: `insert_order` decides only how the rows are
  // stored, while the digit in a run's name decides its position.
  struct OrderCase {
    std::string name;
    std::string insert_order;  // the runs in the order their rows are inserted (rowid order)
    std::string deleted_run;
    std::string expected;  // remaining runs by position
  };
  // The second case is the one a simple shift would fail; the last one removes the highest
  // position, where nothing has to move.
  for (const OrderCase& c : std::vector<OrderCase>{
           {"inserted in position order, middle removed", "r1 r2 r3 r4", "r2", "r1 r3 r4"},
           {"inserted in reverse order (as after a reorder)", "r4 r3 r2 r1", "r2", "r1 r3 r4"},
           {"first removed", "r3 r1 r4 r2", "r1", "r2 r3 r4"},
           {"last removed", "r4 r3 r2 r1", "r4", "r1 r2 r3"},
       }) {
    SCOPED_TRACE(c.name);
    // Clears the relations of the previous case, because this loop works without savepoints and
    // uses the same ids each time.
    exec("DELETE FROM experiment_representative_runs;");
    std::istringstream runs(c.insert_order);
    for (std::string run; runs >> run;) {
      // 'r3' gives '3' - '1' = 2. This holds only for names that end in a single digit from 1
      // upwards.
      int position = run.back() - '1';
      // Both times are set to the word 'created', so a row the trigger has rewritten can be told
      // from one it left alone.
      exec("INSERT INTO experiment_representative_runs VALUES ('rel-" + run + "', 'e1', '" + run + "', " +
           std::to_string(position) + ", 'created', 'created');");
    }
    exec("DELETE FROM experiment_representative_runs WHERE run_id = '" + c.deleted_run + "';");
    // The inner query sorts by position, so the joined text shows the order a reader of the table
    // would see.
    EXPECT_EQ(text("SELECT group_concat(run_id, ' ') FROM (SELECT run_id FROM experiment_representative_runs "
                   "ORDER BY sort_order)"),
              c.expected);
    // The run order alone would look right even with a gap, such as positions 0 2 3, so the
    // numbers are checked as well. Three rows remain whichever run was removed.
    EXPECT_EQ(text("SELECT group_concat(sort_order, ' ') FROM (SELECT sort_order FROM "
                   "experiment_representative_runs ORDER BY sort_order)"),
              "0 1 2");
    // Rows behind the removed one carry the trigger's time (UTC "YYYY-MM-DD HH:MM:SS"); rows
    // before it keep theirs.
    EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_representative_runs WHERE updated_at = 'created'"),
              c.deleted_run.back() - '1');
    // The other side of the count above. Removing r2 leaves r1 untouched and rewrites 3 - 1 = 2
    // rows; removing r4 leaves three and rewrites none. The pattern checks the form of the time,
    // not its value.
    EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_representative_runs WHERE updated_at <> 'created' AND "
                    "updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
              3 - (c.deleted_run.back() - '1'));
  }
}

// Only one unresolved recovery may exist per owner: 'prepared' and 'blocked' count as unresolved,
// 'resolved' and 'cancelled_safe' do not. The two tables differ in strictness. The experiment
// table has foreign keys to its binding, files and experiment and a fixed set of verification
// results, while the run table accepts names of rows that do not exist and the result 'exact'.
TEST_F(FinishedTables, SwitchRecoveryRules) {
  // Cases about a repeated operation id put the first row in phase 'resolved', so that the rule on
  // unresolved recoveries cannot cause the refusal. The delete cases first remove the bindings or
  // runs that would also block the delete, which leaves the recovery as the row that holds it.
  run_cases({
      {"experiment recovery", experiment_recovery(), "ok"},
      {"resolved and prepared for one experiment",
       experiment_recovery({{"phase", "'resolved'"}}) + experiment_recovery({{"operation_id", "'op-2'"}}), "ok"},
      {"two unresolved for one experiment",
       experiment_recovery() + experiment_recovery({{"operation_id", "'op-2'"}, {"phase", "'blocked'"}}),
       "UNIQUE constraint failed"},
      {"a new one after the first is cancelled",
       experiment_recovery() +
           "UPDATE experiment_manuscript_switch_recoveries SET phase = 'cancelled_safe' WHERE operation_id = 'op-1';" +
           experiment_recovery({{"operation_id", "'op-2'"}}),
       "ok"},
      {"experiment operation id twice", experiment_recovery({{"phase", "'resolved'"}}) + experiment_recovery(),
       "UNIQUE constraint failed"},
      {"experiment owner type of a run", experiment_recovery({{"owner_type", "'experimentRun'"}}),
       "CHECK constraint failed"},
      {"experiment phase outside the vocabulary", experiment_recovery({{"phase", "'done'"}}), "CHECK constraint failed"},
      {"experiment channel dedicated_notes", experiment_recovery({{"manuscript_channel", "'dedicated_notes'"}}),
       "CHECK constraint failed"},
      {"write-back version 2", experiment_recovery({{"deterministic_writeback_version", "2"}}),
       "CHECK constraint failed"},
      {"negative byte length", experiment_recovery({{"target_byte_length", "-1"}}), "CHECK constraint failed"},
      {"old current equals target", experiment_recovery({{"target_file_ref_id", "'f1'"}}), "CHECK constraint failed"},
      {"location mode outside the vocabulary", experiment_recovery({{"default_location_mode", "'local'"}}),
       "CHECK constraint failed"},
      {"verification exact-post", experiment_recovery({{"writeback_verification_result", "'exact-post'"}}), "ok"},
      {"verification exact", experiment_recovery({{"writeback_verification_result", "'exact'"}}),
       "CHECK constraint failed"},
      {"experiment recovery naming a missing binding", experiment_recovery({{"binding_id", "'nope'"}}),
       "FOREIGN KEY constraint failed"},
      {"experiment recovery naming a missing file reference", experiment_recovery({{"target_file_ref_id", "'nope'"}}),
       "FOREIGN KEY constraint failed"},
      {"deleting a file reference a settled recovery names",
       experiment_recovery({{"phase", "'resolved'"}}) +
           "DELETE FROM manuscript_bindings; DELETE FROM file_refs WHERE id = 'f2';",
       "FOREIGN KEY constraint failed"},
      {"deleting the experiment a recovery names",
       experiment_recovery() + "DELETE FROM experiment_runs; DELETE FROM experiments WHERE id = 'e1';",
       "FOREIGN KEY constraint failed"},
      {"run recovery", run_recovery(), "ok"},
      {"run recovery naming nothing that exists",
       run_recovery({{"binding_id", "'nope'"}, {"target_file_ref_id", "'nope'"}, {"run_id", "'nope'"}}), "ok"},
      {"run verification result is free", run_recovery({{"writeback_verification_result", "'exact'"}}), "ok"},
      {"run operation id twice",
       run_recovery({{"phase", "'resolved'"}}) + run_recovery({{"recovery_id", "'rec-2'"}}),
       "UNIQUE constraint failed"},
      {"two unresolved for one run",
       run_recovery() + run_recovery({{"recovery_id", "'rec-2'"}, {"operation_id", "'op-2'"}}),
       "UNIQUE constraint failed"},
      {"run owner type of an experiment", run_recovery({{"owner_type", "'experiment'"}}), "CHECK constraint failed"},
  });
}

}  // namespace
}  // namespace schema_files_test
