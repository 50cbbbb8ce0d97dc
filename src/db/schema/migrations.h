// The numbered migration steps and the schema checks that the runner and the verifier call.
// Each step runs inside the creating transaction on the start-up connection; the first failure
// is returned with the step's key, version and table.
#pragma once
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db/schema/schema_error.h"

namespace db::schema {

using StepResult = std::expected<void, SchemaError>;

// ---- generic, output, audit, AI and review tables (schema core) ----------------------------
// Probes and step helpers for every step: db/schema/probes.h and db/schema/steps.h.
StepResult migration_1(Connection& conn);
// The two output repairs of the creation run, between migrations 1 and 5 (no ledger rows).
StepResult legacy_output_gap_repair(Connection& conn);
StepResult legacy_output_conversion_repair(Connection& conn);
StepResult migration_6(Connection& conn);
StepResult migration_8(Connection& conn);
StepResult migration_9(Connection& conn);
StepResult migration_10(Connection& conn);
StepResult migration_11(Connection& conn);
StepResult migration_12(Connection& conn);
StepResult migration_13(Connection& conn);
StepResult migration_14(Connection& conn);
StepResult migration_15(Connection& conn);
StepResult migration_16(Connection& conn);
StepResult migration_54(Connection& conn);
StepResult migration_55(Connection& conn);
StepResult migration_56(Connection& conn);
StepResult migration_57(Connection& conn);
StepResult migration_58(Connection& conn);
// Checks of the tables above that the verifier calls: true, false or the database error.
std::expected<bool, DbError> probe_review_structured_state_schema_v54(Connection& conn);
std::expected<bool, DbError> verify_ai_conversation_schema(Connection& conn);
std::expected<bool, DbError> verify_ai_attachment_authorization_schema(Connection& conn);
std::expected<bool, DbError> verify_ai_context_request_schema(Connection& conn);
std::expected<bool, DbError> verify_ai_standard_result_schema(Connection& conn);

// ---- file references, experiments, runs, literature, switch recovery (schema files) -------
StepResult migration_5(Connection& conn);  // skips itself when ledger row 5 exists
StepResult migration_7(Connection& conn);
StepResult migration_17(Connection& conn);
StepResult migration_18(Connection& conn);
StepResult migration_19(Connection& conn);
StepResult migration_20(Connection& conn);
StepResult migration_21(Connection& conn);
StepResult migration_22(Connection& conn);
StepResult migration_23(Connection& conn);
StepResult migration_24(Connection& conn);
StepResult migration_25(Connection& conn);
StepResult migration_26(Connection& conn);
StepResult migration_27(Connection& conn);
StepResult migration_28(Connection& conn);
StepResult migration_29(Connection& conn);
StepResult migration_30(Connection& conn);
StepResult migration_31(Connection& conn);
StepResult migration_32(Connection& conn);
StepResult migration_33(Connection& conn);
StepResult migration_34(Connection& conn);
StepResult migration_35(Connection& conn);
StepResult migration_36(Connection& conn);
StepResult migration_37_schema(Connection& conn);     // the table; writes no ledger row
StepResult migration_37_reconcile(Connection& conn);  // legacy evidence, then ledger row 37
StepResult migration_39(Connection& conn);
StepResult migration_52(Connection& conn);  // experiments in the six-field form
// Creation run: the relation contract of a new file, errors already under "v59-fresh-relation-contract".
StepResult migration_59(Connection& conn);

// Converts legacy switch records of operation_logs into experiment switch recoveries, once;
// does nothing when ledger row 37 exists. Runs inside the caller's write transaction.
std::expected<void, DbError> reconcile_legacy_experiment_switch_recoveries(Connection& conn);

// The version-58 path: the rebuild itself and the contract checks; the runner wraps their errors.
// A failed condition answers the database layer's invalid-query error ("Query is not read-only").
// Rebuilds experiments without the task foreign key, keeping every row, index and trigger, and
// records ledger row 59 (failing when it exists). Runs inside the caller's transaction; on a file
// that holds rows the caller turns foreign keys off before that transaction begins.
std::expected<void, DbError> apply_planning_relation_migration(Connection& conn);
// The stored experiments statement has the version-59 form (true) or the version-58 form with the
// task foreign key (false), and route_id and task_id of experiments and experiment_runs are
// nullable TEXT without default. Changes nothing.
std::expected<void, DbError> inspect_experiments_planning_relation_shape(Connection& conn, bool current_form);
// The version-59 form is in place and the ledger holds exactly one row 59.
std::expected<void, DbError> check_planning_relation_migration_state(Connection& conn);
// quick_check answers ok and foreign_key_check finds nothing.
std::expected<void, DbError> verify_planning_relation_integrity(Connection& conn);

// Checks of these tables that the verifier runs. Each answers, or returns the database error.
// The stored creating statement of a table; nullopt when absent or not text.
std::expected<std::optional<std::string>, DbError> read_table_sql(Connection& conn, std::string_view table);
// manuscript_bindings keyed by owner and channel, with its channel CHECK and three file_refs keys.
std::expected<bool, DbError> manuscript_bindings_has_channel_schema(Connection& conn);
// managed_root_settings as the singleton table.
std::expected<bool, DbError> managed_root_settings_has_schema(Connection& conn);
// Success, or "Query is not read-only" when experiments or the experiment switch recoveries
// are not in the six-field form (or the six-field work table is left over).
std::expected<void, DbError> experiments_table_has_six_fields(Connection& conn);

// ---- provisioning, save-as, review lifecycle, formal switch (schema operations) -----------
// Each returns the SchemaError the runner reports, already in its final form (41: the code and
// stage of its refusal; 53: its text error wrapped as "DB_MIGRATION_FAILED").
StepResult migration_40(Connection& conn);
// Requires user_version 40 and leaves 41. A refusal is the step's reason as code and its stage,
// version 41, no table, message "v41 durable step progress migration rejected".
StepResult migration_41(Connection& conn);
StepResult migration_42(Connection& conn);  // also records 49
StepResult migration_43(Connection& conn);
StepResult migration_44(Connection& conn);
StepResult migration_45(Connection& conn);
StepResult migration_46(Connection& conn);
StepResult migration_47(Connection& conn);  // also records 48
StepResult migration_50(Connection& conn);
StepResult migration_51(Connection& conn);
StepResult migration_53(Connection& conn);

// Checks of these tables; each only reads. True: present in the exact current shape; false: absent
// or different; the error is the first failing query's.
std::expected<bool, DbError> verify_provisioning_operation_state_schema(Connection& conn,
                                                                        bool include_literature_child_table);
std::expected<bool, DbError> verify_provisioning_step_progress_schema(Connection& conn);
std::expected<bool, DbError> verify_provisioning_step_tables(Connection& conn);
std::expected<bool, DbError> inspect_save_as_operation_schema(Connection& conn);
std::expected<bool, DbError> inspect_save_as_candidate_custody_schema(Connection& conn);
std::expected<bool, DbError> inspect_save_as_finalization_schema(Connection& conn);
std::expected<bool, DbError> probe_review_lifecycle_schema_v50(Connection& conn);
std::expected<bool, DbError> probe_review_permanent_delete_triggers(Connection& conn);
// Its failure is a text: a *_SQL_MISSING code, "FORMAL_SWITCH_REPOSITORY_CAPABILITY_UNAVAILABLE:{db}"
// when the row read cannot be prepared, or a database error.
std::expected<bool, std::string> verify_formal_switch_repository_capability(Connection& conn);
// Unresolved and unknown-outcome rows of the two legacy switch recovery tables, in that order;
// "FORMAL_SWITCH_DRAIN_*_READ_FAILED:{db}" when a count fails.
std::expected<std::array<std::int64_t, 4>, std::string> inspect_legacy_switch_recovery_drain(Connection& conn);

// Migration bodies, for the steps above and for callers that need their own error forms.
struct StepProgressMigrationError {
  std::string_view reason;
  std::string_view stage;
};
std::expected<void, StepProgressMigrationError> migrate_provisioning_step_progress_schema(Connection& conn);
std::expected<void, DbError> migrate_save_as_j0_invariants(Connection& conn);
std::expected<void, DbError> migrate_save_as_lifecycle_finalization(Connection& conn);
std::expected<void, DbError> apply_review_lifecycle_schema_v50(Connection& conn);
std::expected<void, DbError> apply_review_permanent_delete_schema_v51(Connection& conn);
std::expected<void, std::string> migrate_formal_switch_operations_v53(Connection& conn);
}  // namespace db::schema
