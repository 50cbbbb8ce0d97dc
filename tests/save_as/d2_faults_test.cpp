// Faults at the D2 target reads (through the fs port) and inside the D2 transactions: a failed
// read is a finding, never a blocked or unbounded read; a failure after the update leaves the
// database exactly as it was.
#include "save_as/d2_fixture.h"

#include <sqlite3.h>

#include <cerrno>

#include "db/save_as/save_as.h"
#include "platform/linux/fs.h"

namespace d2_test {
namespace {

namespace sa = db::save_as;

class D2FaultTest : public D2Test {
 protected:
  void SetUp() override {
    D2Test::SetUp();
    insert_operation(operation_row("op1", "d2_commit_unknown"));
    write_target("op1");
  }
  Answer contain() {
    return as_successor(sa::contain_unknown_save_as_d2_command,
                        {{"operationId", "op1"}, {"expected", expectation("op1")}, {"actionId", "contain:1"}});
  }
};

TEST_F(D2FaultTest, ReadFaultsAreMismatchesNotMissingTargets) {
  for (int error : {EACCES, EIO, ENOENT}) {
    SCOPED_TRACE(error);
    exec("DELETE FROM manuscript_save_as_operations");
    insert_operation(operation_row("op1", "d2_commit_unknown"));
    platform::FaultInjectingFs faults;
    faults.inject(error == EIO ? platform::FsOp::read : platform::FsOp::open, error, "op1.md");
    platform::ScopedFs scoped(faults);
    auto r = contain();
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["operation"]["blockingCode"],
              error == ENOENT ? "D2_UNKNOWN_PHYSICAL_TARGET_MISSING" : "D2_UNKNOWN_PHYSICAL_PROOF_MISMATCH");
  }
}

TEST_F(D2FaultTest, AFailureAfterTheUpdateLeavesTheDatabaseAsItWas) {
  struct Case {
    std::string name, trigger;
  };
  for (const Case& c : {Case{"receipt", "save_as_reconciliation_action_receipts"},
                        Case{"event", "save_as_reconciliation_audit_events"}}) {
    SCOPED_TRACE(c.name);
    exec("CREATE TRIGGER injected_fault BEFORE INSERT ON " + c.trigger +
         " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    const auto snap = snapshot();
    auto r = contain();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["reason"], "D2 containment receipt write failed");
    exec("DROP TRIGGER injected_fault");
    EXPECT_EQ(snapshot(), snap);
  }
  insert_operation(operation_row("op2"));
  exec("CREATE TRIGGER injected_fault BEFORE INSERT ON save_as_reconciliation_audit_events "
       "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const auto snap = snapshot();
  auto commit = as_producer(sa::atomic_commit_save_as_d2_command, {{"operationId", "op2"}, {"expected", expectation("op2")}});
  ASSERT_FALSE(commit.ok);
  EXPECT_EQ(commit.value["reason"], "atomic D2 audit write failed");
  EXPECT_EQ(snapshot(), snap);
}

// The commands take their connection from this thread's cache, so a commit hook set on the
// cached connection makes their COMMIT fail after every statement has run.
TEST_F(D2FaultTest, AFailedCommitLeavesTheDatabaseAsItWas) {
  {
    auto conn = db::open_database(successor_shell_);
    ASSERT_TRUE(conn.has_value());
    sqlite3_commit_hook(conn->handle(), [](void*) { return 1; }, nullptr);
  }
  const auto snap = snapshot();
  auto r = contain();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["reason"], "D2 containment commit response was lost");
  EXPECT_EQ(r.value["retryable"], true);
  {
    auto conn = db::open_database(successor_shell_);
    ASSERT_TRUE(conn.has_value());
    sqlite3_commit_hook(conn->handle(), nullptr, nullptr);
  }
  EXPECT_EQ(snapshot(), snap);
  auto retried = contain();
  ASSERT_TRUE(retried.ok) << retried.value.dump();
  EXPECT_EQ(retried.value["state"], "containment");
}

}  // namespace
}  // namespace d2_test
