// Steps and checks whose owners have not landed them yet succeed without doing anything, so the
// runner links. Each owner deletes its entries here when the real one lands.
#include "db/schema/migrations.h"

namespace db::schema {

// ---- schema files ----
StepResult migration_5(Connection&) { return {}; }
StepResult migration_7(Connection&) { return {}; }
StepResult migration_17(Connection&) { return {}; }
StepResult migration_18(Connection&) { return {}; }
StepResult migration_19(Connection&) { return {}; }
StepResult migration_20(Connection&) { return {}; }
StepResult migration_21(Connection&) { return {}; }
StepResult migration_22(Connection&) { return {}; }
StepResult migration_23(Connection&) { return {}; }
StepResult migration_24(Connection&) { return {}; }
StepResult migration_25(Connection&) { return {}; }
StepResult migration_26(Connection&) { return {}; }
StepResult migration_27(Connection&) { return {}; }
StepResult migration_28(Connection&) { return {}; }
StepResult migration_29(Connection&) { return {}; }
StepResult migration_30(Connection&) { return {}; }
StepResult migration_31(Connection&) { return {}; }
StepResult migration_32(Connection&) { return {}; }
StepResult migration_33(Connection&) { return {}; }
StepResult migration_34(Connection&) { return {}; }
StepResult migration_35(Connection&) { return {}; }
StepResult migration_36(Connection&) { return {}; }
StepResult migration_37_schema(Connection&) { return {}; }
StepResult migration_37_reconcile(Connection&) { return {}; }
StepResult migration_39(Connection&) { return {}; }
StepResult migration_52(Connection&) { return {}; }
StepResult migration_59(Connection&) { return {}; }
std::expected<void, DbError> apply_planning_relation_migration(Connection&) { return {}; }
std::expected<void, DbError> inspect_experiments_planning_relation_shape(Connection&, bool) { return {}; }
std::expected<void, DbError> check_planning_relation_migration_state(Connection&) { return {}; }
std::expected<void, DbError> verify_planning_relation_integrity(Connection&) { return {}; }
std::expected<bool, DbError> manuscript_bindings_has_channel_schema(Connection&) { return true; }
std::expected<bool, DbError> managed_root_settings_has_schema(Connection&) { return true; }
std::expected<std::optional<std::string>, DbError> read_table_sql(Connection&, std::string_view) {
  return std::optional<std::string>();
}

// ---- schema operations ----
StepResult migration_40(Connection&) { return {}; }
StepResult migration_41(Connection&) { return {}; }
StepResult migration_42(Connection&) { return {}; }
StepResult migration_43(Connection&) { return {}; }
StepResult migration_44(Connection&) { return {}; }
StepResult migration_45(Connection&) { return {}; }
StepResult migration_46(Connection&) { return {}; }
StepResult migration_47(Connection&) { return {}; }
StepResult migration_50(Connection&) { return {}; }
StepResult migration_51(Connection&) { return {}; }
StepResult migration_53(Connection&) { return {}; }
std::expected<bool, DbError> verify_provisioning_operation_state_schema(Connection&, bool) { return true; }
std::expected<bool, DbError> verify_provisioning_step_progress_schema(Connection&) { return true; }
std::expected<bool, DbError> inspect_save_as_operation_schema(Connection&) { return true; }
std::expected<bool, DbError> inspect_save_as_candidate_custody_schema(Connection&) { return true; }
std::expected<bool, DbError> inspect_save_as_finalization_schema(Connection&) { return true; }
std::expected<bool, DbError> probe_review_lifecycle_schema_v50(Connection&) { return true; }
std::expected<bool, DbError> probe_review_permanent_delete_triggers(Connection&) { return true; }
std::expected<bool, std::string> verify_formal_switch_repository_capability(Connection&) { return true; }

}  // namespace db::schema
