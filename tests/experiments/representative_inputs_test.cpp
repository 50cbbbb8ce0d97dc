// The typed `input` records of the four changing commands, refused before anything runs.
#include <gtest/gtest.h>

#include "representative_test_fixture.h"

namespace {

using namespace representative_test;

// No rows are seeded here, because most of the records below are refused before any row matters.
class RepresentativeInputs : public RepresentativeTest {};

TEST_F(RepresentativeInputs, AcceptsObjectsWithExtraKeysAndExactArrays) {
  seed_experiment("e1");
  seed_runs("e1", {"a", "b"});
  struct Case {
    const char* command;
    nlohmann::json input;
  };
  // The cases form one sequence on the same database: add a, add b, reorder to b then a, remove b,
  // clean up a. Their order must be kept. An array gives the fields by position, in the order that
  // the first case's object names them, while the object may carry an extra key such as "note".
  const Case cases[] = {
      {"db_add_representative_run",
       {{"relationId", "rel-a"}, {"experimentId", "e1"}, {"runId", "a"}, {"occurredAt", t0}, {"note", 1}}},
      {"db_add_representative_run", nlohmann::json::array({"rel-b", "e1", "b", t0})},
      {"db_set_representative_run_order", nlohmann::json::array({"e1", nlohmann::json::array({"b", "a"}), t1})},
      {"db_remove_representative_run", nlohmann::json::array({"e1", "b", t1})},
      {"db_cleanup_representative_run_relations", nlohmann::json::array({"experimentRun", "a", t1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto r = call(c.command, {{"input", c.input}});
    EXPECT_TRUE(r.ok) << r.value;
  }
  // Both relations were really added and taken away again, so the records were carried out and not
  // merely parsed.
  EXPECT_TRUE(positions("e1").empty());
}

TEST_F(RepresentativeInputs, RefusesUnreadableRecordsWithTheBridgeText) {
  // The detail holds only the end of the message; the loop puts the common part with the command
  // name in front.
  struct Case {
    const char* command;
    nlohmann::json input;
    const char* detail;
  };
  // Keys and variants are case-sensitive: "relationid" counts as an unknown key, so relationId is
  // reported as missing, and "ExperimentRun" is no valid owner type. Arrays must have the exact
  // length. An empty occurredAt is still a string, so those cases fail for the other field.
  const Case cases[] = {
      {"db_add_representative_run", {{"relationId", "r"}, {"experimentId", "e1"}, {"runId", "a"}},
       "missing field `occurredAt`"},
      {"db_add_representative_run", {{"relationId", nullptr}, {"experimentId", "e1"}, {"runId", "a"}, {"occurredAt", ""}},
       "invalid type: null, expected a string"},
      {"db_add_representative_run", {{"relationid", "r"}, {"experimentId", "e1"}, {"runId", "a"}, {"occurredAt", ""}},
       "missing field `relationId`"},
      {"db_add_representative_run", nlohmann::json::array({"r", "e1", "a"}),
       "invalid length 3, expected struct AddRepresentativeRunInput with 4 elements"},
      {"db_add_representative_run", "r", R"(invalid type: string "r", expected struct AddRepresentativeRunInput)"},
      {"db_remove_representative_run", {{"experimentId", "e1"}, {"runId", 4}, {"occurredAt", ""}},
       "invalid type: number, expected a string"},
      {"db_set_representative_run_order", {{"experimentId", "e1"}, {"orderedRunIds", "a"}, {"occurredAt", ""}},
       R"(invalid type: string "a", expected a sequence)"},
      {"db_set_representative_run_order", {{"experimentId", "e1"}, {"orderedRunIds", nlohmann::json::array({"a", 2})}, {"occurredAt", ""}},
       "invalid type: number, expected a string"},
      {"db_cleanup_representative_run_relations", {{"ownerType", "ExperimentRun"}, {"ownerId", "a"}, {"occurredAt", ""}},
       "unknown variant `ExperimentRun`, expected `experiment` or `experimentRun`"},
      {"db_cleanup_representative_run_relations", {{"ownerType", "project"}, {"ownerId", "a"}, {"occurredAt", ""}},
       "unknown variant `project`, expected `experiment` or `experimentRun`"},
      {"db_cleanup_representative_run_relations", {{"ownerType", "experiment"}, {"ownerId", "e1"}},
       "missing field `occurredAt`"},
  };
  // Nothing runs, so not even the database is needed: the refusal comes first.
  std::filesystem::remove_all(shell_.app_data_dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto r = call(c.command, {{"input", c.input}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, std::string("invalid args `input` for command `") + c.command + "`: " + c.detail);
  }
  // A command that had opened its database would have needed this directory, and it is still
  // absent.
  EXPECT_FALSE(std::filesystem::exists(shell_.app_data_dir()));
}

}  // namespace
