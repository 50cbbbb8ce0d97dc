// A process killed at any moment of a stage command leaves the action's stage and its effects
// agreeing, and the action can then be driven to completion with exactly one log and one entry.

#include <random>

#include "db/database.h"
#include "reviews/review_fixture.h"
#include "support/headless_process.h"

namespace reviews_test {
namespace {

// Adds what a kill test needs to the fixture: the raw request line for the child process, a check
// that stage and effects agree, and a driver that completes the action from whatever stage it
// finds stored.
class Crash : public ReviewTest {
 protected:
  // The child works under root_, the fixture's own root, because the readbacks made in process
  // afterwards have to see what it managed to write before it died.
  void send_and_kill(const std::string& line, int delay_us) { test_support::send_and_kill_headless(root_, line, delay_us); }

  // Builds the request as one line of JSON: dump() without an indent writes no line breaks and
  // escapes those inside strings. The id can stay 1 because each call of send_and_kill passes a
  // single request.
  std::string request(const char* cmd, const nlohmann::json& input) {
    return nlohmann::json{{"id", 1}, {"cmd", cmd}, {"payload", {{"input", input}}}}.dump();
  }

  // The stage and the effects of one soft delete agree.
  void expect_consistent(const std::string& id) {
    auto action = ok(run(cmd::readback_review_lifecycle_action_command, {{"lifecycleActionId", id}}));
    // Null means the prepare did not land, so there is no stage to compare. finish() then prepares
    // the action itself.
    if (action.is_null()) return;
    auto rank = std::string(action["currentStage"]);
    // Ranks the stages in the order they are reached. A stage not named here counts as 4, which
    // stands for completed.
    int stage = rank == "prepared" ? 0 : rank == "planning_committed" ? 1 : rank == "operation_log_recorded" ? 2
              : rank == "recycle_effect_recorded" ? 3 : 4;
    // Each stage move adds one to the revision and this test records no failures, so revision and
    // rank are equal. A recorded retryable failure would raise the revision without moving the
    // stage and break this equality.
    EXPECT_EQ(action["revision"], stage);
    EXPECT_EQ(action["committedPlanningRevision"].is_null(), stage < 1);
    // The log belongs to rank 2 and the entry to rank 3. At planning_committed both counts must be
    // 0, at operation_log_recorded they must be 1 and 0, and from recycle_effect_recorded on both
    // are 1.
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE lifecycle_action_id='" + id + "'"), stage >= 2 ? 1 : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries WHERE created_by_lifecycle_action_id='" + id + "'"), stage >= 3 ? 1 : 0);
  }

  // Drives the action on from its stored stage, as the interface does after a restart.
  void finish(const std::string& id) {
    auto action = ok(run(cmd::readback_review_lifecycle_action_command, {{"lifecycleActionId", id}}));
    // Uses the same id and review as the killed request, so the action is the one the kill cut
    // short.
    if (action.is_null()) action = ok(prepare(soft_delete_input(id, "review-" + id)));
    // These are separate ifs, not an else chain: each step replaces action with its reply, so the
    // next test sees the new stage. An action found at planning_committed runs the last three
    // steps.
    if (action["currentStage"] == "prepared") action = ok(planning(action));
    if (action["currentStage"] == "planning_committed") action = ok(operation_log(action));
    if (action["currentStage"] == "operation_log_recorded") action = ok(recycle_create(action));
    if (action["currentStage"] == "recycle_effect_recorded") action = ok(complete(action));
    EXPECT_EQ(action["terminalResult"], "completed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE lifecycle_action_id='" + id + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM recycle_entries WHERE created_by_lifecycle_action_id='" + id + "'"), 1);
  }
};

// Eight rounds of five stages give 40 kills, each on its own action and review, such as k3-2 on
// review-k3-2, so no pending action blocks the next.
TEST_F(Crash, KilledDuringAnyStageTheActionResumesWithOneLogAndOneEntry) {
  int applied = 0, not_applied = 0;
  // The fixed seed repeats the same delays on every run, but where in the command a kill lands
  // still depends on how fast the process gets there.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay(0, 30000);
  for (int round = 0; round < 8; ++round) {
    for (int killed_stage = 0; killed_stage < 5; ++killed_stage) {
      const std::string id = std::string("k").append(std::to_string(round)).append("-").append(std::to_string(killed_stage));
      SCOPED_TRACE(id);
      auto in = soft_delete_input(id, "review-" + id);
      // Holds the last reply received in process. It is still null when the prepare itself is
      // killed.
      nlohmann::json action = nullptr;
      // Walk the stages in process until the one to be killed, which runs in marlune-headless.
      for (int stage = 0; stage <= killed_stage; ++stage) {
        nlohmann::json expectation{{"lifecycleActionId", id}};
        // Only stage 0 has no earlier reply. The later stages must name the revision and stage
        // they expect to move from, or the command refuses them.
        if (!action.is_null()) {
          expectation["expectedRevision"] = action["revision"];
          expectation["expectedStage"] = action["currentStage"];
        }
        std::string line;
        if (stage == 0) {
          line = request("prepare_review_lifecycle_action", in);
        } else if (stage == 1) {
          // This is the same pair that planning() commits in process, so the killed command and
          // the resumed one ask for the same change.
          expectation["committedPlanningEpoch"] = "epoch-1";
          expectation["committedPlanningRevision"] = "8";
          line = request("record_review_lifecycle_planning_commit", expectation);
        } else if (stage == 2) {
          expectation["targetTitle"] = "Review one";
          expectation["summary"] = "Review one moved to Review recycle area.";
          expectation["createdAt"] = in["targetReviewUpdatedAt"];
          line = request("record_review_lifecycle_operation_log", expectation);
        } else if (stage == 3) {
          expectation["title"] = "Review one";
          expectation["deletedAt"] = in["targetReviewDeletedAt"];
          line = request("record_review_lifecycle_recycle_create", expectation);
        } else {
          line = request("complete_review_lifecycle_action", expectation);
        }
        // Only the last step of the walk goes to the child, and action is not updated after it, so
        // it still holds the state from before the kill.
        if (stage == killed_stage) {
          send_and_kill(line, delay(random));
        } else if (stage == 0) {
          action = ok(prepare(in));
        } else if (stage == 1) {
          action = ok(planning(action));
        } else if (stage == 2) {
          action = ok(operation_log(action));
        } else {
          action = ok(recycle_create(action));
        }
      }
      // Must run before finish(), which would complete the missing stages and hide a mismatch.
      expect_consistent(id);
      {
        auto after = ok(run(cmd::readback_review_lifecycle_action_command, {{"lifecycleActionId", id}}));
        // A missing action counts as -1, so a prepare that landed at revision 0 still shows as a
        // rise.
        int before_revision = action.is_null() ? -1 : action["revision"].get<int>();
        int now_revision = after.is_null() ? -1 : after["revision"].get<int>();
        // The conditional yields one of the two counters itself, not a copy, so the increment
        // reaches the variable.
        ++(now_revision > before_revision ? applied : not_applied);
      }
      finish(id);
    }
  }
  // Both outcomes of a kill are exercised: the command's transaction either landed whole or not at all.
  RecordProperty("killed_commands_applied", applied);
  // Both tallies are only recorded as test properties. The split depends on timing, so the test
  // does not fail on it.
  RecordProperty("killed_commands_not_applied", not_applied);
}

}  // namespace
}  // namespace reviews_test
