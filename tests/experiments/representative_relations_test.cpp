// The relation list, the run check and its precedence, and the position rewrite.
#include <regex>

#include <gtest/gtest.h>

#include "db/experiments/representative_relations.h"
#include "representative_test_fixture.h"

namespace {

using namespace representative_test;
using db::experiments::map_experiment_run_error;
using db::experiments::rewrite_representative_order;

// Each test seeds its own experiments and runs, as the states they need differ.
class RepresentativeRelations : public RepresentativeTest {};

TEST_F(RepresentativeRelations, ListsRelationsByPositionWithEveryField) {
  seed_experiment("e1");
  seed_runs("e1", {"a", "b"});
  auto empty = list("e1");
  ASSERT_TRUE(empty.ok) << empty.value;
  EXPECT_EQ(empty.value, Json::array());

  // b is added before a, so a list sorted by id or by run would come out in the wrong order.
  ASSERT_TRUE(add("rel-b", "e1", "b", "at-b").ok);
  ASSERT_TRUE(add("rel-a", "e1", "a", "at-a").ok);
  exec("UPDATE experiment_runs SET deleted_at = 'x' WHERE id = 'b'");  // a deleted run is still listed
  auto listed = list("e1");
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value.dump(),
            R"([{"id":"rel-b","experimentId":"e1","runId":"b","sortOrder":0,"createdAt":"at-b","updatedAt":"at-b"},)"
            R"({"id":"rel-a","experimentId":"e1","runId":"a","sortOrder":1,"createdAt":"at-a","updatedAt":"at-a"}])");
}

TEST_F(RepresentativeRelations, ListAndAggregateRefuseAMissingOrDeletedExperiment) {
  seed_experiment("e1");
  seed_runs("e1", {"a"});
  choose("e1", {"a"});
  exec("UPDATE experiments SET deleted_at = 'x' WHERE id = 'e1'");
  // Both reading commands must give the same answers for the experiment, although e1 still has a
  // relation to show.
  for (const char* command : {"db_list_representative_runs", "db_get_representative_run_aggregate"}) {
    SCOPED_TRACE(command);
    auto missing = call(command, {{"experimentId", "e-none"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "REPRESENTATIVE_EXPERIMENT_NOT_FOUND");
    auto deleted = call(command, {{"experimentId", "e1"}});
    EXPECT_FALSE(deleted.ok);
    EXPECT_EQ(deleted.value, "REPRESENTATIVE_EXPERIMENT_DELETED");
    auto mistyped = call(command, {{"experimentId", 7}});
    EXPECT_FALSE(mistyped.ok);
    // rfind with start 0 matches only at the beginning, so this is a prefix test; the detail after
    // it is left open.
    EXPECT_EQ(mistyped.value.get<std::string>().rfind("invalid args `experimentId` for command `" + std::string(command) + "`", 0), 0u)
        << mistyped.value;
  }
}

TEST_F(RepresentativeRelations, AMistypedColumnFailsTheReadAtItsStep) {
  seed_experiment("e1");
  seed_runs("e1", {"a"});
  choose("e1", {"a"});
  // A blob stays a blob in a text column, because SQLite's type affinity does not convert it.
  exec("UPDATE experiment_representative_runs SET created_at = X'35'");
  auto listed = list("e1");
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.value, "REPRESENTATIVE_RUN_DATABASE_ERROR: collect relation list: column created_at is not text");
  // created_at is still corrupt, but the experiment is checked before the relations are read, so
  // the error now names the earlier step.
  exec("UPDATE experiments SET project_id = X'33' WHERE id = 'e1'");
  listed = list("e1");
  EXPECT_EQ(listed.value, "REPRESENTATIVE_RUN_DATABASE_ERROR: validate Experiment: column project_id is not text");
}

// The run check through the add command: each code, and which one wins when several apply.
TEST_F(RepresentativeRelations, RunCheckReportsTheFirstFailureInOrder) {
  seed_experiment("e1");
  seed_experiment("e2");
  seed_experiment("e3", "p2");
  seed_runs("e1", {"ok", "dup", "dup-deleted", "gone", "wrong-project"});
  seed_runs("e2", {"other-live", "other-deleted"});
  seed_runs("e3", {"other-project"}, "p2");
  choose("e1", {"dup", "dup-deleted"});
  // Run dup-deleted keeps its relation, which makes it both deleted and already chosen.
  exec("UPDATE experiment_runs SET deleted_at = 'x' WHERE id IN ('dup-deleted', 'gone', 'other-deleted')");
  {
    // The foreign keys are switched off so that the run can be given a project that does not match
    // its experiment. The setting belongs to this one connection and does not carry over to
    // others.
    auto conn = connect();
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys = OFF; UPDATE experiment_runs SET project_id = 'p9' "
                                   "WHERE id = 'wrong-project'").has_value());
  }
  struct Case {
    const char* run;
    const char* answer;
  };
  // Together the cases fix the order of the checks: missing, deleted, other parent, other project,
  // already chosen. A run that fails several of them shows which one comes first.
  const Case cases[] = {
      {"ok", "ok"},
      {"none", "REPRESENTATIVE_RUN_NOT_FOUND"},
      {"gone", "REPRESENTATIVE_RUN_DELETED"},
      {"other-deleted", "REPRESENTATIVE_RUN_DELETED"},  // deleted wins over another parent
      {"other-live", "REPRESENTATIVE_RUN_PARENT_MISMATCH"},
      {"other-project", "REPRESENTATIVE_RUN_PARENT_MISMATCH"},  // parent wins over project
      {"wrong-project", "REPRESENTATIVE_RUN_PROJECT_MISMATCH"},
      {"dup", "REPRESENTATIVE_RUN_ALREADY_SELECTED"},
      {"dup-deleted", "REPRESENTATIVE_RUN_DELETED"},  // deleted wins over already selected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    auto before = snapshot();
    // The relation id is new in every case, so a refusal can only come from the run check and not
    // from a clash of ids.
    auto r = add(std::string("new-") + c.run, "e1", c.run);
    EXPECT_EQ(r.ok ? std::string("ok") : r.value.get<std::string>(), c.answer);
    // The accepted run adds a row, so the comparison applies to refusals only.
    if (!r.ok) {
      EXPECT_EQ(snapshot(), before);
    }
  }
  // A deleted experiment wins over everything, the run check included.
  exec("UPDATE experiments SET deleted_at = 'x' WHERE id = 'e1'");
  EXPECT_EQ(add("x", "e1", "none").value, "REPRESENTATIVE_EXPERIMENT_DELETED");
  EXPECT_EQ(remove("e1", "none").value, "REPRESENTATIVE_EXPERIMENT_DELETED");
  // In a live experiment the repeated id would give the duplicate code, so the experiment is
  // checked even before the list.
  EXPECT_EQ(set_order("e1", {"none", "none"}).value, "REPRESENTATIVE_EXPERIMENT_DELETED");
  EXPECT_EQ(add("x", "e-none", "ok").value, "REPRESENTATIVE_EXPERIMENT_NOT_FOUND");
}

