// Migrations of experiments, experiment runs, representative runs and literature (and the first
// forms of result_metrics and file_refs that migration 5 creates beside them).
#include <string>

#include "db/schema/experiment_custom_fields.h"
#include "db/schema/experiment_six_field.h"
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/schema_sql_text.h"
#include "db/schema/shared_columns.h"
#include "db/schema/steps.h"

namespace db::schema {
namespace {

// Brings the experiment, run and literature tables from one schema version to the next. Small
// changes add missing columns and then write a ledger row, while larger ones run a batch of SQL
// that carries its own ledger insert. The run table is assembled from shared text fragments, so
// migrations 5 and 23 produce the same columns apart from project_id. Later steps lean on earlier
// ones: 23 copies columns that 5 and 22 add, 27 refers to the tables 23 leaves behind, and 29
// recognises rows by the defaults that 24 gave them.
struct ColumnDeclaration {
  std::string_view name;
  std::string_view declaration;
};

// Stops at the first column that cannot be added and returns that error tied to the step, so a
// caller must return before writing its ledger row. Columns that are already present are passed
// over, which lets one list serve both old and newer tables.
StepResult add_columns(Connection& conn, const Step& step, std::string_view table,
                       std::initializer_list<ColumnDeclaration> columns) {
  for (const ColumnDeclaration& c : columns) {
    if (auto r = add_column_if_missing(conn, table, c.name, c.declaration); !r)
      return std::unexpected(migration_failed(step, r.error()));
  }
  return {};
}

// Callers put this last, after their column changes have succeeded. With the default mode a
// version that is already in the ledger does not turn the step into a failure.
StepResult record(Connection& conn, const Step& step, std::int64_t version, std::string_view name,
                  LedgerInsert mode = LedgerInsert::or_ignore) {
  return in_step(step, record_migration(conn, version, name, mode));
}

// The experiment runs columns of every form from migration 5 on, up to deleted_at, without the
// project_id line and the creation-local lines.
constexpr std::string_view run_columns_head = R"sql(  id TEXT PRIMARY KEY,
  experiment_id TEXT NOT NULL,
)sql";
// Every line keeps its trailing comma because more column fragments follow when the statement is
// put together. The project_id line goes just before this fragment and is passed in by the caller.
constexpr std::string_view run_columns_tail = R"sql(  route_id TEXT,
  task_id TEXT,
  title TEXT NOT NULL,
  run_label TEXT,
  status TEXT NOT NULL,
  started_at TEXT,
  completed_at TEXT,
  condition_summary TEXT,
  variable_parameter_summary TEXT,
  method_summary TEXT,
  result_summary TEXT,
  conclusion TEXT,
  summary_other TEXT,
  rating TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
)sql";
// SQLite wants table constraints after the last column, so this fragment has to stay at the end.
// It has no trailing comma and closes the statement, which allows other statements to be appended.
constexpr std::string_view run_columns_end = R"sql(  FOREIGN KEY (experiment_id) REFERENCES experiments(id)
);
)sql";

// create_head holds everything up to the table name and project_id_line is a whole column line
// with its comma and line break. Migration 5 passes a nullable project_id under the final table
// name, and migration 23 passes a NOT NULL one under a working name. Changing a shared fragment
// changes both forms at once.
std::string experiment_runs_table(std::string_view create_head, std::string_view project_id_line) {
  return std::string(create_head) + " (\n" + std::string(run_columns_head) + std::string(project_id_line) +
         joined_sql({run_columns_tail, structured_record_columns, created_local_columns_sql(), record_times_columns,
                     run_columns_end});
}

