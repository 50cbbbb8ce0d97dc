// Migration 10: the operation log and the recycle entries in their first form.
#include "db/schema/migrations.h"
#include "db/schema/steps.h"
#include "db/schema/table_def.h"

namespace db::schema {
namespace {

// Describes two tables as TableDef values and turns both into SQL within a single migration.
// migration_10 uses each definition twice, once for the CREATE TABLE text and once for the
// indexes, so a renamed column must also be renamed in the index list beside it. The tables refer
// to each other through recycle_entry_id and operation_log_id, but these are plain nullable TEXT
// columns without a REFERENCES clause, so the two rows can be written in either order.
const TableDef operation_logs = {
    "operation_logs",
    {{"id", "TEXT PRIMARY KEY"},
     {"operation_type", "TEXT NOT NULL"},
     {"source", "TEXT NOT NULL"},
     {"module", "TEXT NOT NULL"},
     {"status", "TEXT NOT NULL"},
     {"risk_level", "TEXT NOT NULL"},
     {"target", "TEXT NOT NULL"},
     {"summary", "TEXT NOT NULL"},
     {"related_entities", "TEXT NOT NULL DEFAULT '[]'"},
     {"impact_summary", "TEXT"},
     {"confirmation", "TEXT"},
     {"feedback", "TEXT"},
     {"warnings", "TEXT NOT NULL DEFAULT '[]'"},
     {"errors", "TEXT NOT NULL DEFAULT '[]'"},
     {"skipped", "TEXT NOT NULL DEFAULT '[]'"},
     {"is_recoverable", "INTEGER NOT NULL DEFAULT 0 CHECK (is_recoverable IN (0, 1))"},
     {"recycle_entry_id", "TEXT"},
     {"actor_id", "TEXT NOT NULL"},
     {"actor_label", "TEXT NOT NULL"},
     {"refresh_keys", "TEXT NOT NULL DEFAULT '[]'"},
     {"schema_version", "INTEGER NOT NULL DEFAULT 1"},
     {"created_at", "TEXT NOT NULL"},
     {"updated_at", "TEXT NOT NULL"},
     {"deleted_at", "TEXT"}},
    {},
    {{"idx_operation_logs_created_at", "created_at"},
     {"idx_operation_logs_status", "status"},
     {"idx_operation_logs_module", "module"},
     {"idx_operation_logs_deleted_at", "deleted_at"}},
};

// entity_deleted_at must be given on insert while deleted_at may stay NULL, so the two are not
// interchangeable. can_restore accepts 0 or 1 and falls back to 0, so an insert that leaves it out
// marks the entry as not restorable.
const TableDef recycle_entries = {
    "recycle_entries",
    {{"id", "TEXT PRIMARY KEY"},
     {"entity_type", "TEXT NOT NULL"},
     {"entity_id", "TEXT NOT NULL"},
     {"title", "TEXT NOT NULL"},
     {"summary", "TEXT"},
     {"module", "TEXT NOT NULL"},
     {"entity_deleted_at", "TEXT NOT NULL"},
     {"deleted_by", "TEXT NOT NULL"},
     {"operation_log_id", "TEXT"},
     {"can_restore", "INTEGER NOT NULL DEFAULT 0 CHECK (can_restore IN (0, 1))"},
     {"cannot_restore_reason", "TEXT"},
     {"known_impact_summary", "TEXT"},
     {"restore_status", "TEXT NOT NULL"},
     {"refresh_keys", "TEXT NOT NULL DEFAULT '[]'"},
     {"schema_version", "INTEGER NOT NULL DEFAULT 1"},
     {"created_at", "TEXT NOT NULL"},
     {"updated_at", "TEXT NOT NULL"},
     {"deleted_at", "TEXT"}},
    {},
    {{"idx_recycle_entries_entity", "entity_type, entity_id"},
     {"idx_recycle_entries_entity_deleted_at", "entity_deleted_at"},
     {"idx_recycle_entries_deleted_at", "deleted_at"}},
};

}  // namespace

StepResult migration_10(Connection& conn) {
  const Step step{"operation-audit-schema", 10, std::nullopt};
  // The order inside the batch matters: an index needs its table, and the ledger row for version
  // 10 comes last, after the statements it vouches for.
  return run_step_batch(conn, step,
                        create_table_sql(operation_logs, IfNotExists::yes) +
                            create_table_sql(recycle_entries, IfNotExists::yes) +
                            create_indexes_sql(operation_logs, IfNotExists::yes) +
                            create_indexes_sql(recycle_entries, IfNotExists::yes) +
                            ledger_insert_sql(10, "operation_audit_schema"));
}

}  // namespace db::schema
