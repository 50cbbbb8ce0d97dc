// The initial batch: the ledger, the planning tables and the first forms of experiments and outputs.
#include "db/schema/migrations.h"
#include "db/schema/output_tables.h"
#include "db/schema/steps.h"
#include "db/schema/table_def.h"

namespace db::schema {
namespace {

// The integer primary key allows one ledger row per version, and applied_at fills itself from the
// default, so an insert needs to give only version and name.
const TableDef schema_migrations = {
    "schema_migrations",
    {{"version", "INTEGER PRIMARY KEY"},
     {"name", "TEXT NOT NULL"},
     {"applied_at", "TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
    {},
    {},
};

// The CHECK on progress takes 0 and 100 and refuses -1 or 101. The dates are required, but no
// format is enforced on them here, unlike created_local_date in experiments.
const TableDef milestones = {
    "milestones",
    {{"id", "TEXT PRIMARY KEY"},
     {"project_id", "TEXT NOT NULL"},
     {"title", "TEXT NOT NULL"},
     {"description", "TEXT NOT NULL"},
     {"time_scale", "TEXT NOT NULL"},
     {"start_date", "TEXT NOT NULL"},
     {"end_date", "TEXT NOT NULL"},
     {"expected_output", "TEXT NOT NULL"},
     {"status", "TEXT NOT NULL"},
     {"progress", "INTEGER NOT NULL DEFAULT 0 CHECK (progress >= 0 AND progress <= 100)"},
     {"created_at", "TEXT NOT NULL"},
     {"updated_at", "TEXT NOT NULL"},
     {"deleted_at", "TEXT"}},
    {},
    {{"idx_milestones_project_id", "project_id"}, {"idx_milestones_deleted_at", "deleted_at"}},
};

// A null milestone_id passes the foreign key, so a task can stand without a milestone. The key has
// no ON DELETE clause, so with foreign keys enforced a milestone that tasks still refer to cannot
// be deleted.
const TableDef tasks = {
    "tasks",
    {{"id", "TEXT PRIMARY KEY"},
     {"project_id", "TEXT NOT NULL"},
     {"milestone_id", "TEXT"},
     {"title", "TEXT NOT NULL"},
     {"description", "TEXT NOT NULL"},
     {"task_type", "TEXT NOT NULL"},
     {"priority", "TEXT NOT NULL"},
     {"status", "TEXT NOT NULL"},
     {"start_date", "TEXT"},
     {"due_date", "TEXT"},
     {"estimated_hours", "REAL"},
     {"actual_hours", "REAL"},
     {"acceptance_criteria", "TEXT NOT NULL"},
     {"blocker", "TEXT"},
     {"review", "TEXT"},
     {"created_at", "TEXT NOT NULL"},
     {"updated_at", "TEXT NOT NULL"},
     {"deleted_at", "TEXT"}},
    {"FOREIGN KEY (milestone_id) REFERENCES milestones(id)"},
    {{"idx_tasks_project_id", "project_id"},
     {"idx_tasks_milestone_id", "milestone_id"},
     {"idx_tasks_deleted_at", "deleted_at"}},
};

// The first form of experiments; later steps add to it and rebuild it.
const TableDef experiments_first_form = {
    "experiments",
    {{"id", "TEXT PRIMARY KEY"},
     {"project_id", "TEXT NOT NULL"},
     {"task_id", "TEXT"},
     {"experiment_name", "TEXT NOT NULL"},
     {"machine_object", "TEXT NOT NULL"},
     {"fault_type", "TEXT NOT NULL"},
     {"speed", "REAL"},
     {"load", "REAL"},
     {"sensor_config", "TEXT NOT NULL"},
     {"data_path", "TEXT NOT NULL"},
     {"sampling_rate", "REAL"},
     {"duration", "REAL"},
     {"result_summary", "TEXT NOT NULL"},
     {"summary_other", "TEXT"},
     {"problem_notes", "TEXT"},
     {"next_action", "TEXT"},
     {"created_local_date",
      "TEXT NOT NULL CHECK (length(created_local_date) = 10 AND created_local_date GLOB "
      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND date(created_local_date) = created_local_date)"},
     {"created_local_time",
      "TEXT NOT NULL CHECK (length(created_local_time) = 4 AND created_local_time GLOB '[0-9][0-9][0-9][0-9]' AND "
      "CAST(substr(created_local_time, 1, 2) AS INTEGER) BETWEEN 0 AND 23 AND "
      "CAST(substr(created_local_time, 3, 2) AS INTEGER) BETWEEN 0 AND 59)"},
     {"created_at", "TEXT NOT NULL"},
     {"updated_at", "TEXT NOT NULL"},
     {"deleted_at", "TEXT"}},
    {"FOREIGN KEY (task_id) REFERENCES tasks(id)"},
    {{"idx_experiments_project_id", "project_id"},
     {"idx_experiments_task_id", "task_id"},
     {"idx_experiments_deleted_at", "deleted_at"}},
};

// Returns a pointer into the table's own index list, valid as long as the table is, or null when
// no name matches exactly. migration_1 dereferences the result directly, so each name it lists
// must exist in the table paired with it.
const IndexDef* find_index(const TableDef& table, std::string_view name) {
  for (const auto& index : table.indexes) {
    if (index.name == name) return &index;
  }
  return nullptr;
}

}  // namespace

// Gathers all the SQL into one string and runs it as a single batch: five tables, then twelve
// indexes, then the ledger row.
StepResult migration_1(Connection& conn) {
  const Step step{"initial-schema", 1, std::nullopt};
  // This is the same definition the later output steps use, so a new database already has
  // provenance, status and structured_summary, which migrations 8 and 11 add to older ones.
  const TableDef& outputs = outputs_table();
  std::string sql;
  // Tables come before the indexes that name them. IF NOT EXISTS keeps a table that is already
  // there as it stands, whatever its columns.
  for (const TableDef* table : {&schema_migrations, &milestones, &tasks, &experiments_first_form, &outputs}) {
    sql += create_table_sql(*table, IfNotExists::yes);
  }
  // Project and reference indexes of the four data tables first, then their deleted_at indexes.
  const std::pair<const TableDef*, std::string_view> order[] = {
      {&milestones, "idx_milestones_project_id"},
      {&tasks, "idx_tasks_project_id"},
      {&tasks, "idx_tasks_milestone_id"},
      {&experiments_first_form, "idx_experiments_project_id"},
      {&experiments_first_form, "idx_experiments_task_id"},
      {&outputs, "idx_outputs_project_id"},
      {&outputs, "idx_outputs_task_id"},
      {&outputs, "idx_outputs_experiment_id"},
      {&milestones, "idx_milestones_deleted_at"},
      {&tasks, "idx_tasks_deleted_at"},
      {&experiments_first_form, "idx_experiments_deleted_at"},
      {&outputs, "idx_outputs_deleted_at"},
  };
  // The lookup by name lets the order above differ from the order in the definitions.
  // idx_outputs_status is not in the list: an older outputs table may have no status column yet,
  // and migration 11 creates that index after adding it.
  for (const auto& [table, name] : order) sql += create_index_sql(table->name, *find_index(*table, name), IfNotExists::yes);
  // The ledger row is the last statement, after the tables and indexes it vouches for.
  sql += ledger_insert_sql(1, "initial_vorlix_schema");
  return run_step_batch(conn, step, sql);
}

}  // namespace db::schema
