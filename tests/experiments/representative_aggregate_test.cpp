// The aggregate of the live representative runs: trimming, gaps left by deleted runs, strict reads.
#include <gtest/gtest.h>

#include "representative_test_fixture.h"

namespace {

using namespace representative_test;

// Runs a, b and c exist in e1 but none is chosen yet; each test selects what it needs.
class RepresentativeAggregate : public RepresentativeTest {
 protected:
  void SetUp() override {
    RepresentativeTest::SetUp();
    seed_experiment("e1");
    seed_runs("e1", {"a", "b", "c"});
  }
};

TEST_F(RepresentativeAggregate, EmptyExperimentEchoesTheIdByteForByte) {
  auto row = experiment(" 实验 ");
  row["workspace_title_identity"] = "experiment-cn";
  ASSERT_TRUE(save("experiments", row).ok);
  auto r = aggregate(" 实验 ");
  ASSERT_TRUE(r.ok) << r.value;
  // Comparing the dumped text checks the key order as well as the values, and shows that the
  // spaces around the id are not trimmed.
  EXPECT_EQ(r.value.dump(), R"({"experimentId":" 实验 ","representativeRunCount":0,"representativeRuns":[]})");
}

TEST_F(RepresentativeAggregate, ShowsLiveRunsByStoredPositionTrimmed) {
  // The list order gives the stored positions: c at 0, b at 1, a at 2.
  choose("e1", {"c", "b", "a"});
  // The values cover each kind of blank: ASCII white space, U+3000, U+00A0 and U+2028 are trimmed,
  // while U+FEFF is kept. Empty text, text of white space only and SQL NULL all come out as null.
  exec("UPDATE experiment_runs SET title = ?1, rating = ?2, condition_summary = ?3, variable_parameter_summary = ?4, "
       "method_summary = ?5, result_summary = ?6, conclusion = ?7, summary_other = ?8 WHERE id = 'c'",
       {std::string(" \t温度 \n"), std::string("\u3000A+\u00a0"), std::string(""), std::string(" \n\t"), nullptr,
        std::string("  done  "), std::string("\u2028ok"), std::string("\xef\xbb\xbfkeep")});
  // A blank title becomes an empty string, whereas a blank rating becomes null.
  exec("UPDATE experiment_runs SET title = '   ', rating = '' WHERE id = 'a'");
  // Deleting b hides it without renumbering, so the reply shows positions 0 and 2 and a count of
  // 2.
  exec("UPDATE experiment_runs SET deleted_at = 'x' WHERE id = 'b'");
  auto r = aggregate("e1");
  ASSERT_TRUE(r.ok) << r.value;
  // The U+FEFF bytes sit in an ordinary literal between the raw ones, because raw strings do not
  // process escapes.
  EXPECT_EQ(r.value.dump(),
            R"({"experimentId":"e1","representativeRunCount":2,"representativeRuns":[)"
            R"({"relationId":"rel-c","runId":"c","displayTitle":"温度","rating":"A+","sortOrder":0,)"
            R"("structuredOutline":{"conditionSummary":null,"variableParameterSummary":null,"methodSummary":null,)"
            R"("resultSummary":"done","conclusion":"ok","summaryOther":")" "\xef\xbb\xbf" R"(keep"}},)"
            R"({"relationId":"rel-a","runId":"a","displayTitle":"","rating":null,"sortOrder":2,)"
            R"("structuredOutline":{"conditionSummary":null,"variableParameterSummary":null,"methodSummary":null,)"
            R"("resultSummary":null,"conclusion":null,"summaryOther":null}}]})");
}

TEST_F(RepresentativeAggregate, AnUnreadableRowFailsTheWholeRead) {
  choose("e1", {"a", "b"});
  struct Case {
    const char* label;
    const char* corrupt;
    const char* answer;
  };
  // The cases build on each other. The second first repairs the title of b, as otherwise the title
  // error could be reported again instead of the rating error.
  const Case cases[] = {
      {"title stored as a blob", "UPDATE experiment_runs SET title = X'41' WHERE id = 'b'",
       "REPRESENTATIVE_RUN_DATABASE_ERROR: collect representative aggregate: column title is not text"},
      {"rating stored as a blob", "UPDATE experiment_runs SET title = 'B' WHERE id = 'b'; "
       "UPDATE experiment_runs SET rating = X'41' WHERE id = 'a'",
       "REPRESENTATIVE_RUN_DATABASE_ERROR: collect representative aggregate: column rating is not text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto conn = connect();
    // X'41' holds the byte of a letter, but SQLite keeps it as a blob, and the read refuses it by
    // type instead of converting it.
    ASSERT_TRUE(conn.execute_batch(c.corrupt).has_value());
    auto r = aggregate("e1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.answer);
  }
}

}  // namespace