// The text is joined once, on the first call, and later calls return the same string. It opens
// with indexes on experiment_runs, so the caller has to put the CREATE TABLE for that table in
// front of it.
const std::string& migration_5_rest() {
  static const std::string sql = joined_sql({
      R"sql(
CREATE INDEX IF NOT EXISTS idx_experiment_runs_experiment_id ON experiment_runs(experiment_id);
CREATE INDEX IF NOT EXISTS idx_experiment_runs_project_id ON experiment_runs(project_id);
CREATE INDEX IF NOT EXISTS idx_experiment_runs_deleted_at ON experiment_runs(deleted_at);

CREATE TABLE IF NOT EXISTS result_metrics (
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  experiment_id TEXT,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  unit TEXT,
  description TEXT,
  metric_group TEXT,
  higher_is_better INTEGER,
  value_type TEXT,
  baseline_value TEXT,
  target_value TEXT,
  order_index INTEGER,
  tags TEXT NOT NULL DEFAULT '[]',
)sql",
      user_record_columns,
      R"sql(  deleted_at TEXT,
  FOREIGN KEY (run_id) REFERENCES experiment_runs(id),
  FOREIGN KEY (experiment_id) REFERENCES experiments(id)
);
CREATE INDEX IF NOT EXISTS idx_result_metrics_run_id ON result_metrics(run_id);
CREATE INDEX IF NOT EXISTS idx_result_metrics_experiment_id ON result_metrics(experiment_id);
CREATE INDEX IF NOT EXISTS idx_result_metrics_deleted_at ON result_metrics(deleted_at);

CREATE TABLE IF NOT EXISTS file_refs (
)sql",
      owner_key_columns,
      R"sql(  experiment_id TEXT,
  run_id TEXT,
  file_type TEXT NOT NULL,
  path TEXT NOT NULL,
  title TEXT NOT NULL,
  description TEXT,
)sql",
      user_record_columns,
      R"sql(  deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_file_refs_owner ON file_refs(owner_type, owner_id);
CREATE INDEX IF NOT EXISTS idx_file_refs_experiment_id ON file_refs(experiment_id);
CREATE INDEX IF NOT EXISTS idx_file_refs_run_id ON file_refs(run_id);
CREATE INDEX IF NOT EXISTS idx_file_refs_deleted_at ON file_refs(deleted_at);

INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (5, 'experiment_data_standard_schema');
)sql",
  });
  return sql;
}

// A link is tied by foreign key to its literature only. The other end is the pair target_type and
// target_id, which can name rows of different tables and so has no key that the database checks;
// code that removes a target must remove its links too, as migration 29 does for experiments and
// runs.
constexpr std::string_view migration_7_sql = R"sql(
CREATE TABLE IF NOT EXISTS literatures (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  authors TEXT NOT NULL DEFAULT '[]',
  year INTEGER,
  venue TEXT,
  publication_type TEXT,
  abstract TEXT,
  keywords TEXT,
  doi TEXT,
  url TEXT,
  pdf_path TEXT,
  local_file_path TEXT,
  bibtex_key TEXT,
  citation_key TEXT,
  external_ids TEXT,
  reading_status TEXT NOT NULL,
  importance TEXT,
  primary_project_id TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  is_archived INTEGER,
  archived_at TEXT,
  schema_version INTEGER NOT NULL DEFAULT 2,
  source TEXT,
  custom_fields TEXT,
  ai_metadata TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE TABLE IF NOT EXISTS literature_links (
  id TEXT PRIMARY KEY,
  literature_id TEXT NOT NULL,
  target_type TEXT NOT NULL,
  target_id TEXT NOT NULL,
  project_id TEXT,
  relation_type TEXT NOT NULL,
  role TEXT,
  description TEXT,
  note TEXT,
  strength TEXT,
  confidence TEXT,
  schema_version INTEGER NOT NULL DEFAULT 1,
  tags TEXT,
  custom_fields TEXT,
  ai_metadata TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  FOREIGN KEY (literature_id) REFERENCES literatures(id)
);
CREATE INDEX IF NOT EXISTS idx_literatures_primary_project_id ON literatures(primary_project_id);
CREATE INDEX IF NOT EXISTS idx_literatures_reading_status ON literatures(reading_status);
CREATE INDEX IF NOT EXISTS idx_literatures_deleted_at ON literatures(deleted_at);
CREATE INDEX IF NOT EXISTS idx_literature_links_literature_id ON literature_links(literature_id);
CREATE INDEX IF NOT EXISTS idx_literature_links_target ON literature_links(target_type, target_id);
CREATE INDEX IF NOT EXISTS idx_literature_links_project_id ON literature_links(project_id);
CREATE INDEX IF NOT EXISTS idx_literature_links_deleted_at ON literature_links(deleted_at);
INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (7, 'literature_data_schema');
)sql";