TEST(MapExperimentRunError, RenamesTheFiveCodesAndPassesOtherTextsThrough) {
  // Only a whole, exact match is renamed. The code with a trailing space passes through unchanged,
  // as does a longer message that merely mentions ExperimentRun.
  const std::pair<const char*, const char*> cases[] = {
      {"EXPERIMENT_RUN_NOT_FOUND", "REPRESENTATIVE_RUN_NOT_FOUND"},
      {"EXPERIMENT_RUN_DELETED", "REPRESENTATIVE_RUN_DELETED"},
      {"EXPERIMENT_RUN_PARENT_NOT_FOUND", "REPRESENTATIVE_EXPERIMENT_NOT_FOUND"},
      {"EXPERIMENT_RUN_PARENT_DELETED", "REPRESENTATIVE_EXPERIMENT_DELETED"},
      {"EXPERIMENT_RUN_PROJECT_MISMATCH", "REPRESENTATIVE_RUN_PROJECT_MISMATCH"},
      {"EXPERIMENT_RUN_NOT_FOUND ", "EXPERIMENT_RUN_NOT_FOUND "},
      {"failed to validate ExperimentRun state: disk I/O error", "failed to validate ExperimentRun state: disk I/O error"},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from);
    EXPECT_EQ(map_experiment_run_error(from), to);
  }
}

