// require_active_experiment_run, which other subsystems call inside their own transactions.
#include <gtest/gtest.h>

#include "records_test_fixture.h"

namespace {

using namespace records_test;

class RunGuard : public RecordStoreTest {
 protected:
  // Each call opens its own connection, so it sees what exec or another connection has stored
  // before.
  std::string check(const std::string& run_id) {
    auto conn = connect();
    auto r = db::records::require_active_experiment_run(conn, run_id);
    return r ? "pass" : r.error();
  }
};

TEST_F(RunGuard, ReportsTheFirstReasonARunCannotBeWritten) {
  seed_run();
  struct Case {
    const char* label;
    const char* setup;
    const char* run;
    const char* answer;
  };
  // The setups add up, because all cases use one database. In the fourth case the parent is both
  // deleted and in another project, and the mismatch is reported, so it is checked before the
  // deletion. The fifth adds a deleted run, which outranks both.
  const Case cases[] = {
      {"active run under an active parent", "", "r1", "pass"},
      {"no such run", "", "r-none", "EXPERIMENT_RUN_NOT_FOUND"},
      {"parent deleted", "UPDATE experiments SET deleted_at = 'x' WHERE id = 'e1'", "r1", "EXPERIMENT_RUN_PARENT_DELETED"},
      {"parent deleted and in another project", "UPDATE experiments SET project_id = 'p2' WHERE id = 'e1'", "r1",
       "EXPERIMENT_RUN_PROJECT_MISMATCH"},
      {"run deleted: the parent is not read", "UPDATE experiment_runs SET deleted_at = 'x' WHERE id = 'r1'", "r1",
       "EXPERIMENT_RUN_DELETED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (*c.setup) exec(c.setup);
    EXPECT_EQ(check(c.run), c.answer);
  }
}

TEST_F(RunGuard, ReportsAMissingParent) {
  seed_run();
  auto conn = connect();
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = OFF; UPDATE experiment_runs SET experiment_id = 'e-none'").has_value());
  EXPECT_EQ(check("r1"), "EXPERIMENT_RUN_PARENT_NOT_FOUND");
}

}  // namespace
