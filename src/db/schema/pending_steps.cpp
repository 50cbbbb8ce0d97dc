// Steps and checks whose owners have not landed them yet succeed without doing anything, so the
// runner links. Each owner deletes its entries here when the real one lands.
#include "db/schema/migrations.h"

namespace db::schema {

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
