// Migration 52: experiments move from the legacy outline columns to the six-field outline, and
// the check that the finished schema keeps that form.
#include "db/schema/experiment_six_field.h"

#include <span>
#include <string>
#include <vector>

#include "db/rows.h"
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/schema_sql_text.h"
#include "db/schema/shared_columns.h"
#include "db/schema/steps.h"

namespace db::schema {
namespace {

// The experiment columns every form since migration 23 shares, before and after the outline
// fields.
constexpr std::string_view columns_head_sql = R"sql(  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  route_id TEXT,
  task_id TEXT,
  title TEXT,
)sql";
constexpr std::string_view columns_body_head_sql = R"sql(  status TEXT,
  rating TEXT,
  tags TEXT NOT NULL DEFAULT '[]',
  usable_for_paper INTEGER NOT NULL DEFAULT 0,
  usable_for_report INTEGER NOT NULL DEFAULT 0,
  usable_for_patent INTEGER NOT NULL DEFAULT 0,
)sql";
constexpr std::string_view columns_body_tail_sql = R"sql(  migrated_from_legacy INTEGER,
  experiment_name TEXT NOT NULL,
  machine_object TEXT NOT NULL,
  fault_type TEXT NOT NULL,
  speed REAL,
  load REAL,
  sensor_config TEXT NOT NULL,
  data_path TEXT NOT NULL,
  sampling_rate REAL,
  duration REAL,
  result_summary TEXT NOT NULL,
  problem_notes TEXT,
  next_action TEXT,
)sql";
// Holds five of the six outline fields. The sixth, result_summary, stays in the shared body, so
// the copy takes it over by name unchanged.
constexpr std::string_view six_field_outline_sql = R"sql(  purpose_and_question TEXT,
  condition_summary TEXT,
  method_summary TEXT,
  conclusion_and_next_steps TEXT,
  other TEXT,
)sql";

// GLOB fixes the digit layout, and date() catches days past the month's end: 2024-02-30 comes back
// as 2024-03-01 and fails the comparison. The time has no colon, so 2359 passes while 2400 fails
// on the hour and 1260 on the minute.
constexpr std::string_view created_local_sql = R"sql(  created_local_date TEXT NOT NULL CHECK (
    length(created_local_date) = 10
    AND created_local_date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'
    AND date(created_local_date) = created_local_date
  ),
  created_local_time TEXT NOT NULL CHECK (
    length(created_local_time) = 4
    AND created_local_time GLOB '[0-9][0-9][0-9][0-9]'
    AND CAST(substr(created_local_time, 1, 2) AS INTEGER) BETWEEN 0 AND 23
    AND CAST(substr(created_local_time, 3, 2) AS INTEGER) BETWEEN 0 AND 59
  ),
)sql";

// A title identity of spaces alone trims to length 0 and is refused. The foreign key stands last
// because table constraints must follow the columns.
constexpr std::string_view six_field_tail_sql = R"sql(  workspace_title_identity TEXT NOT NULL CHECK (length(trim(workspace_title_identity)) > 0),
  FOREIGN KEY (task_id) REFERENCES tasks(id)
);
)sql";

// The planning relation compares stored statements with this text after normalisation, so every
// token and literal here is part of the stored format.
const std::string& six_field_sql() {
  // Built once on first use and kept until the program ends, so the view that
  // six_field_experiments_table_sql returns stays valid. The order of the pieces sets the column
  // order of the table, and migration 59 later copies by position.
  static const std::string sql = "\nCREATE TABLE " + std::string(six_field_work_table) + " (\n" +
                                 std::string(columns_head_sql) + std::string(six_field_outline_sql) +
                                 experiment_columns_body_sql() + std::string(created_local_sql) +
                                 std::string(record_times_columns) + std::string(six_field_tail_sql);
  return sql;
}

// copy_statement takes both its lists from here. A table column left out would get its default or,
// if NOT NULL without one, make the insert of any row fail.
constexpr std::string_view six_field_columns[] = {
    "id", "project_id", "route_id", "task_id", "title", "purpose_and_question", "condition_summary",
    "method_summary", "conclusion_and_next_steps", "other", "status", "rating", "tags", "usable_for_paper",
    "usable_for_report", "usable_for_patent", "schema_version", "source", "condition_items", "method_steps",
    "variables", "materials", "custom_fields", "legacy", "migrated_from_legacy", "experiment_name",
    "machine_object", "fault_type", "speed", "load", "sensor_config", "data_path", "sampling_rate", "duration",
    "result_summary", "problem_notes", "next_action", "created_local_date", "created_local_time", "created_at",
    "updated_at", "deleted_at", "workspace_title_identity"};

