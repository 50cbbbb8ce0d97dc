/*
 * Turns step failures into "DB_MIGRATION_FAILED" errors and reads and writes the schema_migrations
 * rows that tell whether a version has run.
 */
#include "db/schema/steps.h"

#include <string>

namespace db::schema {

SchemaError migration_failed(const Step& step, std::string message) {
  std::optional<std::string> table;
  if (step.table) table = std::string(*step.table);
  return new_schema_error("DB_MIGRATION_FAILED", std::string(step.key), step.version, std::move(table),
                          std::move(message));
}

SchemaError migration_failed(const Step& step, const DbError& error) { return migration_failed(step, error.message); }

std::expected<void, SchemaError> run_step_batch(Connection& conn, const Step& step, std::string_view sql) {
  if (auto r = conn.execute_batch(sql); !r) return std::unexpected(migration_failed(step, r.error()));
  return {};
}

std::expected<void, DbError> record_migration(Connection& conn, std::int64_t version, std::string_view name,
                                              LedgerInsert mode) {
  // Under or_ignore a version already recorded keeps its old row, even if the name differs, and
  // the call still succeeds.
  auto sql = mode == LedgerInsert::or_ignore ? "INSERT OR IGNORE INTO schema_migrations (version, name) VALUES (?1, ?2)"
                                             : "INSERT INTO schema_migrations (version, name) VALUES (?1, ?2)";
  auto r = conn.execute(sql, {version, std::string(name)});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<bool, DbError> migration_applied(Connection& conn, std::int64_t version) {
  // COUNT(*) yields one row even when nothing matches, so an unrecorded version reads as 0, while
  // a missing schema_migrations table is a database error.
  auto n = conn.query_int("SELECT COUNT(*) FROM schema_migrations WHERE version = ?1", {version});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

}  // namespace db::schema
