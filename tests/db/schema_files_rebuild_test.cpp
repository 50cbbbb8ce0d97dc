// Table rebuilds on files that hold rows: the version-58 to 59 path of the planning relation,
// the six-field rebuild and the creation-local rebuild, each on a small hand-made fixture.
#include "db/schema/experiment_planning_relation.h"
#include "db/schema/experiment_six_field.h"
#include "db/schema/migrations.h"
#include "schema_files_fixture.h"

namespace schema_files_test {
namespace {

// Runs schema migrations on databases that already hold rows, then checks what survives or how a
// refusal is reported. One fixture migrates a file fully and turns it back to version 58, so the
// whole runner can be started on it. The other builds a few older tables by hand and calls single
// migration steps, with foreign keys off and a transaction around them. Both derive the old
// experiments table from the six-field statement by text replacement, so they follow changes to
// it. Success is judged by rows, stored SQL and foreign-key checks; refusal by the error and an
// unchanged file.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" in "a" continues at position 2 and ends. `from` must not be empty,
  // because an empty match would be found without end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  // Text without a match comes back unchanged and without an error. The fragments passed by the
  // callers must therefore equal the statement to the letter, with its indentation, commas and
  // newlines.
  return text;
}

// The six-field statement under another name.
std::string six_field_named(const std::string& name) {
  // The literal has to be the table name used inside the statement. If the two drift apart, the
  // statement keeps its own name and the SQL that goes on to use `name` fails.
  return replace_all(std::string(db::schema::six_field_experiments_table_sql()), "experiments_vx12_4_a1_six_field", name);
}

// Dropping a table drops its indexes too, so these statements are run again after a swap. Index
// names are unique within a database, so they can be created only once the old table is gone.
constexpr const char* experiment_indexes =
    "CREATE INDEX idx_experiments_project_id ON experiments(project_id);"
    "CREATE INDEX idx_experiments_task_id ON experiments(task_id);"
    "CREATE INDEX idx_experiments_deleted_at ON experiments(deleted_at);";

// Tests of the version-59 step and of the check made on files already stamped 59. They work on a
// fully migrated file that is then altered, so the difference under test is the one the test
// itself made.
class PlanningRelation : public TempDatabase {
 protected:
  // A current file turned back into an admitted version-58 file: experiments regain the task
  // foreign key, ledger row 59 goes, the stamp reads 58. Rows hang on experiments.
  void make_v58_with_rows() {
    // Foreign keys are enforced here, so the order counts: tables first, then the experiment and
    // its runs, then the rows that point at them.
    migrate_fresh();
    insert_owner_rows();
    // Two representative runs and one metric give the experiment children in further tables. A
    // rebuild that loses or cascades them away shows up in the row counts.
    exec(R"sql(
INSERT INTO experiment_representative_runs VALUES ('rel1', 'e1', 'r1', 0, 't', 't'), ('rel2', 'e1', 'r2', 1, 't', 't');
INSERT INTO result_metrics (id, run_id, experiment_id, name, value, created_at, updated_at)
VALUES ('m1', 'r1', 'e1', 'rmse', '0.1', 't', 't');
CREATE TRIGGER experiments_touch AFTER UPDATE OF title ON experiments BEGIN SELECT 1; END;
)sql");
    // The six-field statement still has the foreign key from task_id to tasks, and that key is
    // what makes this table the version-58 form.
    replace_experiments(six_field_named("experiments_rebuilt"));
    // Ledger row and stamp have to go back together. A file stamped 59 without ledger row 59 is
    // refused as out of contract instead of being migrated.
    exec("DELETE FROM schema_migrations WHERE version = 59; PRAGMA user_version = 58;");
  }

  // Swaps experiments for `create_sql` (naming experiments_rebuilt), keeping rows and indexes.
  void replace_experiments(const std::string& create_sql) {
    exec("PRAGMA foreign_keys = OFF; BEGIN;" + create_sql +
         "INSERT INTO experiments_rebuilt SELECT * FROM experiments; DROP TABLE experiments;"
         "ALTER TABLE experiments_rebuilt RENAME TO experiments;" +
         experiment_indexes + "COMMIT; PRAGMA foreign_keys = ON;");
  }

