/*
 * Brings a database to the target schema version, or checks that it is already there. The stored
 * user_version picks one of three ways: build a new file, migrate from version 58, or verify;
 * other versions are refused. A new file is built from a snapshot, with the numbered chain as
 * fallback, inside one transaction. The way from version 58 switches foreign keys off around its
 * own transaction and on again afterwards. A failure comes back as a SchemaError that names the
 * stage.
 */
#include "db/schema/runner.h"

#include <string>

#include "db/schema/fresh_snapshot.h"
#include "db/schema/migrations.h"
#include "db/schema/probes.h"
#include "db/schema/steps.h"
#include "db/schema/verifier.h"

namespace db::schema {
namespace {

using Result = std::expected<void, SchemaError>;

// The version put into the error is the target, not the one found in the file.
SchemaError driver_error(std::string code, std::string stage, std::optional<std::string> table, std::string message) {
  return new_schema_error(std::move(code), std::move(stage), target_schema_version, std::move(table),
                          std::move(message));
}

SchemaError migration_error(std::string stage, std::optional<std::string> table, std::string message) {
  return driver_error("DB_MIGRATION_FAILED", std::move(stage), std::move(table), std::move(message));
}

// Migration 51 creates these again later in the run; dropping them first keeps the steps in
// between free of their guards.
constexpr std::string_view guard_trigger_suspension =
    "DROP TRIGGER IF EXISTS file_refs_revision_guard;\n"
    "DROP TRIGGER IF EXISTS manuscript_bindings_revision_guard;\n"
    "DROP TRIGGER IF EXISTS manuscript_bindings_permanent_file_ref_reference_insert;\n"
    "DROP TRIGGER IF EXISTS manuscript_bindings_permanent_file_ref_reference_update;\n"
    "DROP TRIGGER IF EXISTS file_refs_permanent_terminal_immutable;\n"
    "DROP TRIGGER IF EXISTS file_refs_permanent_terminal_binding_guard;\n"
    "DROP TRIGGER IF EXISTS file_refs_permanent_terminal_delete_blocked;\n"
    "DROP TRIGGER IF EXISTS file_refs_permanent_terminal_shape_insert;\n"
    "DROP TRIGGER IF EXISTS file_refs_permanent_terminal_shape_update;\n"
    "DROP TRIGGER IF EXISTS file_refs_permanent_identity_reuse_insert;\n"
    "DROP TRIGGER IF EXISTS file_refs_permanent_identity_reuse_update;\n"
    "DROP TRIGGER IF EXISTS recycle_entries_permanent_terminal_immutable;\n"
    "DROP TRIGGER IF EXISTS recycle_entries_permanent_terminal_delete_blocked;\n"
    "DROP TRIGGER IF EXISTS recycle_entries_permanent_terminal_shape_insert;\n"
    "DROP TRIGGER IF EXISTS recycle_entries_permanent_terminal_shape_update;\n";

// The order of the list is the order of execution, and the first failure ends it. Steps that
// already ran are not undone here; that is left to the transaction around them.
Result run_steps(Connection& conn, std::initializer_list<StepResult (*)(Connection&)> steps) {
  for (auto step : steps) {
    if (auto r = step(conn); !r) return r;
  }
  return {};
}

// A new file gets the chain's finished result in one batch: replaying the chain makes SQLite
// re-read the whole schema after every ALTER and RENAME. When the batch fails it is undone and
// the chain runs instead, so a failure is reported by the step that meets it, as always.
Result apply_fresh_schema(Connection& conn) {
  const auto snapshot = fresh_schema_snapshot();
  if (snapshot.empty()) return apply_numbered_migrations(conn, 0);
  // The savepoint sits inside the transaction of create_fresh, so a failed batch can be undone
  // without ending that transaction.
  if (auto r = conn.execute_batch("SAVEPOINT fresh_schema_snapshot;"); !r)
    return std::unexpected(migration_error("transaction-begin", std::nullopt, r.error().message));
  if (!conn.execute_batch(snapshot)) {
    (void)conn.execute_batch("ROLLBACK TO fresh_schema_snapshot; RELEASE fresh_schema_snapshot;");
    // ROLLBACK TO leaves its savepoint open, hence the RELEASE behind it. The chain then starts
    // from the same empty schema.
    return apply_numbered_migrations(conn, 0);
  }
  (void)conn.execute_batch("RELEASE fresh_schema_snapshot;");
  // Nothing on this path sets user_version, so the snapshot has to. A snapshot that runs but fails
  // these checks is reported and does not fall back to the chain.
  if (auto r = verify_schema_invariants(conn); !r) return r;
  return verify_user_version(conn);
}

Result create_fresh(Connection& conn) {
  auto count = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  if (!count) return std::unexpected(driver_error("source-version-unsupported", "v59-fresh-admission", std::nullopt,
                                                  count.error().message));
  // SQLite reports version 0 for a file whose version was never set, so a single table, index or
  // other named object is enough to refuse it as not new.
  if (*count > 0) {
    return std::unexpected(driver_error("source-version-unsupported", "v59-fresh-admission", std::nullopt,
                                        "An unversioned existing schema is not a fresh database"));
  }
  // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not in the
  // middle of the steps.
  if (auto r = conn.execute_batch("BEGIN IMMEDIATE;"); !r) {
    return std::unexpected(migration_error("transaction-begin", std::nullopt, r.error().message));
  }
  if (auto r = apply_fresh_schema(conn); !r) {
    (void)conn.execute_batch("ROLLBACK;");
    return r;
  }
  if (auto r = conn.execute_batch("COMMIT;"); !r) {
    return std::unexpected(migration_error("transaction-commit", std::nullopt, r.error().message));
  }
  // This check and the next run after the COMMIT, so a failure is reported while the new schema
  // stays in the file.
  auto provisioning = verify_provisioning_step_progress_schema(conn);
  if (!provisioning || !*provisioning) {
    return std::unexpected(driver_error("target-schema-invalid", "post-commit-provisioning-contract-validator",
                                        std::nullopt,
                                        provisioning ? "committed provisioning contract failed exact validation"
                                                     : provisioning.error().message));
  }
  auto save_as = inspect_save_as_operation_schema(conn);
  if (!save_as || !*save_as) {
    return std::unexpected(driver_error("target-schema-invalid", "post-commit-v42-validator",
                                        "manuscript_save_as_operations",
                                        save_as ? "committed v42 typed Save As operation schema failed exact validation"
                                                : save_as.error().message));
  }
  return {};
}

// The planning relations of experiments and runs must all be empty before the rebuild.
Result admit_predecessor(Connection& conn) {
  const auto refuse = [](std::string message) {
    return std::unexpected(
        migration_error("v59-predecessor-admission-all-four-relations-null", "experiments", std::move(message)));
  };
  if (auto r = inspect_experiments_planning_relation_shape(conn, false); !r) return refuse(r.error().message);
  if (auto r = verify_planning_relation_integrity(conn); !r) return refuse(r.error().message);
  for (std::string_view table : {"experiments", "experiment_runs"}) {
    // One row with either column set is enough to refuse, so the search stops at the first.
    auto row = conn.query_value("SELECT 1 FROM " + std::string(table) +
                                " WHERE route_id IS NOT NULL OR task_id IS NOT NULL LIMIT 1");
    if (!row) return refuse(row.error().message);
    if (*row) return refuse(std::string(query_not_read_only));
  }
  return {};
}

// Checks the old schema and its relations before the first change, then does the work in one
// transaction and checks the result.
Result migrate_predecessor(Connection& conn) {
  if (auto r = verify_schema_invariants(conn); !r) return r;
  if (auto r = admit_predecessor(conn); !r) return r;

  std::optional<SchemaError> failure;
  // Keeps the first failure and returns true while there is none. The calls below are joined by
  // &&, so after a failed BEGIN neither the migration nor the version change runs. The version is
  // set before the COMMIT, so it and the tables change together.
  const auto attempt = [&](std::expected<void, DbError> r, std::string stage, std::optional<std::string> table) {
    if (!failure && !r) failure = migration_error(std::move(stage), std::move(table), r.error().message);
    return !failure.has_value();
  };
  // foreign_keys cannot change inside a transaction, so it is switched off before BEGIN.
  attempt(conn.execute_batch("PRAGMA foreign_keys=OFF;"), "v59-foreign-key-suspension", std::nullopt) &&
      attempt(conn.execute_batch("BEGIN IMMEDIATE;"), "v59-transaction-begin", std::nullopt) &&
      attempt(apply_planning_relation_migration(conn), "v59-relation-migration", "experiments") &&
      attempt(set_user_version(conn, target_schema_version), "v59-user-version", std::nullopt) &&
      attempt(conn.execute_batch("COMMIT;"), "v59-transaction-commit", std::nullopt);
  // The rollback goes first, because foreign_keys cannot be switched on while the transaction is
  // open. Its result is ignored: when the failure came before a transaction was open, there is
  // nothing to undo.
  if (failure) {
    (void)conn.execute_batch("ROLLBACK;");
    (void)conn.execute_batch("PRAGMA foreign_keys=ON;");
    return std::unexpected(*failure);
  }
  if (auto r = conn.execute_batch("PRAGMA foreign_keys=ON;"); !r) {
    return std::unexpected(migration_error("v59-foreign-key-restore", std::nullopt, r.error().message));
  }
  if (auto r = verify_schema_invariants(conn); !r) return r;
  return verify_user_version(conn);
}

Result check_current(Connection& conn) {
  if (auto r = check_planning_relation_migration_state(conn); !r) {
    return std::unexpected(migration_error("v59-relation-contract", "experiments", r.error().message));
  }
  if (auto r = verify_schema_invariants(conn); !r) return r;
  return verify_user_version(conn);
}

}  // namespace

// Runs the chain with three steps gated by start_version. A start of 45 skips migration 40 and
// runs 50 and 51; a start of 50 skips 40 and 50 and still runs 51. The steps in the plain lists
// run whatever the start, so they have to cope with a schema that already holds their result. No
// transaction is opened here.
std::expected<void, SchemaError> apply_numbered_migrations(Connection& conn, std::int64_t start_version) {
  if (auto r = run_step_batch(conn, {"review-permanent-delete-guard-replay-suspension", 51, std::nullopt},
                              guard_trigger_suspension);
      !r)
    return r;
  if (auto r = run_steps(conn, {migration_1, legacy_output_gap_repair, legacy_output_conversion_repair, migration_5,
                                migration_6, migration_7, migration_8, migration_9, migration_10, migration_11,
                                migration_12, migration_13, migration_14, migration_15, migration_16, migration_17,
                                migration_18, migration_19, migration_20, migration_21, migration_22, migration_23,
                                migration_24, migration_25, migration_26, migration_27, migration_28, migration_29,
                                migration_30, migration_31, migration_32, migration_33, migration_34, migration_35,
                                migration_36, migration_37_schema, migration_37_reconcile, migration_39});
      !r)
    return r;

  if (start_version < 40) {
    if (auto r = migration_40(conn); !r) return r;
  }
  // Runs even when migration 40 was skipped, so the steps from 41 on build on a state that was
  // checked.
  auto v40 = verify_provisioning_operation_state_schema(conn, true);
  if (!v40 || !*v40) {
    return std::unexpected(new_schema_error("source-schema-invalid", "manuscript-provisioning-v40-source-validator", 40,
                                            "manuscript_provisioning_operation_attempts",
                                            v40 ? "v40 provisioning operation-state schema is invalid"
                                                : v40.error().message));
  }
  if (auto r = set_user_version(conn, 40); !r) {
    return std::unexpected(
        migration_failed({"manuscript-provisioning-v40-source-version", 40, std::nullopt}, r.error()));
  }
  if (auto r = run_steps(conn, {migration_41, migration_42, migration_43, migration_44, migration_45, migration_46,
                                migration_47});
      !r)
    return r;
  if (start_version < 50) {
    if (auto r = migration_50(conn); !r) return r;
  }
  if (start_version <= 50) {
    if (auto r = migration_51(conn); !r) return r;
  }
  if (auto r = run_steps(conn, {migration_52, migration_53, migration_54, migration_55, migration_56, migration_57,
                                migration_58, migration_59});
      !r)
    return r;

  // Comes before the version is written, so a schema that fails is not marked as being at the
  // target version.
  if (auto r = verify_schema_invariants(conn); !r) return r;
  // SQLite's defer_foreign_keys puts foreign key checks off until COMMIT; switching it off brings
  // back the check at each statement for the rest of the transaction.
  if (auto r = run_step_batch(conn, {"experiment-created-local-time-foreign-key-release", 23, "experiments"},
                              "PRAGMA defer_foreign_keys = OFF;");
      !r)
    return r;
  if (auto r = set_user_version(conn, target_schema_version); !r) {
    return std::unexpected(migration_failed({"schema-version", 59, std::nullopt}, r.error()));
  }
  return verify_user_version(conn);
}

// Must be called with no transaction open: SQLite ignores a change of foreign_keys inside one, and
// the BEGIN of the later paths would fail.
std::expected<void, SchemaError> run_migrations(Connection& conn) {
  if (auto r = conn.execute_batch("PRAGMA foreign_keys = ON;"); !r) {
    return std::unexpected(migration_error("pragma", std::nullopt, r.error().message));
  }
  auto version = read_user_version(conn);
  if (!version) {
    return std::unexpected(
        driver_error("source-version-unsupported", "source-version-read", std::nullopt, version.error().message));
  }
  switch (*version) {
    case 0:
      return create_fresh(conn);
    case 58:
      return migrate_predecessor(conn);
    case target_schema_version:
      return check_current(conn);
    // Version 57, for example, ends here with the stored schema untouched.
    default:
      return std::unexpected(
          driver_error("source-version-unsupported", "v59-predecessor-version", std::nullopt,
                       "Only fresh databases and admitted v58 predecessors are supported; found " +
                           std::to_string(*version)));
  }
}

}  // namespace db::schema
