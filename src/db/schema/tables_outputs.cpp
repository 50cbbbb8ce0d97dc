// The output-layer tables: the two legacy repairs of the creation run and migrations 6 to 16
// apart from 7 and 10.
#include <array>
#include <vector>

#include "db/schema/migrations.h"
#include "db/schema/output_tables.h"
#include "db/schema/probes.h"
#include "db/schema/rebuild.h"
#include "db/schema/steps.h"

namespace db::schema {
namespace {

// The columns the output-layer tables end with: the record times, after the schema version, and
// after the custom fields of the structured records.
const std::vector<ColumnDef> times_tail = {
    {"created_at", "TEXT NOT NULL"}, {"updated_at", "TEXT NOT NULL"}, {"deleted_at", "TEXT"}};

// Takes head by value, so the caller's list stays unchanged while the tail is appended to the
// copy. Order is kept: one head column plus times_tail gives four columns, with deleted_at last.
std::vector<ColumnDef> columns(std::vector<ColumnDef> head, const std::vector<ColumnDef>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Must stay below times_tail. Objects at namespace scope in one source file are initialised from
// top to bottom, so an earlier place would read an empty or unbuilt vector.
const std::vector<ColumnDef> versioned_tail = columns({{"schema_version", "INTEGER NOT NULL DEFAULT 1"}}, times_tail);
// Adds custom_fields between the version and the times. Its default of an empty JSON array lets an
// insert leave the column out in spite of NOT NULL.
const std::vector<ColumnDef> structured_tail =
    columns({{"schema_version", "INTEGER NOT NULL DEFAULT 1"}, {"custom_fields", "TEXT NOT NULL DEFAULT '[]'"}},
            times_tail);

// The 22 columns here and the five of structured_tail make 27. source_type and source_id are
// required but have no foreign key, as a key can name only one parent table. SQLite looks up the
// parents of the three declared keys when rows change, not when the table is created, so those
// tables may come later.
const TableDef result_items = {
    "result_items",
    columns({{"id", "TEXT PRIMARY KEY"},
             {"project_id", "TEXT NOT NULL"},
             {"route_id", "TEXT"},
             {"task_id", "TEXT"},
             {"experiment_id", "TEXT"},
             {"experiment_run_id", "TEXT"},
             {"source_type", "TEXT NOT NULL"},
             {"source_id", "TEXT NOT NULL"},
             {"title", "TEXT NOT NULL"},
             {"result_type", "TEXT NOT NULL"},
             {"status", "TEXT NOT NULL DEFAULT 'pending_review'"},
             {"structured_summary", "TEXT NOT NULL DEFAULT '[]'"},
             {"summary", "TEXT"},
             {"value_json", "TEXT"},
             {"unit", "TEXT"},
             {"file_ref_id", "TEXT"},
             {"tags", "TEXT NOT NULL DEFAULT '[]'"},
             {"is_asset", "INTEGER NOT NULL DEFAULT 0"},
             {"asset_marked_at", "TEXT"},
             {"asset_reason", "TEXT"},
             {"asset_quality", "TEXT"},
             {"usable_for", "TEXT"}}, structured_tail),
    {"FOREIGN KEY (experiment_id) REFERENCES experiments(id)",
     "FOREIGN KEY (experiment_run_id) REFERENCES experiment_runs(id)",
     "FOREIGN KEY (file_ref_id) REFERENCES file_refs(id)"},
    {{"idx_result_items_project_id", "project_id"},
     {"idx_result_items_experiment_id", "experiment_id"},
     {"idx_result_items_experiment_run_id", "experiment_run_id"},
     {"idx_result_items_source", "source_type, source_id"},
     {"idx_result_items_is_asset", "is_asset"},
     {"idx_result_items_status", "status"},
     {"idx_result_items_deleted_at", "deleted_at"}},
};

// status and structured_summary carry non-null defaults, which migration 11 relies on: SQLite
// cannot add a NOT NULL column to a table with rows unless it has one.
const TableDef findings = {
    "findings",
    columns({{"id", "TEXT PRIMARY KEY"},
             {"project_id", "TEXT NOT NULL"},
             {"route_id", "TEXT"},
             {"task_id", "TEXT"},
             {"experiment_id", "TEXT"},
             {"title", "TEXT NOT NULL"},
             {"summary", "TEXT NOT NULL"},
             {"status", "TEXT NOT NULL DEFAULT 'pending_confirmation'"},
             {"structured_summary", "TEXT NOT NULL DEFAULT '[]'"},
             {"finding_type", "TEXT"},
             {"confidence", "TEXT"},
             {"maturity", "TEXT"},
             {"tags", "TEXT NOT NULL DEFAULT '[]'"}}, structured_tail),
    {"FOREIGN KEY (experiment_id) REFERENCES experiments(id)"},
    {{"idx_findings_project_id", "project_id"},
     {"idx_findings_experiment_id", "experiment_id"},
     {"idx_findings_status", "status"},
     {"idx_findings_deleted_at", "deleted_at"}},
};

// status has no default, unlike in findings and result_items, so each insert must give it.
// route_id and task_id are plain text with no foreign key behind them.
const TableDef output_candidates = {
    "output_candidates",
    columns({{"id", "TEXT PRIMARY KEY"},
             {"project_id", "TEXT NOT NULL"},
             {"route_id", "TEXT"},
             {"task_id", "TEXT"},
             {"title", "TEXT NOT NULL"},
             {"description", "TEXT"},
             {"candidate_type", "TEXT NOT NULL"},
             {"status", "TEXT NOT NULL"},
             {"structured_summary", "TEXT NOT NULL DEFAULT '[]'"},
             {"maturity", "TEXT"},
             {"priority", "TEXT"},
             {"tags", "TEXT NOT NULL DEFAULT '[]'"}}, structured_tail),
    {},
    {{"idx_output_candidates_project_id", "project_id"},
     {"idx_output_candidates_status", "status"},
     {"idx_output_candidates_candidate_type", "candidate_type"},
     {"idx_output_candidates_deleted_at", "deleted_at"}},
};

// related_task_id is held to tasks by a foreign key, while related_route_node_id is only indexed.
// Migration 9 adds that last column and its index to tables that lack them.
const TableDef output_gaps = {
    "output_gaps",
    columns({{"id", "TEXT PRIMARY KEY"},
             {"project_id", "TEXT NOT NULL"},
             {"title", "TEXT NOT NULL"},
             {"description", "TEXT"},
             {"gap_type", "TEXT NOT NULL"},
             {"status", "TEXT NOT NULL"},
             {"structured_summary", "TEXT NOT NULL DEFAULT '[]'"},
             {"priority", "TEXT"},
             {"related_task_id", "TEXT"},
             {"related_route_node_id", "TEXT"},
             {"resolved_at", "TEXT"}}, structured_tail),
    {"FOREIGN KEY (related_task_id) REFERENCES tasks(id)"},
    {{"idx_output_gaps_project_id", "project_id"},
     {"idx_output_gaps_related_route_node_id", "related_route_node_id"},
     {"idx_output_gaps_status", "status"},
     {"idx_output_gaps_gap_type", "gap_type"},
     {"idx_output_gaps_deleted_at", "deleted_at"}},
};

// Shared with migration_1 through outputs_table, so a change here also changes what a new database
// starts with. The flag usable_for_paper takes only 0 or 1. There is no file_path column, and that
// is why the rebuild in migration 13 drops it.
const TableDef outputs = {
    "outputs",
    columns({{"id", "TEXT PRIMARY KEY"},
             {"project_id", "TEXT NOT NULL"},
             {"task_id", "TEXT"},
             {"experiment_id", "TEXT"},
             {"output_name", "TEXT NOT NULL"},
             {"output_type", "TEXT NOT NULL"},
             {"status", "TEXT NOT NULL DEFAULT 'draft'"},
             {"structured_summary", "TEXT NOT NULL DEFAULT '[]'"},
             {"usable_for_paper", "INTEGER NOT NULL DEFAULT 0 CHECK (usable_for_paper IN (0, 1))"},
             {"description", "TEXT NOT NULL"},
             {"provenance", "TEXT"}}, times_tail),
    {"FOREIGN KEY (task_id) REFERENCES tasks(id)", "FOREIGN KEY (experiment_id) REFERENCES experiments(id)"},
    {{"idx_outputs_project_id", "project_id"},
     {"idx_outputs_task_id", "task_id"},
     {"idx_outputs_experiment_id", "experiment_id"},
     {"idx_outputs_status", "status"},
     {"idx_outputs_deleted_at", "deleted_at"}},
};

// The unique index covers only rows whose deleted_at is null. A second live row with the same
// source, target and relation_type is refused, but once the first has deleted_at set, the same
// five values can be inserted again.
const TableDef output_conversion_relations = {
    "output_conversion_relations",
    columns({{"id", "TEXT PRIMARY KEY"},
             {"project_id", "TEXT"},
             {"source_type", "TEXT NOT NULL"},
             {"source_id", "TEXT NOT NULL"},
             {"target_type", "TEXT NOT NULL"},
             {"target_id", "TEXT NOT NULL"},
             {"relation_type", "TEXT NOT NULL"},
             {"note", "TEXT"}}, versioned_tail),
    {},
    {{"idx_output_conversion_relations_source", "source_type, source_id, relation_type, deleted_at"},
     {"idx_output_conversion_relations_target", "target_type, target_id, relation_type, deleted_at"},
     {"idx_output_conversion_relations_active_unique", "source_type, source_id, target_type, target_id, relation_type",
      true, "deleted_at IS NULL"}},
};

// source_id may be null while source_title_snapshot may not, so a link keeps a title even with no
// source row to point to. The owner index puts order_index right after the owner columns, so one
// owner's links can be read in order without a sort.
const TableDef output_source_links = {
    "output_source_links",
    columns({{"id", "TEXT PRIMARY KEY"},
             {"project_id", "TEXT NOT NULL"},
             {"owner_type", "TEXT NOT NULL"},
             {"owner_id", "TEXT NOT NULL"},
             {"source_type", "TEXT NOT NULL"},
             {"source_id", "TEXT"},
             {"source_title_snapshot", "TEXT NOT NULL"},
             {"source_summary_snapshot", "TEXT"},
             {"source_note", "TEXT"},
             {"relation_type", "TEXT NOT NULL"},
             {"order_index", "INTEGER NOT NULL DEFAULT 0"}}, versioned_tail),
    {},
    {{"idx_output_source_links_owner", "owner_type, owner_id, order_index, deleted_at"},
     {"idx_output_source_links_source", "source_type, source_id, deleted_at"},
     {"idx_output_source_links_project_id", "project_id"},
     {"idx_output_source_links_deleted_at", "deleted_at"}},
};

// Archiving and deletion are separate marks: archived_at is indexed here, and deleted_at comes
// from the shared tail without an index. A card must name an existing gap when foreign keys are
// enforced.
const TableDef output_gap_feedback_cards = {
    "output_gap_feedback_cards",
    columns({{"id", "TEXT PRIMARY KEY"},
             {"project_id", "TEXT NOT NULL"},
             {"output_gap_id", "TEXT NOT NULL"},
             {"card_type", "TEXT NOT NULL"},
             {"title", "TEXT NOT NULL"},
             {"description", "TEXT"},
             {"status", "TEXT NOT NULL"},
             {"priority", "TEXT NOT NULL"},
             {"archived_at", "TEXT"}}, times_tail),
    {"FOREIGN KEY (output_gap_id) REFERENCES output_gaps(id)"},
    {{"idx_output_gap_feedback_cards_gap", "output_gap_id"},
     {"idx_output_gap_feedback_cards_project", "project_id"},
     {"idx_output_gap_feedback_cards_type_status", "card_type, status"},
     {"idx_output_gap_feedback_cards_archived", "archived_at"}},
};

// The unique index on the target has no WHERE clause, unlike the one on
// output_conversion_relations. A row with deleted_at set still holds its project and target, so a
// new preference for that target has to reuse the row instead of inserting another.
const TableDef research_trace_event_preferences = {
    "research_trace_event_preferences",
    columns({{"id", "TEXT PRIMARY KEY"},
             {"project_id", "TEXT NOT NULL"},
             {"target_type", "TEXT NOT NULL"},
             {"target_id", "TEXT NOT NULL"},
             {"visibility", "TEXT NOT NULL CHECK (visibility IN ('auto', 'pinned', 'hidden'))"},
             {"note", "TEXT"}}, times_tail),
    {},
    {{"idx_research_trace_event_preferences_target", "project_id, target_type, target_id", true},
     {"idx_research_trace_event_preferences_project", "project_id"},
     {"idx_research_trace_event_preferences_deleted_at", "deleted_at"},
     {"idx_research_trace_event_preferences_visibility", "visibility"}},
};

// Every index of the table except those named.
std::string indexes_except(const TableDef& table, std::initializer_list<std::string_view> skip) {
  std::string sql;
  for (const auto& index : table.indexes) {
    // A skipped name that the table does not have is simply never met, so one skip list can serve
    // several tables.
    if (std::find(skip.begin(), skip.end(), index.name) != skip.end()) continue;
    sql += create_index_sql(table.name, index, IfNotExists::yes);
  }
  return sql;
}

// Brings an existing table of another column set to its definition. Its rows are carried over
// (columns the two share), where a drop-and-create would lose them.
StepResult repair_table(Connection& conn, const Step& step, const TableDef& table) {
  // Three outcomes follow from the two probes: an absent table is created, a table with the right
  // columns is left alone, and one with other columns is rebuilt with its rows.
  auto exists = in_step(step, table_exists(conn, table.name));
  // An empty expected means the probe itself failed, which is different from a successful answer
  // of false. The two must not be merged, or a read error would look like an absent table.
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    // Only column names are passed for comparison, so a table whose types, defaults or checks
    // differ under the same names is not rebuilt.
    auto exact = in_step(step, table_has_exact_columns(conn, table.name, table.column_names()));
    if (!exact) return std::unexpected(exact.error());
    // Returns before any index work, so an index lacking on a table with the right columns is not
    // added here.
    if (*exact) return {};
    // The index SQL goes along with the rebuild because SQLite drops a table's indexes together
    // with the table.
    return in_step(step, rebuild_keeping_rows(conn, table, create_indexes_sql(table, IfNotExists::yes)));
  }
  // The probe has just shown that the table is absent, so the create goes without IF NOT EXISTS
  // and a clash would surface as an error.
  return run_step_batch(conn, step,
                        create_table_sql(table, IfNotExists::no) + create_indexes_sql(table, IfNotExists::yes));
}

// A step that only creates one table with its indexes and records its ledger row.
StepResult create_table_step(Connection& conn, const Step& step, const TableDef& table, std::string_view ledger_name) {
  // The ledger version is taken from step.version, so the number in the step and the number
  // recorded cannot drift apart. A table that already exists is kept, and only lacking indexes and
  // the ledger row are added.
  return run_step_batch(conn, step,
                        create_table_sql(table, IfNotExists::yes) + create_indexes_sql(table, IfNotExists::yes) +
                            ledger_insert_sql(static_cast<int>(step.version), ledger_name));
}

}  // namespace

// Gives migration_1 access to the file-local definition. Call it only after program start-up:
// outputs is built at run time from columns(), and the order of such initialisation between source
// files is not fixed.
const TableDef& outputs_table() { return outputs; }

StepResult legacy_output_gap_repair(Connection& conn) {
  const Step step{"legacy-output-gap-repair", 11, "output_gaps"};
  auto exists = in_step(step, table_exists(conn, output_gaps.name));
  if (!exists) return std::unexpected(exists.error());
  // Absence counts as success here. Without this return, repair_table would go on to create
  // output_gaps, which is left to migration 6.
  if (!*exists) return {};
  return repair_table(conn, step, output_gaps);
}

StepResult legacy_output_conversion_repair(Connection& conn) {
  const Step step{"legacy-output-conversion-repair", 11, std::nullopt};
  // Unlike the gap repair, this one also creates whichever of the five tables is absent. It stops
  // at the first failure, so the tables after that one are not looked at.
  for (const TableDef* table : {&result_items, &findings, &output_candidates, &outputs, &output_conversion_relations}) {
    if (auto r = repair_table(conn, step, *table); !r) return r;
  }
  return {};
}

StepResult migration_6(Connection& conn) {
  const Step step{"output-conversion-schema", 6, std::nullopt};
  std::string sql;
  for (const TableDef* table : {&result_items, &findings, &output_candidates, &output_gaps}) {
    sql += create_table_sql(*table, IfNotExists::yes);
    // The two status indexes wait for migration 11. A result_items or findings table from before
    // may lack the status column, and CREATE INDEX on an unknown column would fail the batch. The
    // status indexes of output_candidates and output_gaps are still created here.
    sql += indexes_except(*table, {"idx_result_items_status", "idx_findings_status"});
  }
  sql += ledger_insert_sql(6, "output_conversion_data_schema");
  return run_step_batch(conn, step, sql);
}

StepResult migration_8(Connection& conn) {
  const Step step{"formal-output-schema", 8, "outputs"};
  return unless_applied(conn, step, [&]() -> StepResult {
    // The column is nullable with no default, so rows already in outputs read null for provenance.
    // Where migration_1 created the table the column is already present, and only the ledger row
    // is left to write.
    if (auto r = in_step(step, add_column_if_missing(conn, "outputs", "provenance", "TEXT")); !r) return r;
    return run_step_batch(conn, step, ledger_insert_sql(8, "formal_output_contract_provenance_schema"));
  });
}

StepResult migration_9(Connection& conn) {
  const Step step{"output-gap-closure-schema", 9, "output_gaps"};
  return unless_applied(conn, step, [&]() -> StepResult {
    // The column has to be in place before the batch below, which builds an index on it.
    if (auto r = in_step(step, add_column_if_missing(conn, "output_gaps", "related_route_node_id", "TEXT")); !r)
      return r;
    return run_step_batch(conn, step,
                          "CREATE INDEX IF NOT EXISTS idx_output_gaps_related_route_node_id\n"
                          "  ON output_gaps(related_route_node_id);\n" +
                              ledger_insert_sql(9, "output_gap_closure_schema"));
  });
}

StepResult migration_11(Connection& conn) {
  const Step step{"output-five-layer-schema", 11, std::nullopt};
  // Reads the declaration from the table definition instead of repeating it, so a column added to
  // an old table has the same type and default as in a new one.
  auto add = [&](const TableDef& table, std::string_view column) -> StepResult {
    for (const auto& c : table.columns) {
      if (c.name == column) return in_step(step, add_column_if_missing(conn, table.name, c.name, c.declaration));
    }
    // Reached only when a name passed to add is not in the definition. It fails the step, so a
    // misspelt column is not passed over in silence.
    return std::unexpected(migration_failed(step, "unknown column " + std::string(column)));
  };
  // Stands outside unless_applied, so it runs on every call of migration_11, whereas the seven
  // columns below are handled only when the guarded body runs.
  if (auto r = add(output_gaps, "structured_summary"); !r) return r;
  return unless_applied(conn, step, [&]() -> StepResult {
    // The status of output_candidates is not among these: it is declared NOT NULL without a
    // default, which SQLite would refuse to add to a table with rows.
    const std::array<std::pair<const TableDef*, std::string_view>, 7> columns = {{
        {&result_items, "status"},
        {&result_items, "structured_summary"},
        {&findings, "status"},
        {&findings, "structured_summary"},
        {&output_candidates, "structured_summary"},
        {&outputs, "status"},
        {&outputs, "structured_summary"},
    }};
    for (const auto& [table, column] : columns) {
      if (auto r = add(*table, column); !r) return r;
    }
    // Comes after the loop because all three indexes are on status columns that the loop may just
    // have added.
    return run_step_batch(conn, step,
                          "CREATE INDEX IF NOT EXISTS idx_result_items_status ON result_items(status);\n"
                          "CREATE INDEX IF NOT EXISTS idx_findings_status ON findings(status);\n"
                          "CREATE INDEX IF NOT EXISTS idx_outputs_status ON outputs(status);\n" +
                              ledger_insert_sql(11, "output_five_layer_contract_schema"));
  });
}

// Where legacy_output_conversion_repair has already created the table, the create does nothing and
// the ledger row is what remains to be added.
StepResult migration_12(Connection& conn) {
  return create_table_step(conn, {"output-relation-schema", 12, std::nullopt}, output_conversion_relations,
                           "output_conversion_relation_schema");
}

StepResult migration_13(Connection& conn) {
  const Step step{"output-file-ref-schema", 13, "file_refs"};
  return unless_applied(conn, step, [&]() -> StepResult {
    // The old column is the sign that a rebuild is due. A table without it, such as one made by
    // migration_1, skips the copying.
    auto has_file_path = in_step(step, column_exists(conn, "outputs", "file_path"));
    if (!has_file_path) return std::unexpected(has_file_path.error());
    if (*has_file_path) {
      // The old outputs kept a file path; the rebuilt table drops only that column.
      if (auto r = in_step(step, rebuild_keeping_rows(conn, outputs, "")); !r) return r;
    }
    // The rebuild was given no index SQL, so the indexes are created here for both paths. After a
    // rebuild this restores them, and otherwise it adds just those that are lacking.
    return run_step_batch(
        conn, step,
        create_indexes_sql(outputs, IfNotExists::yes) + ledger_insert_sql(13, "output_file_ref_contract_schema"));
  });
}

// The table has no unique index besides its primary key, so the database itself does not stop the
// same source from being linked twice to one owner.
StepResult migration_14(Connection& conn) {
  return create_table_step(conn, {"output-source-link-schema", 14, std::nullopt}, output_source_links,
                           "output_source_link_schema");
}

// The cards refer to output_gaps, which migration 6 creates, so rows can be added only once that
// table exists.
StepResult migration_15(Connection& conn) {
  return create_table_step(conn, {"output-gap-feedback-schema", 15, std::nullopt}, output_gap_feedback_cards,
                           "output_gap_feedback_card_schema");
}

// This table refers to no other by foreign key, so removing a target leaves its preference row in
// place.
StepResult migration_16(Connection& conn) {
  return create_table_step(conn, {"research-trace-schema", 16, std::nullopt}, research_trace_event_preferences,
                           "research_trace_event_preference_schema");
}

}  // namespace db::schema
