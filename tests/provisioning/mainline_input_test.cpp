// Reading the mainline commands' input records: shape only, with the refusal of the first fault.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "provisioning/mainline_input.h"

namespace {

using nlohmann::json;
using provisioning::read_mainline_begin_input;
using provisioning::read_mainline_finish_input;

// Feeds JSON records to the two mainline input readers and checks the fields they return or the
// exact text of the refusal. The builders here produce one complete, accepted record each; tests
// derive their variants by setting or erasing a single place in a copy, so every refusal can be
// traced to the edit that caused it. Records may arrive as objects with named keys or as arrays in
// field order, and both forms are covered. Nothing is shared between tests.
json authority() {
  return {{"token", "tok"},
          {"requests", json::array({{{"key", {{"kind", "owner"}, {"ownerType", "experiment"}, {"ownerId", "e1"}}},
                                     {"mode", "write"}}})}};
}

json begin() {
  return {{"ownerType", "experiment"},
          {"ownerId", "e1"},
          {"scopeKind", "primary"},
          {"manuscriptChannel", "primary"},
          {"canonicalResourceIdentityHash", "r"},
          {"canonicalPlacementIdentityHash", "p"},
          {"parentSharedIdentityHash", nullptr},
          {"expectedDirectoryPath", "/root/x"},
          {"expectedManuscriptPaths", json::array({{{"manuscriptChannel", "primary"}, {"path", "/root/x/e.md"}}})},
          {"authority", authority()}};
}

json step() {
  return {{"stepKind", "folder"}, {"stepScope", "s"}, {"effectOutcome", "applied"}, {"observedIdentityHash", "h"}};
}

// Leaves out effectOutcomeUnknown, and its step leaves out boundary and readbackPath, so the plain
// record also covers the defaults.
json finish() {
  return {{"operationId", "op"},
          {"ready", true},
          {"steps", json::array({step()})},
          {"expectedDirectoryPath", "/root/x"},
          {"expectedManuscriptPaths", json::array()},
          {"authority", authority()}};
}

json with(json base, const json::json_pointer& at, json value) {
  // The base is taken by value, so the caller's record is untouched. Writing through a pointer
  // creates an object key that is not there yet, which is how optional keys are added.
  base[at] = std::move(value);
  return base;
}
json without(json base, const json::json_pointer& at) {
  // Erasing needs the containing object, so the pointer is split into its parent and its last key;
  // it must not point at the root.
  base[at.parent_pointer()].erase(at.back());
  return base;
}

TEST(MainlineInput, BeginReadsObjectsArraysAndNulls) {
  auto read = read_mainline_begin_input(begin());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->owner_type, "experiment");
  EXPECT_EQ(read->manuscript_channel, "primary");
  EXPECT_FALSE(read->parent_shared_identity_hash);
  ASSERT_EQ(read->expected_manuscript_paths.size(), 1u);
  EXPECT_EQ(read->expected_manuscript_paths[0].path, "/root/x/e.md");
  EXPECT_EQ(read->authority.token, "tok");
  EXPECT_EQ(read->authority.requests.size(), 1u);

  // Positional records, absent optional keys, undeclared keys and unchecked contents.
  auto loose = without(without(begin(), "/manuscriptChannel"_json_pointer), "/parentSharedIdentityHash"_json_pointer);
  // In array form the position names the field: the first entry is the channel, the second the
  // path.
  loose["expectedManuscriptPaths"] = json::array({json::array({"notes", "/root/x/n.md"})});
  loose["authority"] = json::array({"", json::array()});
  loose["ownerId"] = "";
  // The reader checks types only. An empty owner id and a 1000-character hash get through, so
  // callers cannot take a successful read as proof of valid contents.
  loose["canonicalResourceIdentityHash"] = std::string(1000, 'z');
  loose["unknown"] = 5;
  auto read_loose = read_mainline_begin_input(loose);
  ASSERT_TRUE(read_loose) << read_loose.error();
  EXPECT_FALSE(read_loose->manuscript_channel);
  EXPECT_EQ(read_loose->expected_manuscript_paths[0].manuscript_channel, "notes");
  EXPECT_TRUE(read_loose->authority.requests.empty());
}