  // Folds success into "ok", so a test can compare one string. On failure it gives the full
  // structured text with code, stage, version and table, not just the SQLite message.
  std::string run_error() {
    auto r = db::schema::run_migrations(conn_);
    return r ? std::string("ok") : r.error().text();
  }
};

// Stored statements are compared after normalisation, so this test fixes which differences count
// as a changed schema and which do not.
TEST_F(PlanningRelation, NormalisationIgnoresSpellingButNotLiterals) {
  using db::schema::normalize_schema_sql;
  // Quotes around the name, line breaks, letter case and the closing semicolon all vanish, so both
  // spellings give one text.
  EXPECT_EQ(normalize_schema_sql("CREATE TABLE \"experiments\" (\n  id TEXT PRIMARY KEY,\n  s TEXT DEFAULT 'user'\n);"),
            normalize_schema_sql("create  table experiments(id text primary key, s text default 'user')"));
  // Inside single quotes the case is kept, since 'User' and 'user' are different default values.
  EXPECT_NE(normalize_schema_sql("s TEXT DEFAULT 'User'"), normalize_schema_sql("s TEXT DEFAULT 'user'"));
  // The ideographic space U+3000 is dropped like a plain one and B becomes b. Within the literal
  // the space, the capital Y, the semicolon and the double quote stay.
  EXPECT_EQ(normalize_schema_sql("a\u3000B 'x Y;\"'"), "ab'x Y;\"'");
}

// The normal upgrade: one run takes the file from 58 to 59, removes the task foreign key from
// experiments and leaves the dependent rows in place.
TEST_F(PlanningRelation, Version58FileIsRebuiltWithEveryRowIndexAndTrigger) {
  make_v58_with_rows();
  // Taken before the run, for comparison afterwards. The inner ORDER BY keeps the order
  // independent of when objects were created. The automatic primary-key index has a null sql, so
  // its concatenation is null and group_concat leaves it out.
  const std::string before = text("SELECT group_concat(name || ':' || sql, '|') FROM (SELECT name, sql FROM "
                                  "sqlite_master WHERE tbl_name = 'experiments' AND type IN ('index', 'trigger') "
                                  "ORDER BY name)");
  ASSERT_EQ(run_error(), "ok");
  EXPECT_EQ(count("PRAGMA user_version"), 59);
  // This setting belongs to the connection and is not restored by a commit or rollback, so the run
  // must leave it on as SetUp had it.
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(text("SELECT name FROM schema_migrations WHERE version = 59"), "experiment_current_planning_relations");
  // instr gives 0 when the text is absent, and text() turns that integer into "0".
  EXPECT_EQ(text("SELECT instr(sql, 'REFERENCES tasks') FROM sqlite_master WHERE name = 'experiments'"), "0");
  EXPECT_EQ(text("SELECT group_concat(name || ':' || sql, '|') FROM (SELECT name, sql FROM sqlite_master WHERE "
                 "tbl_name = 'experiments' AND type IN ('index', 'trigger') ORDER BY name)"),
            before);
  // Packs four counts into one number: 1 experiment, 2 runs, 2 representative runs and 1 metric
  // make 1000 + 200 + 20 + 1. Losing the representative runs, for example, would give 1201.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM experiments) * 1000 + (SELECT COUNT(*) FROM experiment_runs) * 100 + "
                  "(SELECT COUNT(*) FROM experiment_representative_runs) * 10 + (SELECT COUNT(*) FROM "
                  "result_metrics)"),
            1221);
  // Lists rows whose parent is missing. Enforcement does not look back at rows written while it
  // was off, so this has to be asked for explicitly.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  // The next start treats the file as current.
  EXPECT_EQ(run_error(), "ok");
}

