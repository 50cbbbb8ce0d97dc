// The creation chain as it concerns file references, experiments, runs, literature and switch
// recoveries: finished table shapes, ledger rows and the second start of a current file.
#include "schema_files_fixture.h"

namespace schema_files_test {
namespace {

class FreshChain : public TempDatabase {};

TEST_F(FreshChain, EndsAtVersion59WithTheLedgerRowsOfTheseTables) {
  migrate_fresh();
  EXPECT_EQ(count("PRAGMA user_version"), 59);
  for (int version : {5, 7, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 39, 52,
                      59}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE version = " + std::to_string(version)), 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('experiment_manuscript_save_as_operations', "
                  "'experiment_run_manuscript_save_as_operations', 'experiments_vx12_4_a1_six_field', "
                  "'experiments_vx15_d4_relation', 'manuscript_bindings_v18')"),
            0);
}

}  // namespace
}  // namespace schema_files_test
