// Two writers on one action or review: the loser sees a conflict or the stored effect, never a
// second effect; a lock held past the busy timeout is a retryable storage failure.
#include <thread>

#include "db/reviews/lifecycle_stages.h"
#include "reviews/review_fixture.h"

namespace reviews_test {
namespace {

using Race = ReviewTest;
namespace rv = db::reviews;

// Ten rounds give the two threads several chances to overlap, each on a new action and review.
TEST_F(Race, TwoConnectionsRacingOneStageChangeItOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string id = std::string("d").append(std::to_string(round)), review = std::string("r").append(std::to_string(round));
    auto a1 = ok(planning(ok(prepare(soft_delete_input(id, review)))));
    // Both threads read this one input and neither changes it. Revision 1 and planning_committed
    // are where the planning above left the action.
    rv::OperationLogEffectInput in;
    in.lifecycle_action_id = id;
    in.expected_revision = 1;
    in.expected_stage = "planning_committed";
    in.target_title = "Title";
    in.summary = "Title moved to Review recycle area.";
    in.created_at = "2026-02-01T00:00:00.000Z";
    // Each writer fills its own slot, so the results need no lock; they are read only after both
    // joins.
    rv::ActionResult results[2];
    std::thread writers[2];
    for (int w = 0; w < 2; ++w)
      writers[w] = std::thread([&, w] {
        // Each thread opens its own connection, so the two meet at the database and not inside a
        // shared handle.
        auto conn = connect();
        results[w] = rv::record_review_lifecycle_operation_log(conn, in);
      });
    for (auto& t : writers) t.join();
    // The second writer finds the first one's row and answers it as a repeat.
    ASSERT_TRUE(results[0].has_value()) << results[0].error().message;
    ASSERT_TRUE(results[1].has_value()) << results[1].error().message;
    // Both must report 2. A second stage move would have taken the action to 3.
    EXPECT_EQ(results[0]->revision, 2);
    EXPECT_EQ(results[1]->revision, 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_logs WHERE lifecycle_action_id='" + id + "'"), 1);
  }
}

// p0 and p1 are different actions on the same default review, so only the pending rule can decide
// between them.
TEST_F(Race, TwoPreparesForOneReviewLeaveOnePendingAction) {
  rv::ActionResult results[2];
  std::thread writers[2];
  for (int w = 0; w < 2; ++w)
    writers[w] = std::thread([&, w] {
      auto in = rv::decode_prepare_input(soft_delete_input("p" + std::to_string(w)));
      auto conn = connect();
      results[w] = rv::prepare_review_lifecycle_action(conn, *in);
    });
  for (auto& t : writers) t.join();
  // Two optional-like results that differ in has_value mean exactly one writer won. Which one is
  // left open.
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  const auto& loser = results[0] ? results[1] : results[0];
  ASSERT_FALSE(loser.has_value());
  EXPECT_EQ(loser.error().code, "review_lifecycle_pending_conflict");
  EXPECT_EQ(count("SELECT COUNT(*) FROM review_lifecycle_actions"), 1);
}

TEST_F(Race, ALockPastTheBusyTimeoutIsARetryableStorageFailure) {
  auto a0 = ok(prepare(soft_delete_input("d1")));
  auto holder = connect();
  // BEGIN IMMEDIATE takes the write lock at once. A plain BEGIN would not take it before the first
  // write, and the planning call could go through.
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE;").has_value());
  // Waits out the busy timeout before it fails, so this test takes at least that long.
  auto a = planning(a0);
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["code"], "review_lifecycle_storage_failure");
  EXPECT_EQ(a.value["retryable"], true);
  EXPECT_EQ(a.value["message"], "Planning stage begin failed: database is locked");
  ASSERT_TRUE(holder.execute_batch("ROLLBACK;").has_value());
  // The same a0 works once the lock is gone, which shows that the failed attempt changed neither
  // revision nor stage.
  EXPECT_TRUE(planning(a0).ok);
}

}  // namespace
}  // namespace reviews_test