// Rows stored in reverse position order: SQLite checks the unique position index in rowid
// order, so any pass that moved rows onto taken positions would fail here.
class ReverseStoredRelations : public RepresentativeTest {
 protected:
  void SetUp() override {
    RepresentativeTest::SetUp();
    seed_experiment("e1");
    seed_runs("e1", {"a", "b", "c", "d"});
    const char* runs[] = {"a", "b", "c", "d"};
    // Counting down stores d at 3 first and a at 0 last, so the rowids run against the positions.
    for (int pos = 3; pos >= 0; --pos) {
      const std::string run = runs[pos];
      exec("INSERT INTO experiment_representative_runs (id, experiment_id, run_id, sort_order, created_at, updated_at) "
           "VALUES (?1, 'e1', ?2, ?3, ?4, ?4)",
           {"rel-" + run, run, static_cast<std::int64_t>(pos), std::string(t0)});
    }
  }

  // Calls the rewrite on its own, without the checks of the command. The caller owns the
  // transaction: it is committed only on success and otherwise rolled back when tx is destroyed.
  // tx is declared after conn so that it goes first, while the connection is still open.
  std::expected<void, std::string> rewrite(const std::vector<std::string>& runs) {
    auto conn = connect();
    auto tx = db::Transaction::begin_immediate(conn);
    auto r = rewrite_representative_order(conn, "e1", runs, t1);
    if (r && tx) (void)tx->commit();
    return r;
  }
};

TEST_F(ReverseStoredRelations, RewriteAssignsListPositionsAndStampsEveryRelation) {
  // In a full reversal each target is held by another row, for example d goes from 3 to 0 while a
  // is still there. Writing the final positions directly would break the unique index.
  ASSERT_TRUE(rewrite({"d", "c", "b", "a"}).has_value());
  EXPECT_EQ(positions("e1"), (std::vector<std::string>{"d@0", "c@1", "b@2", "a@3"}));
  for (const char* rel : {"rel-a", "rel-b", "rel-c", "rel-d"}) EXPECT_EQ(updated_at(rel), t1) << rel;

  auto before = snapshot();
  // The empty list succeeds although four relations exist.
  EXPECT_TRUE(rewrite({}).has_value());  // nothing executed, nothing stamped
  // x has no relation in e1. Whatever was written for the list before the failure disappears with
  // the uncommitted transaction.
  EXPECT_EQ(rewrite({"d", "c", "x", "a"}).error(), "REPRESENTATIVE_RUN_ORDER_INVALID");
  EXPECT_EQ(snapshot(), before);  // rolled back with the caller's transaction
}

TEST_F(ReverseStoredRelations, DeleteTriggerClosesTheGapWithTheDatabaseClock) {
  // Plain SQL with no command around it, so the trigger alone closes the gap. After the delete d
  // is at 3 and c at 2; a single pass that lowered each by one would reach d first and collide
  // with c.
  exec("DELETE FROM experiment_representative_runs WHERE id = 'rel-b'");
  EXPECT_EQ(positions("e1"), (std::vector<std::string>{"a@0", "c@1", "d@2"}));
  // a lies before the gap and keeps its time. The remove command differs here, as it stamps every
  // remaining relation.
  EXPECT_EQ(updated_at("rel-a"), t0);
  for (const char* moved : {"rel-c", "rel-d"}) {
    SCOPED_TRACE(moved);
    // The time comes from the database and cannot be predicted, so only its form is checked: date,
    // one space, time to the second.
    EXPECT_TRUE(std::regex_match(updated_at(moved), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  }
}

// Each command starts from the rows the previous one left, so an error in one step would show in
// the next.
TEST_F(ReverseStoredRelations, CommandsKeepPositionsDense) {
  auto reversed = set_order("e1", {"d", "c", "b", "a"});
  ASSERT_TRUE(reversed.ok) << reversed.value;
  EXPECT_EQ(positions("e1"), (std::vector<std::string>{"d@0", "c@1", "b@2", "a@3"}));
  auto removed = remove("e1", "c");
  ASSERT_TRUE(removed.ok) << removed.value;
  // c leaves position 1, so b moves from 2 to 1 and a from 3 to 2.
  EXPECT_EQ(positions("e1"), (std::vector<std::string>{"d@0", "b@1", "a@2"}));
  auto cleaned = cleanup("experimentRun", "d");
  ASSERT_TRUE(cleaned.ok) << cleaned.value;
  // d held position 0, so both remaining relations move down by one.
  EXPECT_EQ(positions("e1"), (std::vector<std::string>{"b@0", "a@1"}));
}

}  // namespace