// The outline fields of the experiments form that migrations 23 to 39 work on (which has no
// workspace_title_identity).
constexpr std::string_view experiments_23_outline = R"sql(  purpose TEXT,
  hypothesis TEXT,
  research_question TEXT,
  condition_summary TEXT,
  method_summary TEXT,
  conclusion TEXT,
  summary_other TEXT,
)sql";
// Closes the experiments form and must follow the last column fragment, for the same reason as
// run_columns_end.
constexpr std::string_view experiments_23_tail = R"sql(  FOREIGN KEY (task_id) REFERENCES tasks(id)
);
)sql";

// The same string serves as the INSERT list and the SELECT list in migration 23, so the two cannot
// drift apart in order. A column missing here would not be carried over, and its old values would
// go with the dropped table.
constexpr std::string_view experiments_23_columns =
    "id, project_id, route_id, task_id, title, purpose, hypothesis, research_question, condition_summary, "
    "method_summary, conclusion, summary_other, status, rating, tags, usable_for_paper, usable_for_report, "
    "usable_for_patent, schema_version, source, condition_items, method_steps, variables, materials, custom_fields, "
    "legacy, migrated_from_legacy, experiment_name, machine_object, fault_type, speed, load, sensor_config, data_path, "
    "sampling_rate, duration, result_summary, problem_notes, next_action, created_local_date, created_local_time, "
    "created_at, updated_at, deleted_at";
// project_id is nullable in the form from migration 5 but NOT NULL in the new table, so a run with
// a NULL project_id makes the copy fail and the step with it.
constexpr std::string_view runs_23_columns =
    "id, experiment_id, project_id, route_id, task_id, title, run_label, status, started_at, completed_at, "
    "condition_summary, variable_parameter_summary, method_summary, result_summary, conclusion, summary_other, "
    "rating, tags, schema_version, source, condition_items, method_steps, variables, materials, custom_fields, "
    "legacy, created_local_date, created_local_time, created_at, updated_at, deleted_at";

// Runs are dropped before the experiments they refer to. The working run table already declares
// its key against the name experiments, so it fits once the first rename is done. Dropping the old
// tables also removed their indexes, which frees the index names and is why all six are created
// again.
constexpr std::string_view migration_23_swap = R"sql(
DROP TABLE experiment_runs;
DROP TABLE experiments;
ALTER TABLE experiments_created_local_time RENAME TO experiments;
ALTER TABLE experiment_runs_created_local_time RENAME TO experiment_runs;
CREATE INDEX idx_experiments_project_id ON experiments(project_id);
CREATE INDEX idx_experiments_task_id ON experiments(task_id);
CREATE INDEX idx_experiments_deleted_at ON experiments(deleted_at);
CREATE INDEX idx_experiment_runs_experiment_id ON experiment_runs(experiment_id);
CREATE INDEX idx_experiment_runs_project_id ON experiment_runs(project_id);
CREATE INDEX idx_experiment_runs_deleted_at ON experiment_runs(deleted_at);
INSERT INTO schema_migrations (version, name) VALUES (23, 'experiment_run_created_local_time_freeze');
)sql";