// A refused file must remain a usable version-58 file: same stamp, same schema, same rows, with
// foreign keys on again.
TEST_F(PlanningRelation, Version58FilesThatAreRefusedStayUnchanged) {
  // `tamper` runs after the file has been turned back to 58, so it is the one thing that sets the
  // file apart from the accepted one.
  struct Case {
    std::string name;
    std::string tamper;
    std::string expected_prefix;
  };
  // Shared start of the errors raised before the migration proper, when a task or route relation
  // is already filled.
  const std::string admission =
      "code=DB_MIGRATION_FAILED stage=v59-predecessor-admission-all-four-relations-null version=59 table=experiments "
      "retryable=false message=";
  // The first two cases fill a relation, on the experiment and on a run, and are stopped at
  // admission. The third passes admission and fails in the migration stage, where a second ledger
  // row 59 breaks the unique version.
  for (const Case& c : std::vector<Case>{
           {"experiment task set",
            "INSERT INTO tasks (id, project_id, title, description, task_type, priority, status, acceptance_criteria, "
            "created_at, updated_at) VALUES ('t1', 'p1', 't', 'd', 'x', 'p', 's', 'a', 't', 't');"
            "UPDATE experiments SET task_id = 't1';",
            admission + "Query is not read-only"},
           {"run route set", "UPDATE experiment_runs SET route_id = 'route' WHERE id = 'r2';",
            admission + "Query is not read-only"},
           {"ledger row 59 already present",
            "INSERT INTO schema_migrations (version, name) VALUES (59, 'experiment_current_planning_relations');",
            "code=DB_MIGRATION_FAILED stage=v59-relation-migration version=59 table=experiments retryable=false "
            "message=UNIQUE constraint failed"},
       }) {
    SCOPED_TRACE(c.name);
    // Calling the fixture hooks by hand gives each case its own folder, file and connection, so
    // nothing from the case before remains. The framework's own TearDown then clears up the last
    // one.
    TearDown();
    SetUp();
    make_v58_with_rows();
    exec(c.tamper);
    // Has no ORDER BY on purpose of the comparison below: it covers the stored statements of the
    // whole file in the order SQLite returns them.
    const std::string schema = text("SELECT group_concat(sql, '|') FROM sqlite_master");
    const std::string error = run_error();
    // Compares the start only, as SQLite adds details such as the column name. A shorter error is
    // taken whole by substr and simply differs; the full text is printed on failure.
    EXPECT_EQ(error.substr(0, c.expected_prefix.size()), c.expected_prefix) << error;
    EXPECT_EQ(count("PRAGMA user_version"), 58);
    EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(text("SELECT group_concat(sql, '|') FROM sqlite_master"), schema);
    EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_representative_runs"), 2);
  }
}

// The stamp 59 alone is not enough: the stored experiments statement, the ledger and the relation
// columns of runs must fit as well. Three files, each wrong in one of these, give the same error.
TEST_F(PlanningRelation, CurrentFilesOutOfContractAreRefused) {
  const std::string contract =
      "code=DB_MIGRATION_FAILED stage=v59-relation-contract version=59 table=experiments retryable=false "
      "message=Query is not read-only";
  migrate_fresh();
  // Another default in the stored statement.
  std::string edited = replace_all(six_field_named("experiments_rebuilt"), "DEFAULT 'user'", "DEFAULT 'User'");
  // Removes the task foreign key, as in a current file, so the changed default is what remains
  // different. The fragment starts with the comma before the clause; leaving that behind would
  // make the statement invalid.
  edited = replace_all(edited, ",\n  FOREIGN KEY (task_id) REFERENCES tasks(id)", "");
  replace_experiments(edited);
  EXPECT_EQ(run_error(), contract);

  TearDown();
  SetUp();
  migrate_fresh();
  // The stamp stays at 59 while its ledger row is gone, so the two disagree.
  exec("DELETE FROM schema_migrations WHERE version = 59;");
  EXPECT_EQ(run_error(), contract);

  TearDown();
  SetUp();
  migrate_fresh();
  // Here task_id defaults to 'none', so a run inserted without a task would still carry one. The
  // table is empty, so the refusal rests on its shape and not on its rows.
  exec("PRAGMA foreign_keys = OFF; BEGIN; ALTER TABLE experiment_runs RENAME TO runs_old;"
       "CREATE TABLE experiment_runs (id TEXT PRIMARY KEY, experiment_id TEXT, route_id TEXT, task_id TEXT "
       "DEFAULT 'none'); DROP TABLE runs_old; COMMIT; PRAGMA foreign_keys = ON;");
  EXPECT_EQ(run_error(), contract);
}