// A legacy value is blank when NULL or made only of tab, line feed, carriage return and space.
// The non-blank values are joined, untrimmed, under their labels with blank lines between them.
constexpr std::string_view purpose_and_question_sql = R"sql(CASE
  WHEN length(trim(COALESCE(purpose,''), char(9)||char(10)||char(13)||' ')) = 0
    AND length(trim(COALESCE(research_question,''), char(9)||char(10)||char(13)||' ')) = 0
    AND length(trim(COALESCE(hypothesis,''), char(9)||char(10)||char(13)||' ')) = 0
  THEN NULL
  ELSE
    CASE WHEN length(trim(COALESCE(purpose,''), char(9)||char(10)||char(13)||' ')) = 0 THEN ''
      ELSE '实验目的：' || char(10) || purpose END
    || CASE WHEN length(trim(COALESCE(research_question,''), char(9)||char(10)||char(13)||' ')) = 0 THEN ''
      ELSE CASE WHEN length(trim(COALESCE(purpose,''), char(9)||char(10)||char(13)||' ')) = 0 THEN ''
        ELSE char(10) || char(10) END || '研究问题：' || char(10) || research_question END
    || CASE WHEN length(trim(COALESCE(hypothesis,''), char(9)||char(10)||char(13)||' ')) = 0 THEN ''
      ELSE CASE WHEN length(trim(COALESCE(purpose,''), char(9)||char(10)||char(13)||' ')) = 0
          AND length(trim(COALESCE(research_question,''), char(9)||char(10)||char(13)||' ')) = 0 THEN ''
        ELSE char(10) || char(10) END || '研究假设：' || char(10) || hypothesis END
END)sql";

// Six objects, key before action, without white space.
constexpr std::string_view all_clear_replacements =
    R"([{"key":"purposeAndQuestion","action":"clear"},{"key":"conditionSummary","action":"clear"},)"
    R"({"key":"methodSummary","action":"clear"},{"key":"resultSummary","action":"clear"},)"
    R"({"key":"conclusionAndNextSteps","action":"clear"},{"key":"other","action":"clear"}])";

constexpr Step step52{"experiment-six-field-schema-foundation", 52, "experiments"};

// Continues after the inserted text, since the replacement may contain the search word: purpose
// becomes before_purpose, and searching from the same place would find purpose again without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Builds the INSERT and SELECT lists in one pass so that each value stands at the position of its
// column, whatever the column order of the legacy table. Except for the three outline columns
// below, a value is read from the column of the same name.
std::string copy_statement() {
  std::string columns;
  std::string values;
  for (std::string_view column : six_field_columns) {
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += column;
    if (column == "purpose_and_question") {
      // With purpose P, a blank research_question and hypothesis H, the result is 实验目的：, P, an
      // empty line, 研究假设： and H, each on its own line. When all three are blank it is NULL, not an
      // empty string.
      values += purpose_and_question_sql;
    } else if (column == "conclusion_and_next_steps") {
      values += "conclusion";
    } else if (column == "other") {
      values += "summary_other";
    } else {
      values += column;
    }
  }
  return "INSERT INTO " + std::string(six_field_work_table) + " (" + columns + ")\nSELECT " + values +
         "\nFROM experiments;\nDROP TABLE experiments;\nALTER TABLE " + std::string(six_field_work_table) +
         " RENAME TO experiments;";
}

