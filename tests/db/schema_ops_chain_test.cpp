// The fresh creation run with this group's migrations, and the checks the verifier asks of them.
#include "db/schema/migrations.h"
#include "db/schema/verifier.h"
#include "schema_ops_fixture.h"

namespace {

using schema_ops_test::FreshSchema;

// Checks the result of a complete creation run from two sides: the version stamp, ledger and
// leftover names in the database, and the answers of the separate schema checks. The base fixture
// has already migrated the database before either test body starts.
class SchemaOpsChain : public FreshSchema {};

TEST_F(SchemaOpsChain, FreshChainStampsFiftyNineWithTheLedgerOfThisGroup) {
  EXPECT_EQ(count("PRAGMA user_version"), 59);
  // Each listed version must have exactly one ledger row; 52 is not in this list.
  for (int version : {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 53}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE version = " + std::to_string(version)), 1);
  }
  // The escaped underscore is literal, while the last one stands for any single character. So
  // '%\_v4_' finds a name such as x_v40 or x_v49 but not x_v4, and no such working table may
  // remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%\\_v4_' ESCAPE '\\'"
                  " OR name LIKE '%\\_v5_' ESCAPE '\\' OR name LIKE 'rebuild_keep_%'"),
            0);
}

TEST_F(SchemaOpsChain, EveryCheckOfThisGroupAcceptsTheFreshSchema) {
  auto& c = conn();
  // The flag selects which form of the tables is asked for: false the current one, true the one
  // migration 40 left.
  EXPECT_EQ(db::schema::verify_provisioning_operation_state_schema(c, false).value(), true);
  // Migration 41 rebuilt the child table, so its migration-40 form is gone.
  EXPECT_EQ(db::schema::verify_provisioning_operation_state_schema(c, true).value(), false);
  EXPECT_EQ(db::schema::verify_provisioning_step_progress_schema(c).value(), true);
  EXPECT_EQ(db::schema::inspect_save_as_operation_schema(c).value(), true);
  EXPECT_EQ(db::schema::inspect_save_as_candidate_custody_schema(c).value(), true);
  EXPECT_EQ(db::schema::inspect_save_as_finalization_schema(c).value(), true);
  EXPECT_EQ(db::schema::probe_review_lifecycle_schema_v50(c).value(), true);
  EXPECT_EQ(db::schema::probe_review_permanent_delete_triggers(c).value(), true);
  EXPECT_EQ(db::schema::verify_formal_switch_repository_capability(c).value(), true);
}

}  // namespace
