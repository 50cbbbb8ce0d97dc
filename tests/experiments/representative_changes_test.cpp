// Adding, removing and reordering representative runs: positions, timestamps, refusals that
// change nothing, and writers that meet each other.
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "db/experiments/representative_commands.h"
#include "representative_test_fixture.h"

namespace {

using namespace representative_test;

// Four live runs in e1 with no relations, so each test starts from positions it sets itself.
class RepresentativeChanges : public RepresentativeTest {
 protected:
  void SetUp() override {
    RepresentativeTest::SetUp();
    seed_experiment("e1");
    seed_runs("e1", {"a", "b", "c", "d"});
  }
};

TEST_F(RepresentativeChanges, AddAppendsWithTheCallersIdAndTime) {
  auto first = add("rel-a", "e1", "a", "first");
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value.dump(),
            R"({"id":"rel-a","experimentId":"e1","runId":"a","sortOrder":0,"createdAt":"first","updatedAt":"first"})");
  auto second = add("", "e1", "b", "");  // ids and times are stored as given, empty ones too
  ASSERT_TRUE(second.ok) << second.value;
  // One relation already sits at 0, so the new one goes behind it at 1.
  EXPECT_EQ(second.value["sortOrder"], 1);
  EXPECT_EQ(second.value["id"], "");
  EXPECT_EQ(updated_at("rel-a"), "first");  // an add leaves the others alone
}

TEST_F(RepresentativeChanges, AddWithARelationIdInUseFailsAtTheInsert) {
  // The relations made by choose are named "rel-" plus the run id, so rel-a is now taken. Run b
  // itself is free, which lets the add pass the run check and fail only on the unique id.
  choose("e1", {"a"});
  auto before = snapshot();
  auto r = add("rel-a", "e1", "b");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            "REPRESENTATIVE_RUN_DATABASE_ERROR: insert representative relation: UNIQUE constraint failed: "
            "experiment_representative_runs.id");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RepresentativeChanges, RemoveClosesTheRanksAndStampsTheRest) {
  struct Case {
    const char* label;
    std::vector<std::string> selected;
    const char* run;
    int former_position;
    std::vector<std::string> after;
  };
  // In the case "middle of four", b leaves position 1, so c moves from 2 to 1 and d from 3 to 2,
  // while a stays at 0.
  const Case cases[] = {
      {"first of three", {"a", "b", "c"}, "a", 0, {"b@0", "c@1"}},
      {"middle of four", {"a", "b", "c", "d"}, "b", 1, {"a@0", "c@1", "d@2"}},
      {"last of three", {"a", "b", "c"}, "c", 2, {"a@0", "b@1"}},
      {"the only one", {"d"}, "d", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases reuse the same runs and relation ids, so the rows of the previous case must go
    // first.
    exec("DELETE FROM experiment_representative_runs");
    choose("e1", c.selected);
    auto r = remove("e1", c.run, "removed-at");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["id"], std::string("rel-") + c.run);
    EXPECT_EQ(r.value["sortOrder"], c.former_position);
    EXPECT_EQ(r.value["updatedAt"], t0);  // the relation as it was before the delete
    EXPECT_EQ(positions("e1"), c.after);
    for (const auto& run : c.selected) {
      if (run == c.run) continue;
      // Relations that did not move are stamped too: in "last of three", a and b keep 0 and 1 but
      // still get the new time.
      EXPECT_EQ(updated_at("rel-" + run), "removed-at") << run;
    }
  }
}

TEST_F(RepresentativeChanges, RemoveRefusesWithoutChangingAnything) {
  choose("e1", {"a", "b"});
  // Run b keeps its relation, yet the removal is refused because the run is deleted. Run c is live
  // but not chosen, and "none" does not exist, so the three cases give three different codes.
  exec("UPDATE experiment_runs SET deleted_at = 'x' WHERE id = 'b'");
  auto before = snapshot();
  struct Case {
    const char* run;
    const char* answer;
  };
  for (const Case& c : {Case{"c", "REPRESENTATIVE_RUN_RELATION_NOT_FOUND"}, Case{"b", "REPRESENTATIVE_RUN_DELETED"},
                        Case{"none", "REPRESENTATIVE_RUN_NOT_FOUND"}}) {
    SCOPED_TRACE(c.run);
    auto r = remove("e1", c.run);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.answer);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(RepresentativeChanges, SetOrderRewritesOnlyWhenTheOrderChanges) {
  // An experiment without relations accepts the empty order and reports it as unchanged.
  auto empty = set_order("e1", {});
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(empty.value.dump(), R"({"representativeRuns":[],"changed":false})");

  choose("e1", {"a", "b", "c"});
  auto before = snapshot();
  auto same = set_order("e1", {"a", "b", "c"});
  ASSERT_TRUE(same.ok) << same.value;
  EXPECT_EQ(same.value["changed"], false);
  EXPECT_EQ(same.value["representativeRuns"].size(), 3u);
  EXPECT_EQ(snapshot(), before);  // timestamps untouched

  auto reversed = set_order("e1", {"c", "b", "a"}, "reordered");
  ASSERT_TRUE(reversed.ok) << reversed.value;
  EXPECT_EQ(reversed.value["changed"], true);
  // Joins run, position and time into one text per relation. Note b: it stays at 1 in the reversed
  // order but is stamped like the others, since a changed order rewrites every relation.
  std::vector<std::string> got;
  for (const auto& rel : reversed.value["representativeRuns"])
    got.push_back(rel["runId"].get<std::string>() + "@" + std::to_string(rel["sortOrder"].get<int>()) + "@" +
                  rel["updatedAt"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"c@0@reordered", "b@1@reordered", "a@2@reordered"}));
}