std::string recovery_conversion_statement() {
  // The same expression serves the recovery table once its column names carry the before_ prefix:
  // COALESCE(purpose,'') becomes COALESCE(before_purpose,''). The three passes do not disturb each
  // other, as no search word occurs in another's replacement.
  std::string before_expression = replace_all(std::string(purpose_and_question_sql), "purpose", "before_purpose");
  before_expression = replace_all(std::move(before_expression), "research_question", "before_research_question");
  before_expression = replace_all(std::move(before_expression), "hypothesis", "before_hypothesis");
  // The new column is filled before the three it is built from are dropped. In the last UPDATE
  // each CASE sees the phase the row had before the statement, so a row being set to 'blocked'
  // still gets its error code and summary, while a 'resolved' or 'cancelled_safe' row keeps all
  // three values. outline_replacements_json is overwritten either way; its JSON has no single
  // quote, so it can stand inside an SQL literal.
  return "ALTER TABLE experiment_manuscript_switch_recoveries ADD COLUMN before_purpose_and_question TEXT;\n"
         "UPDATE experiment_manuscript_switch_recoveries SET before_purpose_and_question = " +
         before_expression +
         ";\n"
         "ALTER TABLE experiment_manuscript_switch_recoveries DROP COLUMN before_purpose;\n"
         "ALTER TABLE experiment_manuscript_switch_recoveries DROP COLUMN before_research_question;\n"
         "ALTER TABLE experiment_manuscript_switch_recoveries DROP COLUMN before_hypothesis;\n"
         "ALTER TABLE experiment_manuscript_switch_recoveries RENAME COLUMN before_conclusion TO "
         "before_conclusion_and_next_steps;\n"
         "ALTER TABLE experiment_manuscript_switch_recoveries RENAME COLUMN before_summary_other TO before_other;\n"
         "UPDATE experiment_manuscript_switch_recoveries SET outline_replacements_json = '" +
         std::string(all_clear_replacements) +
         "',\n"
         "  phase = CASE WHEN phase IN ('resolved','cancelled_safe') THEN phase ELSE 'blocked' END,\n"
         "  last_error_code = CASE WHEN phase IN ('resolved','cancelled_safe') THEN last_error_code\n"
         "    ELSE 'EXPERIMENT_SIX_FIELD_RECOVERY_REVIEW_REQUIRED' END,\n"
         "  last_diagnostic_summary = CASE WHEN phase IN ('resolved','cancelled_safe') THEN last_diagnostic_summary\n"
         "    ELSE 'Blocked during v52 six-field schema migration; no physical manuscript was read or rewritten.' "
         "END;";
}

// Only a table still in the legacy outline form is rebuilt.
std::expected<void, DbError> require_legacy_outline(Connection& conn) {
  // The caller has already found no purpose_and_question, so a table that lacks purpose as well is
  // in neither known form and is refused before any table is changed.
  auto has_purpose = column_exists(conn, "experiments", "purpose");
  if (!has_purpose) return std::unexpected(has_purpose.error());
  if (!*has_purpose) return std::unexpected(invalid_query_error());
  return {};
}

// Copies every row into the six-field work table, swaps it in for experiments and runs the saved
// index and trigger statements again on it.
std::expected<void, DbError> copy_into_six_field_table(Connection& conn) {
  auto saved = read_experiments_dependent_sql(conn);
  if (!saved) return std::unexpected(saved.error());
  // Deferring lets experiments be dropped while other rows refer to it; the references are checked
  // at commit, when the renamed table is in place. With legacy_alter_table on, RENAME does not
  // rewrite or check triggers and views elsewhere that name experiments, which at that moment does
  // not exist.
  if (auto r = conn.execute_batch("PRAGMA defer_foreign_keys=ON; PRAGMA legacy_alter_table=ON;"); !r) return r;
  std::string create = "DROP TABLE IF EXISTS " + std::string(six_field_work_table) + ";" + six_field_sql();
  if (auto r = conn.execute_batch(create); !r) return r;
  if (auto r = conn.execute_batch(copy_statement()); !r) return r;
  // These statements name experiments, so they can run only after the rename.
  for (const std::string& sql : *saved) {
    if (auto r = conn.execute_batch(sql); !r) return r;
  }
  return {};
}

// Switch recoveries written before the six fields keep their before-values in the new form and
// are held for review unless already settled.
std::expected<void, DbError> convert_legacy_switch_recoveries(Connection& conn) {
  // before_purpose marks the legacy form. Without it the conversion is skipped, as its expression
  // reads that column.
  auto legacy_recoveries = column_exists(conn, "experiment_manuscript_switch_recoveries", "before_purpose");
  if (!legacy_recoveries) return std::unexpected(legacy_recoveries.error());
  if (!*legacy_recoveries) return {};
  return conn.execute_batch(recovery_conversion_statement());
}

// The rebuild in its order; the caller rolls back to the savepoint on any error.
std::expected<void, DbError> rebuild_into_six_fields(Connection& conn) {
  if (auto r = require_legacy_outline(conn); !r) return r;
  if (auto r = copy_into_six_field_table(conn); !r) return r;
  if (auto r = convert_legacy_switch_recoveries(conn); !r) return r;
  if (auto r = conn.execute_batch(
          "INSERT OR IGNORE INTO schema_migrations(version,name) VALUES (52,'experiment_six_field_schema_foundation')");
      !r)
    return r;
  // This setting belongs to the connection and is not undone by a rollback, so it is switched off
  // here on success and in migration_52 on failure.
  return conn.execute_batch("PRAGMA legacy_alter_table=OFF;");
}

}  // namespace

