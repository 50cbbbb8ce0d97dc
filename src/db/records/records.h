// The generic record store: sixteen commands over the allow-listed tables, and the run guard
// that other subsystems call inside their own transactions.
//
// Every command opens its own connection (db::open_database) and closes it before it returns.
// Writes run in one BEGIN IMMEDIATE transaction with their guard reads, so a guard and the write
// it protects see the same state. Rejections are JSON strings holding the error text, except
// db_apply_record_writes' (an object naming the refused write).
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "db/database.h"
#include "shell/command.h"

namespace db::records {

// Reads: tableName (and id) -> row object or null, array of rows, row count, database identity.
shell::Reply db_get_record(shell::CommandCall& call);
shell::Reply db_list_records(shell::CommandCall& call);
// tableName, limit -> the newest `limit` active rows by created_at (then updated_at), newest first.
shell::Reply db_list_newest_records(shell::CommandCall& call);
// tableName, column, values -> db_list_records' rows whose `column` is one of the texts `values`,
// in the same order. "unsupported SQLite column: {column}" for a column off the table's list.
shell::Reply db_list_matching_records(shell::CommandCall& call);
shell::Reply db_count_records(shell::CommandCall& call);
shell::Reply db_get_deleted_record(shell::CommandCall& call);
shell::Reply db_list_deleted_records(shell::CommandCall& call);
shell::Reply db_get_runtime_identity(shell::CommandCall& call);

// Soft delete (true when a row was marked), restore (the restored row or null) and hard delete
// of a soft-deleted row (true when removed). Experiments and runs are refused.
shell::Reply db_soft_delete_record(shell::CommandCall& call);
shell::Reply db_restore_record(shell::CommandCall& call);
shell::Reply db_hard_delete_record(shell::CommandCall& call);

// Upsert of one record keyed on id (null on success).
shell::Reply db_save_record(shell::CommandCall& call);
// Partial update of one active row, optionally compare-and-set on updated_at (true when changed).
shell::Reply db_update_record(shell::CommandCall& call);
// writes: an ordered list of saves, updates, soft deletes, restores and hard deletes (each as its
// single command takes it, with an "op") applied in one transaction, all or none. Answers the
// rows read back after each write (null for a hard delete), in order; refuses with
// {"index": k, "error": text}, the single command's text or
// "RECORD_WRITE_TARGET_GONE: {table} {id}" for a write that changed no row.
shell::Reply db_apply_record_writes(shell::CommandCall& call);
// Creates one literature row unless its id exists (true when inserted).
shell::Reply db_insert_record_if_absent(shell::CommandCall& call);
// Moves an output-layer record to the recycle bin or back, with its operation log and recycle
// entry, all or nothing.
shell::Reply commit_output_lifecycle_transaction(shell::CommandCall& call);

// The run exists, is not soft-deleted, and its parent experiment exists in the run's project and
// is not soft-deleted. Reads only, on the caller's connection (inside the caller's transaction
// when it holds one). Errors: "EXPERIMENT_RUN_NOT_FOUND", "EXPERIMENT_RUN_DELETED",
// "EXPERIMENT_RUN_PARENT_NOT_FOUND", "EXPERIMENT_RUN_PROJECT_MISMATCH",
// "EXPERIMENT_RUN_PARENT_DELETED", "failed to validate ExperimentRun state: {e}",
// "failed to validate ExperimentRun parent state: {e}".
std::expected<void, std::string> require_active_experiment_run(Connection& conn, std::string_view run_id);

}  // namespace db::records