// The compaction runs in two passes: SQLite checks the unique position index row by row in rowid
// order, so a single "sort_order - 1" pass fails as soon as rowid order and position order
// differ (after a reorder). The first pass parks the rows behind the deleted one far above any
// position, the second moves them back one place lower.
constexpr std::string_view migration_27_sql = R"sql(
CREATE TABLE IF NOT EXISTS experiment_representative_runs (
  id TEXT PRIMARY KEY,
  experiment_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  sort_order INTEGER NOT NULL CHECK (sort_order >= 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (experiment_id) REFERENCES experiments(id) ON DELETE CASCADE,
  FOREIGN KEY (run_id) REFERENCES experiment_runs(id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_experiment_representative_runs_experiment_run
  ON experiment_representative_runs(experiment_id, run_id);
CREATE UNIQUE INDEX IF NOT EXISTS uq_experiment_representative_runs_experiment_sort
  ON experiment_representative_runs(experiment_id, sort_order);
CREATE INDEX IF NOT EXISTS idx_experiment_representative_runs_run ON experiment_representative_runs(run_id);
CREATE TRIGGER IF NOT EXISTS trg_experiment_representative_runs_compact_after_delete
AFTER DELETE ON experiment_representative_runs
BEGIN
  UPDATE experiment_representative_runs
  SET sort_order = sort_order + 1000000000
  WHERE experiment_id = OLD.experiment_id AND sort_order > OLD.sort_order;
  UPDATE experiment_representative_runs
  SET sort_order = sort_order - 1000000001, updated_at = CURRENT_TIMESTAMP
  WHERE experiment_id = OLD.experiment_id AND sort_order >= 1000000000;
END;
INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (27, 'experiment_representative_run');
)sql";

}  // namespace

// Builds an UPDATE that takes the named entries out of a custom_fields array. names is pasted into
// IN (...) as it is, so it must be a comma-separated list of quoted SQL literals such as
// 'generalNotes', and table must be a plain identifier. For example,
// [{"name":"generalNotes"},{"name":"x"}] becomes [{"name":"x"}], and an array holding just the
// first entry becomes [].
std::string remove_custom_fields_sql(std::string_view table, std::string_view names) {
  std::string t(table);
  std::string n(names);
  // An entry without a name has to be kept by the IS NULL test, because NULL NOT IN (...) yields
  // NULL and would drop it. json(value) puts each entry back as JSON instead of as a quoted
  // string. The outer WHERE leaves rows alone when the column is NULL, invalid, not an array or
  // without a matching name.
  return "UPDATE " + t +
         " SET custom_fields = (SELECT json_group_array(json(value)) FROM json_each(" + t +
         ".custom_fields) WHERE json_extract(value, '$.name') IS NULL OR json_extract(value, '$.name') NOT IN (" + n +
         "))\nWHERE json_valid(custom_fields) AND json_type(custom_fields) = 'array' AND EXISTS (SELECT 1 FROM "
         "json_each(" +
         t + ".custom_fields) WHERE json_extract(value, '$.name') IN (" + n + "));";
}

namespace {

// Dependent rows go first, since several deletes find them through subqueries on experiments and
// experiment_runs and would match nothing once those are empty. Bindings go before the file_refs
// they point to. The identity columns are dropped and added again because SQLite cannot change a
// default or CHECK in place, and a NOT NULL column without a default can be added only while the
// table has no rows. From then on an insert must supply an identity that is not blank; '   ' trims
// to length 0 and is refused.
constexpr std::string_view migration_29_cleanup = R"sql(
PRAGMA defer_foreign_keys = ON;
DELETE FROM manuscript_bindings WHERE owner_type IN ('experiment', 'experimentRun');
DELETE FROM file_refs WHERE owner_type IN ('experiment', 'experimentRun');
DELETE FROM experiment_representative_runs;
DELETE FROM result_metrics WHERE experiment_id IN (SELECT id FROM experiments) OR run_id IN (SELECT id FROM experiment_runs);
DELETE FROM result_items WHERE experiment_id IN (SELECT id FROM experiments) OR experiment_run_id IN (SELECT id FROM experiment_runs);
DELETE FROM findings WHERE experiment_id IN (SELECT id FROM experiments);
DELETE FROM outputs WHERE experiment_id IN (SELECT id FROM experiments);
DELETE FROM literature_links WHERE target_type IN ('experiment', 'experimentRun');
DELETE FROM output_source_links WHERE source_type IN ('experiment', 'experimentRun');
DELETE FROM output_conversion_relations WHERE source_type IN ('experiment', 'experimentRun') OR target_type IN ('experiment', 'experimentRun');
DELETE FROM research_trace_event_preferences WHERE target_type IN ('experiment', 'experimentRun');
DELETE FROM recycle_entries WHERE entity_type IN ('experiment', 'experimentRun');
DELETE FROM operation_logs WHERE module = 'experiment';
DELETE FROM experiment_runs;
DELETE FROM experiments;
ALTER TABLE experiments DROP COLUMN workspace_title_identity;
ALTER TABLE experiment_runs DROP COLUMN workspace_title_identity;
ALTER TABLE experiments ADD COLUMN workspace_title_identity TEXT NOT NULL CHECK (length(trim(workspace_title_identity)) > 0);
ALTER TABLE experiment_runs ADD COLUMN workspace_title_identity TEXT NOT NULL CHECK (length(trim(workspace_title_identity)) > 0);
INSERT INTO schema_migrations (version, name) VALUES (29, 'experiment_workspace_identity_enforcement_and_dev_cleanup');
)sql";

}  // namespace