TEST_F(RepresentativeChanges, SetOrderRefusesAnyOtherSetWithoutWriting) {
  seed_experiment("e2");
  seed_runs("e2", {"x"});
  choose("e1", {"a", "b"});
  choose("e2", {"x"});
  struct Case {
    const char* label;
    std::vector<std::string> order;
    const char* answer;
  };
  // The order must name exactly the chosen runs, each once. Repeats are tested before membership:
  // {"zz", "zz", "a"} also holds an unknown id and leaves out b, but the answer is the duplicate
  // code.
  const Case cases[] = {
      {"one left out", {"b"}, "REPRESENTATIVE_RUN_ORDER_INVALID"},
      {"an extra live run", {"b", "a", "c"}, "REPRESENTATIVE_RUN_ORDER_INVALID"},
      {"a run of another experiment", {"b", "x"}, "REPRESENTATIVE_RUN_ORDER_INVALID"},
      {"an unknown id", {"b", "zz"}, "REPRESENTATIVE_RUN_ORDER_INVALID"},
      {"a repeated id, before anything is read", {"b", "b"}, "REPRESENTATIVE_RUN_DUPLICATE_ORDER_INPUT"},
      {"a repeated id that is also foreign", {"zz", "zz", "a"}, "REPRESENTATIVE_RUN_DUPLICATE_ORDER_INPUT"},
  };
  auto before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = set_order("e1", c.order);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.answer);
    EXPECT_EQ(snapshot(), before);
  }
  // Run a keeps its relation, so both orders below name the full set and only the deleted state
  // can refuse them.
  exec("UPDATE experiment_runs SET deleted_at = 'x' WHERE id = 'a'");
  EXPECT_EQ(set_order("e1", {"b", "a"}).value, "REPRESENTATIVE_RUN_DELETED");
  EXPECT_EQ(set_order("e1", {"a", "b"}).value, "REPRESENTATIVE_RUN_DELETED");  // even when unchanged
}

// A position write that fails once the rows have been parked (by the reorder's shift, or by the
// delete trigger's first pass): the whole command is undone.
TEST_F(RepresentativeChanges, AFailureAfterRowsWereParkedLeavesEveryRowAsBefore) {
  choose("e1", {"a", "b", "c"});
  // The trigger aborts any write of position 1. Reversing a, b, c writes b back to 1 after
  // parking, and removing a brings c from 2 to 1, so both commands run into it.
  exec("CREATE TRIGGER fail_second_write BEFORE UPDATE OF sort_order ON experiment_representative_runs "
       "WHEN NEW.sort_order = 1 BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  // The second command can use the same rows because the first one has been undone completely.
  for (const char* command : {"reorder", "remove"}) {
    SCOPED_TRACE(command);
    auto before = snapshot();
    auto r = std::string(command) == "reorder" ? set_order("e1", {"c", "b", "a"}) : remove("e1", "a");
    EXPECT_FALSE(r.ok);
    // The step in the message tells where the write failed. A removal renumbers inside the delete
    // trigger, so its failure is reported by the delete statement itself.
    const char* step = std::string(command) == "reorder" ? "write representative order" : "remove representative relation";
    EXPECT_EQ(r.value, std::string("REPRESENTATIVE_RUN_DATABASE_ERROR: ") + step + ": injected failure");
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(RepresentativeChanges, ConcurrentAddsTakeSuccessivePositions) {
  // Calls the command function directly with a CommandCall of its own in each thread. Each reply
  // has its own variable, which is read only after the join.
  auto add_directly = [this](const std::string& run, shell::Reply& out) {
    shell::CommandCall call(shell_, "db_add_representative_run", "main");
    call.set_value("input", {{"relationId", "rel-" + run}, {"experimentId", "e1"}, {"runId", run}, {"occurredAt", t0}});
    out = db::experiments::db_add_representative_run(call);
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    exec("DELETE FROM experiment_representative_runs");
    shell::Reply first, second;
    // std::thread copies its arguments, so std::ref is needed for the reply to reach the outer
    // variable.
    std::thread one(add_directly, "a", std::ref(first));
    std::thread two(add_directly, "b", std::ref(second));
    one.join();
    two.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    // Either thread may come first, so the positions are compared as a set. If both adds had taken
    // 0, the set would hold one element and the comparison would fail.
    std::set<std::int64_t> taken{(*first)["sortOrder"].get<std::int64_t>(), (*second)["sortOrder"].get<std::int64_t>()};
    EXPECT_EQ(taken, (std::set<std::int64_t>{0, 1}));
  }
}

// Another writer holds the lock: the change gives up after the busy time-out instead of hanging,
// and the plain reads are not held up at all.
TEST_F(RepresentativeChanges, AHeldWriteLockFailsChangesAfterTheTimeOutButNotReads) {
  choose("e1", {"a"});
  auto holder = connect();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, and it is held until the ROLLBACK at the
  // end. The update gives each title its own value, so it changes no title.
  ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE; UPDATE experiments SET title = title;").has_value());
  EXPECT_TRUE(list("e1").ok);
  EXPECT_TRUE(aggregate("e1").ok);
  // The steady clock is not affected by adjustments of the system time.
  const auto start = std::chrono::steady_clock::now();
  auto r = add("rel-b", "e1", "b");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  // The add fails while opening its transaction, before any of its checks or writes.
  EXPECT_EQ(r.value, "REPRESENTATIVE_RUN_DATABASE_ERROR: begin immediate transaction: database is locked");
  // Only a lower bound is checked, so a slow machine cannot make this fail.
  EXPECT_GE(waited, std::chrono::seconds(4));
  ASSERT_TRUE(holder.execute_batch("ROLLBACK;").has_value());
}

}  // namespace
