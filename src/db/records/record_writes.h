// The five writes of the record store, each written once: the single commands run one in a
// transaction of its own, db_apply_record_writes runs a list of them in one. An apply runs on the
// caller's connection inside the caller's BEGIN IMMEDIATE transaction: the write's checks, its
// guard reads, its statement and the read-back. It never commits; after its error the caller
// rolls back. The checks that need no database are also given alone, for the single commands
// to refuse before they open one.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "db/database.h"

namespace db::records {

using Row = nlohmann::ordered_json;

// Upsert keyed on the record's id.
struct SaveWrite {
  std::string table;
  nlohmann::json record;
};
// Partial update of an active row, compare-and-set on updated_at when `expected_updated_at` is set.
struct UpdateWrite {
  std::string table, id;
  nlohmann::json patch;
  std::optional<std::string> expected_updated_at;
};
struct SoftDeleteWrite {
  std::string table, id, updated_at, deleted_at;
};
struct RestoreWrite {
  std::string table, id, updated_at;
};
// Removes a soft-deleted row.
struct HardDeleteWrite {
  std::string table, id;
};
using RecordWrite = std::variant<SaveWrite, UpdateWrite, SoftDeleteWrite, RestoreWrite, HardDeleteWrite>;

// What each write's command puts before the database's words when a statement, its begin or its
// commit fails.
inline constexpr std::string_view save_failed = "failed to save SQLite record: ";
inline constexpr std::string_view update_failed = "failed to update SQLite record: ";
inline constexpr std::string_view soft_delete_failed = "failed to soft delete SQLite record: ";
inline constexpr std::string_view restore_failed = "failed to restore SQLite record: ";
inline constexpr std::string_view hard_delete_failed = "failed to permanently delete SQLite record: ";
inline std::string_view failure_prefix(const SaveWrite&) { return save_failed; }
inline std::string_view failure_prefix(const UpdateWrite&) { return update_failed; }
inline std::string_view failure_prefix(const SoftDeleteWrite&) { return soft_delete_failed; }
inline std::string_view failure_prefix(const RestoreWrite&) { return restore_failed; }
inline std::string_view failure_prefix(const HardDeleteWrite&) { return hard_delete_failed; }

// The checks that need no database, made again by each apply. Save: "SQLite record payload must
// be an object". Update: "SQLite update payload must be an object", the unsupported table, the
// updatedAt token texts. Deletes: the unsupported table, "LIFECYCLE_TRANSACTION_FAILED: use the
// dedicated Experiment/ExperimentRun lifecycle command".
std::expected<void, std::string> check_write(const SaveWrite& write);
std::expected<void, std::string> check_write(const UpdateWrite& write);
std::expected<void, std::string> check_delete(std::string_view table);
inline std::expected<void, std::string> check_write(const SoftDeleteWrite& write) { return check_delete(write.table); }
inline std::expected<void, std::string> check_write(const RestoreWrite& write) { return check_delete(write.table); }
inline std::expected<void, std::string> check_write(const HardDeleteWrite& write) { return check_delete(write.table); }

// The applies. Each returns the row as read back after the write (the shape db_get_record gives);
// nullopt (false for the hard delete) when the write changed no row: an update of a missing,
// deleted or stale row, a soft delete of a missing or deleted row, a restore of a row that is not
// deleted, a hard delete of a row that is absent or not soft-deleted.
std::expected<Row, std::string> apply_save(Connection& conn, const SaveWrite& write);
std::expected<std::optional<Row>, std::string> apply_update(Connection& conn, const UpdateWrite& write);
std::expected<std::optional<Row>, std::string> apply_soft_delete(Connection& conn, const SoftDeleteWrite& write);
std::expected<std::optional<Row>, std::string> apply_restore(Connection& conn, const RestoreWrite& write);
std::expected<bool, std::string> apply_hard_delete(Connection& conn, const HardDeleteWrite& write);

}  // namespace db::records
