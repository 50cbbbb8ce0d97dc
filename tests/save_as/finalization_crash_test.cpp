// A process killed at any moment of finalize, block or either containment leaves the operation and
// the finalization or custody row agreeing: both ended or neither, and the step can then be run
// to its end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "db/save_as/finalization/finalization.h"
#include "save_as/finalization_fixture.h"

namespace save_as_test {
namespace {

namespace fs = db::save_as;

// Kills a child process at a varying moment while it ends or contains an operation, then checks
// from the parent that the paired rows agree. Each round seeds a new operation, builds and decodes
// the input in the parent, and lets the child run the database function on its own connection.
// After the kill the parent reads both rows and sends the same input through the command, which
// either does the work or answers the replay. The child shares only the database file with the
// parent's later reads.
class Crash : public FinalizationTest {
 protected:
  // Runs `body` on a fresh connection in a child process and kills it after `delay_us`.
  template <class Body>
  void run_and_kill(Body body, int delay_us) {
    // The connection is opened after the fork, since a SQLite connection must not be carried into
    // a child.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips destructors and exit handlers, so it never tears
    // down the fixture its parent is still using.
    if (child == 0) {
      auto conn = db::open_database_file_with_foreign_keys(db_path_);
      if (conn) body(*conn);
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    // Waiting matters beyond reaping: once it returns the child is gone, and its file locks with
    // it, so the checks cannot race a last write. A child that finished early stays a zombie until
    // here, so the kill cannot hit a reused pid.
    int status = 0;
    ::waitpid(child, &status, 0);
  }

  std::string finalization_state(const std::string& id) {
    return text("SELECT finalization_state FROM manuscript_save_as_finalizations WHERE operation_id='" + id + "'");
  }

  // The fixed seed repeats the same delays on every run, though what the child has reached by then
  // still depends on scheduling.
  std::mt19937 random_{20260101};
  // From 0 to 4000 microseconds, both ends included, so a kill may come before the child has
  // opened its connection or after it is done.
  int delay() { return std::uniform_int_distribution<int>(0, 4000)(random_); }
};

// Each test runs two variants per round, which makes 12 kills.
constexpr int rounds = 6;

TEST_F(Crash, FinalizeAndBlockEndBothRowsOrNeither) {
  for (int round = 0; round < rounds; ++round) {
    for (bool block : {false, true}) {
      const std::string id = std::string(block ? "b" : "f") + std::to_string(round);
      SCOPED_TRACE(id);
      // Finalize requires the custody to be with outputs_lifecycle; block accepts it as well, so
      // both variants share the seed.
      seed_operation(id, old_generation, "transferred", "outputs_lifecycle");
      const auto row = block ? decided(claimed(id), "rejected") : installed(id);
      if (block) {
        // Block and compensation take the same three fields and so share this decoder.
        auto in = *fs::decode_complete_compensation_input(settle_input(row));
        run_and_kill([&](db::Connection& conn) { (void)fs::settle_save_as_finalization(conn, in, true); }, delay());
      } else {
        auto in = *fs::decode_finalize_operation_input(finalize_input(row));
        run_and_kill([&](db::Connection& conn) { (void)fs::finalize_save_as_operation(conn, in); }, delay());
      }
      const std::string ended = block ? "finalization_blocked" : "finalized";
      const std::string op_ended = block ? "reconciliation_blocked" : "completed";
      // Comparing the two truth values demands that both rows ended or neither did; which of these
      // happened is left open.
      EXPECT_EQ(finalization_state(id) == ended, stage(id) == op_ended);
      EXPECT_EQ(stage(id) == op_ended || stage(id) == "p4_presentation_pending", true);
      // The step then runs to its end (or answers its replay).
      auto done = call(block ? cmd::block_save_as_finalization_command : cmd::finalize_save_as_operation_command,
                       block ? settle_input(row) : finalize_input(row));
      // The input still names the revision from before the kill. If the child had committed, this
      // is a replay; otherwise it is the first real run.
      EXPECT_EQ(ok(done)["finalizationState"], ended);
      EXPECT_EQ(stage(id), op_ended);
    }
  }
}

TEST_F(Crash, ContainmentsRetireTheCustodyWithTheOperation) {
  for (int round = 0; round < rounds; ++round) {
    // The window_p variant skips the presentation, so there is no presented finalization to
    // contain and the custody binding must identify the operation.
    for (bool window_p : {false, true}) {
      const std::string id = std::string(window_p ? "w" : "c") + std::to_string(round);
      SCOPED_TRACE(id);
      seed_operation(id);
      nlohmann::json input;
      if (window_p) {
        // Every value repeats what seed_operation stored, down to handle, consumer and runtime
        // generation 4.
        input = {{"operationId", id}, {"expectedOperationRevision", 6}, {"expectedCustodyRevision", 2},
                 {"receiptId", receipt_of(id)}, {"ownerType", "experiment"}, {"ownerId", "owner-1"},
                 {"channel", "primary"}, {"sourceFileRefId", "source-ref"}, {"sourcePathIdentityKey", "key:source"},
                 {"targetFileRefId", target_ref_of(id)}, {"targetPathIdentityKey", target_key_of(id)},
                 {"expectedProcessGeneration", old_generation}, {"expectedRuntimeHandle", "handle-1"},
                 {"expectedRuntimeConsumerId", "consumer-1"}, {"expectedRuntimeGeneration", 4}};
        auto in = *fs::decode_contain_pre_presentation_missing_binding_input(input);
        run_and_kill([&](db::Connection& conn) {
          (void)fs::contain_pre_presentation_missing_binding_save_as(conn, in, running_generation);
        }, delay());
      } else {
        presented(id);
        input = {{"operationId", id}, {"expectedOperationRevision", 6}, {"expectedFinalizationRevision", 0},
                 {"expectedCustodyRevision", 2}, {"receiptId", receipt_of(id)}};
        auto in = *fs::decode_contain_interrupted_save_as_input(input);
        run_and_kill([&](db::Connection& conn) {
          (void)fs::contain_interrupted_save_as_finalization(conn, in, running_generation);
        }, delay());
      }
      // Here the pair is the operation and its custody, which must be retired in the same
      // transaction as the stage change.
      EXPECT_EQ(stage(id) == "reconciliation_blocked", custody_state(id) == "process_generation_retired");
      ok(call(window_p ? cmd::contain_pre_presentation_missing_binding_save_as_command
                       : cmd::contain_interrupted_save_as_finalization_command,
              input));
      // Whether the child or the command did the work, both rows must now show the contained
      // state.
      EXPECT_EQ(stage(id), "reconciliation_blocked");
      EXPECT_EQ(custody_state(id), "process_generation_retired");
    }
  }
}

}  // namespace
}  // namespace save_as_test
