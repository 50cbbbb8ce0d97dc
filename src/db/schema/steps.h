// What every migration step shares: its key, version and table for errors, batches whose
// failures become "DB_MIGRATION_FAILED", and the ledger row it records.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>

#include "db/database.h"
#include "db/schema/schema_error.h"

namespace db::schema {

// The identity a step reports its failures under.
struct Step {
  std::string_view key;
  std::uint64_t version = 0;
  std::optional<std::string_view> table;
};

// "DB_MIGRATION_FAILED" with the step's key, version and table and the database error text.
SchemaError migration_failed(const Step& step, const DbError& error);
SchemaError migration_failed(const Step& step, std::string message);

// Runs a batch of statements; a failure becomes the step's error.
std::expected<void, SchemaError> run_step_batch(Connection& conn, const Step& step, std::string_view sql);

// Wraps a probe's result into the step's error.
template <class T>
std::expected<T, SchemaError> in_step(const Step& step, std::expected<T, DbError> result) {
  if (!result) return std::unexpected(migration_failed(step, result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

enum class LedgerInsert { or_ignore, plain };

// Records (version, name) in schema_migrations. A plain insert fails when the row exists.
std::expected<void, DbError> record_migration(Connection& conn, std::int64_t version, std::string_view name,
                                              LedgerInsert mode = LedgerInsert::or_ignore);
// True when schema_migrations has a row for the version.
std::expected<bool, DbError> migration_applied(Connection& conn, std::int64_t version);

// Runs `body` (returning std::expected<void, SchemaError>) unless the ledger already holds the
// step's version; such a step then does nothing at all.
template <class Body>
std::expected<void, SchemaError> unless_applied(Connection& conn, const Step& step, Body&& body) {
  auto applied = in_step(step, migration_applied(conn, static_cast<std::int64_t>(step.version)));
  if (!applied) return std::unexpected(applied.error());
  if (*applied) return {};
  return body();
}

}  // namespace db::schema
