// Clean-up of every representative relation of an experiment or of a run.
#include <algorithm>

#include <gtest/gtest.h>

#include "representative_test_fixture.h"

namespace {

using namespace representative_test;

// Runs r, s and t belong to e1 and u belongs to e2, so a test can tell the cleaned experiment from
// an untouched one.
class RepresentativeCleanup : public RepresentativeTest {
 protected:
  void SetUp() override {
    RepresentativeTest::SetUp();
    seed_experiment("e1");
    seed_experiment("e2");
    seed_runs("e1", {"r", "s", "t"});
    seed_runs("e2", {"u"});
  }

  // Used for the reply's id lists whose order these tests leave open. It works on a copy, so the
  // reply stays as it was.
  static std::vector<std::string> sorted(const Json& texts) {
    auto out = texts.get<std::vector<std::string>>();
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RepresentativeCleanup, ARunChosenByTwoExperimentsLeavesBothDense) {
  choose("e1", {"r", "s", "t"});
  // Leaves u at position 0 of e2, so the extra relation inserted below takes position 1.
  choose("e2", {"u"});
  // A run may be chosen by an experiment it does not belong to only through older data.
  exec("INSERT INTO experiment_representative_runs VALUES ('rel-e2-r', 'e2', 'r', 1, ?1, ?1)", {std::string(t0)});
  auto r = cleanup("experimentRun", "r", "cleaned");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["removedCount"], 2);
  EXPECT_EQ(r.value["relationIds"], (Json{"rel-r", "rel-e2-r"}));  // e1 sorts before e2
  EXPECT_EQ(sorted(r.value["experimentIds"]), (std::vector<std::string>{"e1", "e2"}));
  // Two relations are removed but they share one run, which is listed once.
  EXPECT_EQ(r.value["runIds"], (Json{"r"}));
  // In e1, s moves from 1 to 0 and t from 2 to 1.
  EXPECT_EQ(positions("e1"), (std::vector<std::string>{"s@0", "t@1"}));
  EXPECT_EQ(positions("e2"), (std::vector<std::string>{"u@0"}));
  // u never moved, yet it is stamped because its experiment lost a relation.
  for (const char* rel : {"rel-s", "rel-t", "rel-u"}) EXPECT_EQ(updated_at(rel), "cleaned") << rel;
}

TEST_F(RepresentativeCleanup, AnExperimentLosesAllItsRelationsAndOthersAreUntouched) {
  choose("e1", {"t", "r", "s"});
  choose("e2", {"u"});
  exec("UPDATE experiments SET deleted_at = 'x' WHERE id = 'e1'");  // a deleted owner is cleaned up alike
  auto r = cleanup("experiment", "e1");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["removedCount"], 3);
  EXPECT_EQ(r.value["relationIds"], (Json{"rel-t", "rel-r", "rel-s"}));  // in position order
  EXPECT_EQ(r.value["experimentIds"], (Json{"e1"}));
  EXPECT_EQ(sorted(r.value["runIds"]), (std::vector<std::string>{"r", "s", "t"}));
  EXPECT_TRUE(positions("e1").empty());
  // e2 lost nothing, so its relation keeps the old time.
  EXPECT_EQ(updated_at("rel-u"), t0);
}

TEST_F(RepresentativeCleanup, AnOwnerWithoutRelationsReportsNothingAndWritesNothing) {
  choose("e1", {"r"});
  auto before = snapshot();
  for (const char* type : {"experiment", "experimentRun"}) {
    SCOPED_TRACE(type);
    // An owner that does not exist is a success with empty lists, not an error, for both owner
    // types.
    auto r = cleanup(type, "missing-owner");
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value.dump(), R"({"removedCount":0,"relationIds":[],"experimentIds":[],"runIds":[]})");
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(RepresentativeCleanup, AFailedRenumberingUndoesTheDelete) {
  choose("e1", {"r", "s", "t"});
  // Three relations occupy 0 to 2, so an old position of 3 can only belong to a row parked during
  // renumbering. The condition lets the delete and its trigger pass and stops the rewrite that
  // follows, as the step in the message shows.
  exec("CREATE TRIGGER fail_write BEFORE UPDATE OF sort_order ON experiment_representative_runs "
       "WHEN NEW.sort_order = 0 AND OLD.sort_order = 3 BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  auto before = snapshot();
  auto r = cleanup("experimentRun", "r");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "REPRESENTATIVE_RUN_DATABASE_ERROR: write representative order: injected failure");
  // The deleted relation is back as well, so delete and renumbering share one transaction.
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
