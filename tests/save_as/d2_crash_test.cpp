// A process killed during a burst of D2 commits or confirmations leaves every operation either
// untouched or settled with all of its rows: the file reference, the update and the event are
// one transaction.
#include "save_as/d2_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "db/save_as/save_as.h"

namespace d2_test {
namespace {

namespace sa = db::save_as;

constexpr int burst = 12;
constexpr int rounds = 4;

class D2CrashTest : public D2Test {
 protected:
  // Runs `work` in a child process and kills it after `delay_us`. The child works on a fresh
  // thread, whose connection cache is empty: no connection of the parent crosses the fork.
  void run_and_kill(const std::function<void()>& work, int delay_us) {
    pid_t pid = fork();
    if (pid == 0) {
      std::thread worker(work);
      worker.join();
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    usleep(static_cast<useconds_t>(delay_us));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  // Built by appending: GCC 12 warns falsely (-Wstringop-overflow) on the chained operator+ here.
  std::string id(int round, int i) {
    std::string text = "r";
    text.append(std::to_string(round)).append("-").append(std::to_string(i));
    return text;
  }

  // Rounds of a burst killed at a random moment. `prepare` makes one operation and answers its
  // input; `send` runs each input in the child; afterwards every operation is either still in
  // `untouched` with no file reference and no row counted by `row_sql`, or in `settled` with one
  // of each.
  void kill_bursts(unsigned seed, const std::function<nlohmann::json(const std::string&)>& prepare,
                   const std::function<void(const nlohmann::json&)>& send, const char* untouched,
                   const char* settled, const std::string& row_sql) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay(0, 40000);
    for (int round = 0; round < rounds; ++round) {
      std::vector<nlohmann::json> inputs;
      for (int i = 0; i < burst; ++i) inputs.push_back(prepare(id(round, i)));
      if (HasFailure()) return;
      run_and_kill([&] {
        for (const auto& in : inputs) send(in);
      }, delay(random));
      for (int i = 0; i < burst; ++i) {
        const std::string op = id(round, i);
        SCOPED_TRACE(op);
        const auto stage = column("manuscript_save_as_operations", "stage", "operation_id", op);
        const auto refs = count("SELECT COUNT(*) FROM file_refs WHERE id=?1", {"save-as-d2-" + op});
        const auto rows = count(row_sql, {op});
        const int expected = stage == untouched ? 0 : 1;
        if (expected == 1) {
          EXPECT_EQ(stage, settled);
        }
        EXPECT_EQ(refs, expected);
        EXPECT_EQ(rows, expected);
      }
    }
  }
};

TEST_F(D2CrashTest, KilledDuringACommitBurstEveryOperationIsWholeOrUntouched) {
  kill_bursts(
      2026,
      [&](const std::string& op) -> nlohmann::json {
        insert_operation(operation_row(op));
        return {{"operationId", op}, {"expected", expectation(op)}};
      },
      [&](const nlohmann::json& in) { as_producer(sa::atomic_commit_save_as_d2_command, in); }, "d1_confirmed",
      "d2_confirmed", "SELECT COUNT(*) FROM save_as_reconciliation_audit_events WHERE operation_id=?1");
}

TEST_F(D2CrashTest, KilledDuringAConfirmBurstEveryOperationIsWholeOrStillContained) {
  kill_bursts(
      7,
      [&](const std::string& op) -> nlohmann::json {
        insert_operation(operation_row(op, "d2_commit_unknown"));
        write_target(op);
        auto contained = as_successor(sa::contain_unknown_save_as_d2_command,
                                      {{"operationId", op}, {"expected", expectation(op)}, {"actionId", "contain:" + op}});
        EXPECT_TRUE(contained.ok) << contained.value.dump();
        return {{"operationId", op},
                {"expected", expectation(op)},
                {"containmentFenceToken", contained.value["operation"]["containmentFenceToken"]},
                {"actionId", "confirm:" + op}};
      },
      [&](const nlohmann::json& in) { as_successor(sa::confirm_contained_save_as_d2_command, in); },
      "d2_reconciliation_contained", "d2_reconciled_terminal",
      "SELECT COUNT(*) FROM save_as_reconciliation_action_receipts WHERE operation_id=?1 AND action_type='confirm'");
}

}  // namespace
}  // namespace d2_test