TEST(MainlineInput, BeginRefusalsNameTheFirstFault) {
  struct Case {
    json input;
    std::string reason;
  };
  // Where two faults compete, the expected text shows which wins. With scopeKind 1 and authority 7
  // both of the wrong type, authority sorts first, so the message names integer 7. Array faults
  // report a length instead: one path entry of two gives length 1, while a third entry is refused
  // as one too many.
  std::vector<Case> cases{
      {nullptr, "invalid type: null, expected struct MainlineBeginInput"},
      {"x", "invalid type: string \"x\", expected struct MainlineBeginInput"},
      {without(begin(), "/ownerType"_json_pointer), "missing field `ownerType`"},
      {with(begin(), "/ownerId"_json_pointer, 5), "invalid type: integer `5`, expected a string"},
      {with(begin(), "/manuscriptChannel"_json_pointer, true), "invalid type: boolean `true`, expected a string"},
      // A wrong type wins over an absent key, and the key that sorts first wins among types.
      {with(without(begin(), "/ownerType"_json_pointer), "/scopeKind"_json_pointer, 1.5),
       "invalid type: floating point `1.5`, expected a string"},
      {with(with(begin(), "/scopeKind"_json_pointer, 1), "/authority"_json_pointer, 7),
       "invalid type: integer `7`, expected struct MainlineAuthorityInput"},
      {with(begin(), "/expectedManuscriptPaths"_json_pointer, json::object()),
       "invalid type: map, expected a sequence"},
      {with(begin(), "/expectedManuscriptPaths"_json_pointer, json::array({json::array({"a"})})),
       "invalid length 1, expected struct MainlineExpectedManuscriptPath with 2 elements"},
      {with(begin(), "/expectedManuscriptPaths"_json_pointer, json::array({json::array({"a", "b", "c"})})),
       "invalid length 3, expected fewer elements in array"},
      {without(begin(), "/authority/requests"_json_pointer), "missing field `requests`"},
      {json::array({"experiment"}), "invalid length 1, expected struct MainlineBeginInput with 10 elements"},
  };
  for (const auto& c : cases) {
    auto read = read_mainline_begin_input(c.input);
    // Stops here on an unexpected success, because error() may only be read from a failed result.
    ASSERT_FALSE(read) << c.input.dump();
    EXPECT_EQ(read.error(), c.reason) << c.input.dump();
  }
}

TEST(MainlineInput, FinishReadsStepsAndRefusesFaults) {
  auto read = read_mainline_finish_input(finish());
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->ready);
  // An absent flag reads as false, whereas an explicit null is refused in the cases below.
  EXPECT_FALSE(read->effect_outcome_unknown);
  ASSERT_EQ(read->steps.size(), 1u);
  EXPECT_FALSE(read->steps[0].readback_path);
  // Adds the optional step fields to the accepted record; the boundary is given as an empty array
  // and is still read.
  auto with_boundary = with(finish(), "/steps/0/boundary"_json_pointer, json::array());
  with_boundary["steps"][0]["readbackPath"] = "/root/x/e.md";
  with_boundary["effectOutcomeUnknown"] = true;
  auto read2 = read_mainline_finish_input(with_boundary);
  ASSERT_TRUE(read2) << read2.error();
  EXPECT_TRUE(read2->effect_outcome_unknown);
  EXPECT_EQ(read2->steps[0].readback_path, "/root/x/e.md");

  struct Case {
    json input;
    std::string reason;
  };
  // Keys that an object may omit can still be required in an array: a step with five entries is
  // refused for want of the sixth. For the finish record, ["op"] stops at ready and reports length
  // 1. With ["op", true] the third value falls back to false, so reading stops at the fourth and
  // reports length 3, the same as when false is written out.
  std::vector<Case> cases{
      {without(finish(), "/ready"_json_pointer), "missing field `ready`"},
      {with(finish(), "/ready"_json_pointer, "true"), "invalid type: string \"true\", expected a boolean"},
      {with(finish(), "/effectOutcomeUnknown"_json_pointer, nullptr), "invalid type: null, expected a boolean"},
      {without(finish(), "/steps/0/stepScope"_json_pointer), "missing field `stepScope`"},
      {with(finish(), "/steps"_json_pointer, json::array({json::array({"a", "b", "c", "d", nullptr})})),
       "invalid length 5, expected struct MainlineObservedStepInput with 6 elements"},
      {with(finish(), "/steps"_json_pointer, "x"), "invalid type: string \"x\", expected a sequence"},
      // A short array names the first missing value without a default; the third defaults to false.
      {json::array({"op"}), "invalid length 1, expected struct MainlineFinishInput with 8 elements"},
      {json::array({"op", true}), "invalid length 3, expected struct MainlineFinishInput with 8 elements"},
      {json::array({"op", true, false}), "invalid length 3, expected struct MainlineFinishInput with 8 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_mainline_finish_input(c.input);
    // As for the begin input, the refusal text may only be read once the result is known to have
    // failed.
    ASSERT_FALSE(r) << c.input.dump();
    EXPECT_EQ(r.error(), c.reason) << c.input.dump();
  }
}

}  // namespace