// The experiments form before the six-field rebuild, derived from the six-field statement.
std::string legacy_experiments_sql(const std::string& name, bool with_workspace_identity) {
  std::string sql = six_field_named(name);
  // The one merged column becomes the three it was made from. The leading spaces, comma and
  // newline belong to the fragment, which keeps the column list valid.
  sql = replace_all(sql, "  purpose_and_question TEXT,\n",
                    "  purpose TEXT,\n  hypothesis TEXT,\n  research_question TEXT,\n");
  sql = replace_all(sql, "  conclusion_and_next_steps TEXT,\n  other TEXT,\n", "  conclusion TEXT,\n  summary_other TEXT,\n");
  // Without this column the table has the shape used for migration 23; with it, the one used for
  // migration 52.
  if (!with_workspace_identity)
    sql = replace_all(sql, "  workspace_title_identity TEXT NOT NULL CHECK (length(trim(workspace_title_identity)) > 0),\n",
                      "");
  return sql;
}

// Builds by hand the few tables that migration 52 works with, instead of running the creation
// chain, and calls the step directly.
class SixFieldRebuild : public TempDatabase {
 protected:
  void SetUp() override {
    TempDatabase::SetUp();
    // The step records itself in schema_migrations, and experiments refers to tasks, so both must
    // exist. `runs` refers to experiments without a delete rule and `relations` with a cascade:
    // dropping experiments under enforcement would fail on the first and silently empty the
    // second.
    exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL "
         "DEFAULT CURRENT_TIMESTAMP);"
         "CREATE TABLE tasks (id TEXT PRIMARY KEY);" +
         legacy_experiments_sql("experiments", true) + experiment_indexes +
         "CREATE TRIGGER experiments_touch AFTER UPDATE OF title ON experiments BEGIN SELECT 1; END;"
         "CREATE TABLE runs (id TEXT PRIMARY KEY, experiment_id TEXT NOT NULL REFERENCES experiments(id));"
         "CREATE TABLE relations (id TEXT PRIMARY KEY, experiment_id TEXT NOT NULL REFERENCES experiments(id) ON "
         "DELETE CASCADE);"
         "CREATE TABLE experiment_manuscript_switch_recoveries (operation_id TEXT PRIMARY KEY, experiment_id TEXT "
         "NOT NULL REFERENCES experiments(id), phase TEXT NOT NULL, before_purpose TEXT, before_research_question "
         "TEXT, before_hypothesis TEXT, before_condition_summary TEXT, before_conclusion TEXT, before_summary_other "
         "TEXT, outline_replacements_json TEXT NOT NULL, last_error_code TEXT, last_diagnostic_summary TEXT);");
  }
  // The three outline arguments are pasted in as SQL expressions, so text needs its own quotes and
  // NULL or char(10) work too. `id` is quoted here and must come bare.
  void insert_experiment(const std::string& id, const std::string& purpose, const std::string& question,
                         const std::string& hypothesis) {
    exec("INSERT INTO experiments (id, project_id, purpose, research_question, hypothesis, conclusion, "
         "summary_other, experiment_name, machine_object, fault_type, sensor_config, data_path, result_summary, "
         "created_local_date, created_local_time, created_at, updated_at, workspace_title_identity) VALUES ('" +
         id + "', 'p', " + purpose + ", " + question + ", " + hypothesis +
         ", 'done', 'misc', 'n', 'm', 'f', 's', 'd', 'r', '2024-01-01', '1200', 't', 't', 'experiment');");
  }
  db::schema::StepResult migrate_with_foreign_keys_off() {
    exec("PRAGMA foreign_keys = OFF; BEGIN;");
    auto r = db::schema::migration_52(conn_);
    // The step's result decides between keeping and undoing its work; enforcement returns in both
    // branches.
    exec(r ? "COMMIT; PRAGMA foreign_keys = ON;" : "ROLLBACK; PRAGMA foreign_keys = ON;");
    return r;
  }
};