// Widens the existing experiments table in place, then creates the run, metric and file reference
// tables beside it.
StepResult migration_5(Connection& conn) {
  const Step step{"experiment-schema", 5, std::nullopt};
  return unless_applied(conn, step, [&]() -> StepResult {
    // Each NOT NULL column carries a default because SQLite refuses to add one without it to a
    // table that has rows. Columns such as title and status have no fitting default and therefore
    // stay nullable, so readers must expect NULL in older rows.
    if (auto r = add_columns(conn, step, "experiments",
                             {{"route_id", "TEXT"},
                              {"title", "TEXT"},
                              {"purpose", "TEXT"},
                              {"hypothesis", "TEXT"},
                              {"research_question", "TEXT"},
                              {"condition_summary", "TEXT"},
                              {"method_summary", "TEXT"},
                              {"conclusion", "TEXT"},
                              {"status", "TEXT"},
                              {"rating", "TEXT"},
                              {"tags", "TEXT NOT NULL DEFAULT '[]'"},
                              {"usable_for_paper", "INTEGER NOT NULL DEFAULT 0"},
                              {"usable_for_report", "INTEGER NOT NULL DEFAULT 0"},
                              {"usable_for_patent", "INTEGER NOT NULL DEFAULT 0"},
                              {"schema_version", "INTEGER NOT NULL DEFAULT 2"},
                              {"source", "TEXT NOT NULL DEFAULT 'user'"},
                              {"condition_items", "TEXT NOT NULL DEFAULT '[]'"},
                              {"method_steps", "TEXT NOT NULL DEFAULT '[]'"},
                              {"variables", "TEXT NOT NULL DEFAULT '[]'"},
                              {"materials", "TEXT NOT NULL DEFAULT '[]'"},
                              {"custom_fields", "TEXT NOT NULL DEFAULT '[]'"},
                              {"legacy", "TEXT"},
                              {"migrated_from_legacy", "INTEGER"}});
        !r)
      return r;
    // The run table comes first in the joined text because the remainder starts by indexing it,
    // and result_metrics refers to it. The ledger row for version 5 ends the same batch.
    return run_step_batch(conn, step,
                          experiment_runs_table("CREATE TABLE IF NOT EXISTS experiment_runs", "  project_id TEXT,\n") +
                              migration_5_rest());
  });
}

// This needs no unless_applied guard: each CREATE has IF NOT EXISTS and the ledger insert has OR
// IGNORE, so running it again changes nothing.
StepResult migration_7(Connection& conn) {
  return run_step_batch(conn, Step{"literature-schema", 7, "literatures"}, migration_7_sql);
}

// A run table built by experiment_runs_table already has both run columns, so the second call
// matters just for a table that migration 5 found in place and left as it was. summary_other on
// experiments is not in the list of migration 5 and arrives here.
StepResult migration_22(Connection& conn) {
  const Step step{"experiment-business-model", 22, "experiment_runs"};
  if (auto r = add_columns(conn, step, "experiments", {{"summary_other", "TEXT"}}); !r) return r;
  if (auto r = add_columns(conn, step, "experiment_runs",
                           {{"variable_parameter_summary", "TEXT"}, {"summary_other", "TEXT"}});
      !r)
    return r;
  return record(conn, step, 22, "experiment_run_business_model_and_structured_fields");
}

// Rebuilds both tables under working names, copies the rows, and swaps the names, because SQLite
// cannot add constraints such as NOT NULL on project_id to an existing column. The copy names each
// old column explicitly, so they must all exist beforehand, including summary_other from migration
// 22.
StepResult migration_23(Connection& conn) {
  const Step step{"experiment-created-local-time", 23, "experiments"};
  return unless_applied(conn, step, [&]() -> StepResult {
    std::string create =
        "CREATE TABLE experiments_created_local_time (\n" + std::string(experiment_columns_head_sql()) +
        std::string(experiments_23_outline) + experiment_columns_body_sql() + std::string(created_local_columns_sql()) +
        std::string(record_times_columns) + std::string(experiments_23_tail) +
        experiment_runs_table("CREATE TABLE experiment_runs_created_local_time", "  project_id TEXT NOT NULL,\n");
    // Experiments are copied before runs, so parent rows are there when the runs that refer to
    // them arrive.
    std::string copy = "INSERT INTO experiments_created_local_time (" + std::string(experiments_23_columns) +
                       ") SELECT " + std::string(experiments_23_columns) + " FROM experiments;\n" +
                       "INSERT INTO experiment_runs_created_local_time (" + std::string(runs_23_columns) + ") SELECT " +
                       std::string(runs_23_columns) + " FROM experiment_runs;";
    for (std::string_view sql : {std::string_view("DROP TABLE IF EXISTS experiment_representative_runs;"),
                                 std::string_view("PRAGMA defer_foreign_keys = ON;"),
                                 std::string_view("DROP TABLE IF EXISTS experiments_created_local_time;\n"
                                                  "DROP TABLE IF EXISTS experiment_runs_created_local_time;"),
                                 std::string_view(create), std::string_view(copy), migration_23_swap}) {
      // Returning on the first error means the swap, which drops the old tables, is not reached
      // unless the copy succeeded.
      if (auto r = run_step_batch(conn, step, sql); !r) return r;
    }
    return {};
  });
}