std::string_view six_field_experiments_table_sql() { return six_field_sql(); }
std::string_view experiment_columns_head_sql() { return columns_head_sql; }
std::string experiment_columns_body_sql() {
  return joined_sql({columns_body_head_sql, structured_record_columns, columns_body_tail_sql});
}

// Ordering by type replays indexes before triggers. Automatic indexes have NULL sql and are left
// out, as CREATE TABLE makes them itself. Triggers on other tables that mention experiments are
// not listed, since dropping experiments does not remove them.
std::expected<std::vector<std::string>, DbError> read_experiments_dependent_sql(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT sql FROM sqlite_master WHERE tbl_name='experiments' AND type IN ('index','trigger') AND sql IS NOT "
      "NULL ORDER BY type,name");
  if (!stmt) return std::unexpected(stmt.error());
  return column_texts(*stmt, 0);
}
std::string_view created_local_columns_sql() { return created_local_sql; }

// Probe, rebuild and ledger row share one savepoint, so a failed rebuild is undone as a whole, and
// the step can also run inside a caller's transaction.
StepResult migration_52(Connection& conn) {
  if (auto r = conn.execute_batch("SAVEPOINT vx12_4_a1_experiment_six_field;"); !r)
    return std::unexpected(migration_failed(step52, r.error()));
  auto done = column_exists(conn, "experiments", "purpose_and_question");
  if (done && *done) {
    // Already six-field: nothing changes and no ledger row is written.
    if (auto r = conn.execute_batch("RELEASE vx12_4_a1_experiment_six_field;"); !r)
      return std::unexpected(migration_failed(step52, r.error()));
    return {};
  }
  // A failed probe is turned into a failed rebuild so that both take the same rollback path.
  std::expected<void, DbError> rebuilt =
      done ? rebuild_into_six_fields(conn) : std::expected<void, DbError>(std::unexpected(done.error()));
  // ROLLBACK TO undoes the changes but keeps the savepoint open, so a RELEASE must follow to close
  // it.
  if (!rebuilt) {
    // Rollback errors are dropped: the first failure is the one reported.
    (void)conn.execute_batch(
        "ROLLBACK TO vx12_4_a1_experiment_six_field; RELEASE vx12_4_a1_experiment_six_field;");
    (void)conn.execute_batch("PRAGMA legacy_alter_table=OFF;");
    return std::unexpected(migration_failed(step52, rebuilt.error()));
  }
  // If no outer transaction is open, this RELEASE commits, and foreign key references still broken
  // after the deferral make it fail here.
  if (auto r = conn.execute_batch("RELEASE vx12_4_a1_experiment_six_field;"); !r)
    return std::unexpected(migration_failed(step52, r.error()));
  return {};
}

// Looks for legacy columns as well as new ones, so a half-converted table is refused. A missing or
// unwanted column gives the invalid-query error; a failed read keeps its own error.
std::expected<void, DbError> experiments_table_has_six_fields(Connection& conn) {
  struct Condition {
    std::string_view table;
    std::string_view column;
    bool present;
  };
  auto all_hold = [&conn](std::span<const Condition> conditions) -> std::expected<void, DbError> {
    for (const Condition& c : conditions) {
      auto has = column_exists(conn, c.table, c.column);
      if (!has) return std::unexpected(has.error());
      if (*has != c.present) return std::unexpected(invalid_query_error());
    }
    return {};
  };
  static constexpr Condition columns[] = {
      {"experiments", "purpose_and_question", true},
      {"experiments", "condition_summary", true},
      {"experiments", "method_summary", true},
      {"experiments", "result_summary", true},
      {"experiments", "conclusion_and_next_steps", true},
      {"experiments", "other", true},
      {"experiments", "purpose", false},
      {"experiments", "research_question", false},
      {"experiments", "hypothesis", false},
      {"experiments", "conclusion", false},
      {"experiments", "summary_other", false},
  };
  if (auto r = all_hold(columns); !r) return r;
  // There is no type filter: an object of any type under the work-table name counts as an
  // unfinished swap.
  auto leftover = conn.query_value("SELECT name FROM sqlite_master WHERE name=?1", {std::string(six_field_work_table)});
  if (!leftover) return std::unexpected(leftover.error());
  if (*leftover) return std::unexpected(invalid_query_error());
  static constexpr Condition recovery_columns[] = {
      {"experiment_manuscript_switch_recoveries", "before_purpose", false},
      {"experiment_manuscript_switch_recoveries", "before_purpose_and_question", true},
  };
  return all_hold(recovery_columns);
}

}  // namespace db::schema