// One run is checked from several sides: the merged outline texts, child rows, indexes and
// trigger, the stored statement, the ledger and the recovery records.
TEST_F(SixFieldRebuild, CarriesLegacyOutlinesAndKeepsEveryRow) {
  struct Case {
    std::string id, purpose, question, hypothesis;
    std::string expected;  // "<null>" for NULL
  };
  // A filled part becomes a label, a newline and its text, with a blank line between parts. Null,
  // empty and whitespace-only parts are left out, as 'd' shows for its question. Text that is kept
  // retains its own spaces, as in 'e'. If nothing remains, as in 'c', the result is NULL and not
  // an empty string.
  const std::vector<Case> cases = {
      {"a", "'P'", "NULL", "'  '", "实验目的：\nP"},
      {"b", "NULL", "''", "'H'", "研究假设：\nH"},
      {"c", "NULL", "' \t'", "char(10)", "<null>"},
      {"d", "'P'", "' '", "'H'", "实验目的：\nP\n\n研究假设：\nH"},
      {"e", "' P '", "'Q'", "NULL", "实验目的：\n P \n\n研究问题：\nQ"},
  };
  for (const Case& c : cases) insert_experiment(c.id, c.purpose, c.question, c.hypothesis);
  // Experiment 'a' gets one child of each delete rule. The two recoveries differ in phase: op1 is
  // finished and op2 is not, which decides what the migration does with them.
  exec("INSERT INTO runs VALUES ('r', 'a'); INSERT INTO relations VALUES ('x', 'a');"
       "INSERT INTO experiment_manuscript_switch_recoveries VALUES "
       "('op1', 'a', 'resolved', 'P', NULL, 'H', 'C', 'done', 'misc', '[]', 'KEEP', 'kept'),"
       "('op2', 'b', 'writeback_unknown', NULL, NULL, NULL, NULL, NULL, NULL, '[]', NULL, NULL);");
  const std::string dependents = text("SELECT group_concat(sql, '|') FROM (SELECT sql FROM sqlite_master WHERE "
                                      "tbl_name = 'experiments' AND type IN ('index', 'trigger') ORDER BY name)");

  auto r = migrate_with_foreign_keys_off();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(text("SELECT COALESCE(purpose_and_question, '<null>') FROM experiments WHERE id = '" + c.id + "'"),
              c.expected);
  }
  // These two columns are renamed rather than merged, so their text arrives without a label.
  EXPECT_EQ(text("SELECT conclusion_and_next_steps || '/' || other FROM experiments WHERE id = 'a'"), "done/misc");
  // One plain and one cascading child. The sum falls to 1 if the drop of the old table took the
  // cascading row with it.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM runs) + (SELECT COUNT(*) FROM relations)"), 2);
  EXPECT_EQ(text("SELECT group_concat(sql, '|') FROM (SELECT sql FROM sqlite_master WHERE tbl_name = 'experiments' "
                 "AND type IN ('index', 'trigger') ORDER BY name)"),
            dependents);
  // Renaming a table makes SQLite rewrite its name in the stored statement, in quotes, so the
  // texts are compared in normalised form.
  EXPECT_EQ(db::schema::normalize_schema_sql(text("SELECT sql FROM sqlite_master WHERE name = 'experiments'")),
            db::schema::normalize_schema_sql(six_field_named("experiments")));
  EXPECT_TRUE(db::schema::experiments_table_has_six_fields(conn_).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE version = 52"), 1);

  const std::string clear_all =
      R"([{"key":"purposeAndQuestion","action":"clear"},{"key":"conditionSummary","action":"clear"},)"
      R"({"key":"methodSummary","action":"clear"},{"key":"resultSummary","action":"clear"},)"
      R"({"key":"conclusionAndNextSteps","action":"clear"},{"key":"other","action":"clear"}])";
  // In SQL, || gives null as soon as one part is null, so this match also proves that all six
  // values are set. A finished record keeps phase, error and diagnostic, while its earlier outline
  // is merged by the same rule as the experiment's: 'P' and 'H' with labels.
  EXPECT_EQ(text("SELECT phase || '|' || last_error_code || '|' || last_diagnostic_summary || '|' || "
                 "before_purpose_and_question || '|' || before_conclusion_and_next_steps || '|' || before_other FROM "
                 "experiment_manuscript_switch_recoveries WHERE operation_id = 'op1'"),
            "resolved|KEEP|kept|实验目的：\nP\n\n研究假设：\nH|done|misc");
  // The unfinished record is blocked and given an error code and diagnostic, in place of its
  // former nulls.
  EXPECT_EQ(text("SELECT phase || '|' || last_error_code || '|' || last_diagnostic_summary FROM "
                 "experiment_manuscript_switch_recoveries WHERE operation_id = 'op2'"),
            "blocked|EXPERIMENT_SIX_FIELD_RECOVERY_REVIEW_REQUIRED|Blocked during v52 six-field schema migration; no "
            "physical manuscript was read or rewritten.");
  // Both records, finished or not, have their empty replacement list exchanged for six clear
  // actions. The comparison is by text, so key order counts too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiment_manuscript_switch_recoveries WHERE outline_replacements_json = '" +
                  clear_all + "'"),
            2);
  EXPECT_EQ(clear_all.size(), 256u);

  // A second run finds the six fields and changes nothing.
  exec("DELETE FROM schema_migrations;");
  ASSERT_TRUE(migrate_with_foreign_keys_off().has_value());
  // The ledger was emptied before the second run, so zero rows show that the step returned without
  // recording itself again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), 0);
}