// The defaults fill the rows that already exist, so after this step 'experiment' and 'run' stand
// for rows without a name of their own. Migration 29 compares against these exact words, so the
// two places must agree.
StepResult migration_24(Connection& conn) {
  const Step step{"experiment-workspace-title-identity", 24, "experiments"};
  if (auto r = add_columns(conn, step, "experiments",
                           {{"workspace_title_identity", "TEXT NOT NULL DEFAULT 'experiment'"}});
      !r)
    return r;
  if (auto r = add_columns(conn, step, "experiment_runs", {{"workspace_title_identity", "TEXT NOT NULL DEFAULT 'run'"}});
      !r)
    return r;
  return record(conn, step, 24, "experiment_run_workspace_title_identity");
}

// The trigger keeps positions free of gaps. With positions 0, 1, 2 and 3, deleting 1 parks 2 and 3
// at 1000000002 and 1000000003, and subtracting 1000000001 leaves them at 1 and 2; position 0 is
// not touched. Real positions must stay below 1000000000, since the second pass picks its rows by
// that limit.
StepResult migration_27(Connection& conn) {
  return run_step_batch(conn, Step{"experiment-representative-run", 27, "experiment_representative_runs"},
                        migration_27_sql);
}

StepResult migration_28(Connection& conn) {
  const Step step{"experiment-file-body-single-source", 28, "experiments"};
  // Only experiments are cleaned, not runs. A second run finds no row with a matching entry and so
  // writes nothing.
  if (auto r = run_step_batch(conn, step, remove_custom_fields_sql("experiments", "'generalNotes'")); !r) return r;
  // The ledger row is a separate statement, reached only after the clean-up has succeeded.
  auto r = conn.execute("INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (?1, 'experiment_file_body_single_source')",
                        {std::int64_t{28}});
  if (!r) return std::unexpected(migration_failed(step, r.error()));
  return {};
}

// Counts the named rows of both tables first, then either refuses or hands over to the clean-up
// batch.
StepResult migration_29(Connection& conn) {
  const Step step{"experiment-workspace-identity-enforcement", 29, "experiments"};
  // The clean-up deletes every experiment and run; it is only for records that never received a
  // workspace identity of their own, so any other identity refuses the step.
  auto named = in_step(step, conn.query_int("SELECT (SELECT COUNT(*) FROM experiments WHERE workspace_title_identity "
                                            "IS NOT 'experiment') + (SELECT COUNT(*) FROM experiment_runs WHERE "
                                            "workspace_title_identity IS NOT 'run')"));
  // A failed count must end the step as well, because without a result nothing shows that the rows
  // may be deleted.
  if (!named) return std::unexpected(named.error());
  // Two named experiments and no named run give 2 and stop the step with all rows kept. Empty
  // tables give 0 and go on, so a new database still receives the stricter columns.
  if (*named > 0)
    return std::unexpected(migration_failed(
        step, "experiments or runs with their own workspace title identity exist; their data is not cleared"));
  return run_step_batch(conn, step, migration_29_cleanup);
}

// Changes no table or row and just writes the ledger entry, so that version 39 counts as done.
StepResult migration_39(Connection& conn) {
  const Step step{"experiment-title-purpose-sentinel-cleanup", 39, "experiments"};
  return record(conn, step, 39, "experiment_generated_field_reconciliation");
}

}  // namespace db::schema