// With `purpose` gone the table is neither the six-field form nor the complete older one, and the
// step must refuse it without touching its rows.
TEST_F(SixFieldRebuild, ATableWithNeitherOutlineFormIsRefusedAndRolledBack) {
  exec("ALTER TABLE experiments DROP COLUMN purpose;");
  exec("INSERT INTO experiments (id, project_id, experiment_name, machine_object, fault_type, sensor_config, "
       "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at, "
       "workspace_title_identity) VALUES ('a', 'p', 'n', 'm', 'f', 's', 'd', 'r', '2024-01-01', '1200', 't', 't', 'x');");
  auto r = migrate_with_foreign_keys_off();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "code=DB_MIGRATION_FAILED stage=experiment-six-field-schema-foundation version=52 table=experiments "
            "retryable=false message=Query is not read-only");
  // Like foreign_keys, this is a connection setting that ROLLBACK does not reset, so it has to be
  // off again on the failure path as well.
  EXPECT_EQ(count("PRAGMA legacy_alter_table"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiments"), 1);
}

// Forces a failure through a dependent object: the index names `purpose`, a column the new table
// does not have.
TEST_F(SixFieldRebuild, ADependentIndexThatNoLongerAppliesRollsEverythingBack) {
  exec("CREATE INDEX idx_experiments_purpose ON experiments(purpose);");
  insert_experiment("a", "'P'", "NULL", "NULL");
  auto r = migrate_with_foreign_keys_off();
  ASSERT_FALSE(r.has_value());
  // Checks the stage alone and leaves the wording of the message open.
  EXPECT_EQ(r.error().stage, "experiment-six-field-schema-foundation");
  // Finding `purpose` again shows that the old table is back, and the row count that its content
  // is too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('experiments') WHERE name = 'purpose'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM experiments"), 1);
  // The interim table of the rebuild must disappear with the rollback, or its name would be taken
  // at the next attempt.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'experiments_vx12_4_a1_six_field'"), 0);
}

TEST_F(SixFieldRebuild, CreationLocalRebuildKeepsExperimentsRunsAndTheirChildren) {
  // The shapes migration 23 finds: experiments before the six fields, runs with a nullable project.
  exec("DROP TABLE runs; DROP TABLE relations; DROP TABLE experiment_manuscript_switch_recoveries;"
       "PRAGMA foreign_keys = OFF; DROP TABLE experiments; PRAGMA foreign_keys = ON;" +
       legacy_experiments_sql("experiments", false) +
       "CREATE TABLE experiment_runs (id TEXT PRIMARY KEY, experiment_id TEXT NOT NULL, project_id TEXT, route_id "
       "TEXT, task_id TEXT, title TEXT NOT NULL, run_label TEXT, status TEXT NOT NULL, started_at TEXT, completed_at "
       "TEXT, condition_summary TEXT, variable_parameter_summary TEXT, method_summary TEXT, result_summary TEXT, "
       "conclusion TEXT, summary_other TEXT, rating TEXT, tags TEXT NOT NULL DEFAULT '[]', schema_version INTEGER "
       "NOT NULL DEFAULT 2, source TEXT NOT NULL DEFAULT 'user', condition_items TEXT NOT NULL DEFAULT '[]', "
       "method_steps TEXT NOT NULL DEFAULT '[]', variables TEXT NOT NULL DEFAULT '[]', materials TEXT NOT NULL "
       "DEFAULT '[]', custom_fields TEXT NOT NULL DEFAULT '[]', legacy TEXT, created_local_date TEXT NOT NULL, "
       "created_local_time TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT, "
       "FOREIGN KEY (experiment_id) REFERENCES experiments(id));"
       "CREATE TABLE result_metrics (id TEXT PRIMARY KEY, run_id TEXT NOT NULL REFERENCES experiment_runs(id), "
       "experiment_id TEXT REFERENCES experiments(id));");
  // The metric points at both the run and the experiment, so it depends on both rebuilt tables
  // keeping their ids.
  exec("INSERT INTO experiments (id, project_id, purpose, experiment_name, machine_object, fault_type, sensor_config, "
       "data_path, result_summary, created_local_date, created_local_time, created_at, updated_at) VALUES ('e', 'p', "
       "'P', 'n', 'm', 'f', 's', 'd', 'r', '2024-01-01', '1200', 't', 't');"
       "INSERT INTO experiment_runs (id, experiment_id, project_id, title, status, created_local_date, "
       "created_local_time, created_at, updated_at) VALUES ('r', 'e', 'p', 'run', 'draft', '2024-01-02', '0800', 't', "
       "'t');"
       "INSERT INTO result_metrics VALUES ('m', 'r', 'e');");
  // The same bracket as in the helper above, written out because that one is tied to migration 52.
  exec("PRAGMA foreign_keys = OFF; BEGIN;");
  auto r = db::schema::migration_23(conn_);
  exec(r ? "COMMIT; PRAGMA foreign_keys = ON;" : "ROLLBACK; PRAGMA foreign_keys = ON;");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(text("SELECT purpose || created_local_date FROM experiments"), "P2024-01-01");
  EXPECT_EQ(text("SELECT title || created_local_time FROM experiment_runs"), "run0800");
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_metrics"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  // Dropping experiments also removed the indexes from SetUp, and the tables here were made
  // without any, so all six come from the migration. The pattern covers names for experiments and
  // for experiment_runs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_experiment%'"), 6);
  // The brackets are needed because NOTNULL is an SQL keyword. The column was nullable before, so
  // 1 shows that the rebuild tightened it.
  EXPECT_EQ(count("SELECT [notnull] FROM pragma_table_info('experiment_runs') WHERE name = 'project_id'"), 1);
}

}  // namespace
}  // namespace schema_files_test
