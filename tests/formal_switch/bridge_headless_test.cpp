// The bridge command through the headless binary: a recorded switch continued and resolved, the
// read-only actions, and requests refused before the database is opened.
#include <fstream>

#include <gtest/gtest.h>

#include "manuscripts/path_rules.h"
#include "support/headless_session.h"
#include "begin_scenario.h"
#include "db/formal_switch/bridge/archive_markers.h"

namespace {

using formal_switch_test::SwitchScenario;
using nlohmann::json;

// Binary mode keeps line ends as they are, so the result can be compared byte for byte. A file
// that cannot be opened gives an empty string, which then fails the comparison instead of
// throwing.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wraps the request under the key `request`. A reply carries its result under `ok` or its error
// under `err`, and the tests index it directly: on a non-const json a missing key reads as null,
// so comparing a field of `ok` with a text simply fails when the reply is an error.
json bridge(test_support::HeadlessSession& h, json request) {
  return h.call("reference_owner_formal_switch_bridge", {{"request", std::move(request)}});
}

// Takes one switch that is already recorded through the rest of its life: listed as prepared,
// continued until it needs an activation, then resolved. The scenario is prepared before the
// session starts, so the process finds the switch in the data home instead of beginning it.
TEST(FormalSwitchBridgeHeadless, ContinuesARecordedSwitchAndResolvesItsActivation) {
  SwitchScenario s;
  s.prepared();
  test_support::HeadlessSession h(s.data_home());
  // The same request is sent again after the resolution, where it must list nothing.
  json list = {{"action", "listRecoveries"}, {"ownerType", "experiment"}, {"ownerId", "exp-1"},
               {"manuscriptChannel", "primary"}};
  auto listed = bridge(h, list);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  ASSERT_EQ(listed["ok"]["items"].size(), 1u);
  EXPECT_EQ(listed["ok"]["items"][0]["phase"], "prepared");
  EXPECT_EQ(listed["ok"]["items"][0]["projectId"], "p1");
  EXPECT_EQ(listed["ok"]["items"][0]["parentOwnerId"], nullptr);

  // Both times name one instant: 1767348000000 ms is 10:00:00 UTC on 2 January 2026. The
  // resolution below is stamped 100 ms later.
  auto required = bridge(h, {{"action", "continue"}, {"operationId", "experiment-formal-switch-1"},
                             {"occurredAt", "2026-01-02T10:00:00.000Z"}, {"occurredAtEpochMs", 1767348000000}});
  ASSERT_TRUE(required.contains("ok")) << required.dump();
  EXPECT_EQ(required["ok"]["status"], "activationRequired");
  // When the activation is asked for, the switch has already taken effect: the archive follows the
  // unchanged old text in the old file, and the binding points at the target. Only the activation
  // report is still owed.
  EXPECT_EQ(read(s.old_path()), s.old_text() + s.archive());
  EXPECT_EQ(s.text("SELECT current_file_ref_id FROM manuscript_bindings WHERE id='b1'"), "fr-target");

  auto target = manuscripts::read_explicit_manuscript_for_switch(
      s.target_path(), manuscripts::path_identity_key_of_path(s.target_path()), "target.md", "external", std::nullopt);
  // The report echoes the logical identity that the continuation returned and gives the target's
  // revision and byte length as just read from disk, so it stays right if the scenario's target
  // text changes.
  json activation = {{"actualRuntimeHandle", "h"}, {"runtimeGeneration", 3}, {"runtimeConsumerId", "c"},
                     {"logicalIdentity", required["ok"]["activationLogicalIdentity"]},
                     {"fileRefId", "fr-target"}, {"exactActive", true},
                     {"authoritativePhysicalRevision", target->revision},
                     {"authoritativeRawByteLength", target->bytes.size()}};
  auto resolved = bridge(h, {{"action", "resolveActivation"}, {"operationId", "experiment-formal-switch-1"},
                             {"activation", activation}, {"occurredAtEpochMs", 1767348000100}});
  ASSERT_TRUE(resolved.contains("ok")) << resolved.dump();
  EXPECT_EQ(resolved["ok"]["status"], "resolved");
  EXPECT_EQ(s.text("SELECT phase FROM formal_switch_operations"), "resolved");
  EXPECT_EQ(bridge(h, list)["ok"]["items"].size(), 0u);
  // This comparison and the next take the whole `ok` object, so an extra or missing field in the
  // reply fails too.
  EXPECT_EQ(bridge(h, {{"action", "discoverRecoveries"}})["ok"], (json{{"status", "recoveries"}, {"items", json::array()}}));
  EXPECT_EQ(bridge(h, {{"action", "inspectLegacyDrain"}})["ok"],
            (json{{"status", "legacyDrain"}, {"experimentUnresolved", 0}, {"experimentPreparedOrUnknown", 0},
                  {"experimentRunUnresolved", 0}, {"experimentRunPreparedOrUnknown", 0}}));
  EXPECT_EQ(h.finish(), 0);
}

// The scenario is not prepared and the id `x` names no operation. That splits the table in two: a
// malformed request stops at `invalid args`, while a well-formed one gets as far as NOT_FOUND or a
// typed refusal.
TEST(FormalSwitchBridgeHeadless, RefusesBadRequestsAndUnknownOperations) {
  SwitchScenario s;
  test_support::HeadlessSession h(s.data_home());
  struct Case {
    const char* name;
    json request;
    // Only the start of the error is compared, as more text may follow it. The first case pins the
    // command name as well.
    std::string starts_with;
  };
  // Some near misses matter here. The time 1.0 is a floating-point json number and is refused,
  // although it equals the integer 1. An array is read by position: two elements do not fit
  // `cleanupTarget`, but the four of `continue` parse and reach the lookup. An empty
  // `ownerSubtype` still counts as a subtype, so an experiment may not send it.
  const Case cases[] = {
      {"capital action", {{"action", "Continue"}}, "invalid args `request` for command `reference_owner_formal_switch_bridge`"},
      {"numeric action", {{"action", 2}}, "invalid args"},
      {"no action", json::object(), "invalid args"},
      {"fractional time", {{"action", "continue"}, {"operationId", "x"}, {"occurredAt", "t"}, {"occurredAtEpochMs", 1.0}},
       "invalid args"},
      {"activation null", {{"action", "resolveActivation"}, {"operationId", "x"}, {"activation", nullptr},
                           {"occurredAtEpochMs", 1}}, "invalid args"},
      {"positional of the wrong length", json::array({"cleanupTarget", "x"}), "invalid args"},
      {"begin", {{"action", "begin"}, {"input", json::array()}}, "invalid args"},
      {"cleanup of an unknown operation", {{"action", "cleanupTarget"}, {"operationId", "x"},
                                           {"cleanup", {{"expectedRevision", "r"}, {"expectedPreByteLength", 1},
                                                        {"expectedPostText", ""}, {"exactMarkerSpans", json::array()}}}},
       "NOT_FOUND"},
      {"unknown operation", {{"action", "cancelPrepared"}, {"operationId", "x"}, {"occurredAtEpochMs", 1}}, "NOT_FOUND"},
      {"subtype for an experiment", {{"action", "listRecoveries"}, {"ownerType", "experiment"}, {"ownerId", "e"},
                                     {"manuscriptChannel", "primary"}, {"ownerSubtype", ""}},
       "FORMAL_SWITCH_REFERENCE_OWNER_SUBTYPE_FORBIDDEN"},
      {"positional continue", json::array({"continue", "x", "t", 5}), "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bridge(h, c.request);
    ASSERT_TRUE(r.contains("err")) << r.dump();
    // This check has to come before `get<std::string>`, which throws on a value that is not a
    // string.
    ASSERT_TRUE(r["err"].is_string());
    EXPECT_TRUE(r["err"].get<std::string>().starts_with(c.starts_with)) << r["err"];
  }
}

using formal_switch_test::BeginOwner;
using formal_switch_test::BeginScenario;

// A target whose first lines are an archived outline between its two markers. Cleaning drops each
// marker with its line end and keeps the 12 bytes of outline and the 9 of heading, 21 in all.
const std::string marked = std::string(formal_switch_test::archive_begin) + "\nold outline\n" +
                           std::string(formal_switch_test::archive_end) + "\n# Target\n";
const std::string cleaned = "old outline\n# Target\n";

// The tests loop over this list for both setup and checks. The restart test expects four
// recoveries, one for each entry, so a new owner changes that number.
std::vector<BeginOwner> owners() {
  return {formal_switch_test::experiment_owner(), formal_switch_test::literature_owner(),
          formal_switch_test::finding_owner(), formal_switch_test::review_owner()};
}

// The subtype key is added only for an owner that has one. Sending it empty would not do, since
// the bridge refuses even an empty subtype for an experiment.
json list_request(const BeginOwner& o) {
  json r = {{"action", "listRecoveries"}, {"ownerType", o.type}, {"ownerId", o.id}, {"manuscriptChannel", o.channel}};
  if (o.subtype) r["ownerSubtype"] = *o.subtype;
  return r;
}

// The revision is taken from the file at the time of the call, but the length and the marker spans
// come from the constant `marked`. The request therefore fits the target only while its markers
// are still there.
json cleanup_request(const BeginScenario& s, const BeginOwner& o, const std::string& operation_id) {
  json spans = json::array();
  for (const auto& m : db::formal_switch::parse_structured_outline_archive_markers(marked))
    spans.push_back({{"lineStartByte", m.line_start_byte}, {"ownedEndByte", m.owned_end_byte}, {"markerKind", m.marker_kind}});
  return {{"action", "cleanupTarget"}, {"operationId", operation_id},
          {"cleanup", {{"expectedRevision", s.revision_of(s.path_of(o, "target"))},
                       {"expectedPreByteLength", marked.size()}, {"expectedPostText", cleaned},
                       {"exactMarkerSpans", spans}}}};
}

// Here `required` is the `ok` part of an `activationRequired` reply. It is const, and indexing a
// const json needs the key to exist, so callers assert that status first. The revision and length
// are measured now, so build the request after any cleanup that changes the target.
json resolve_request(const BeginScenario& s, const BeginOwner& o, const json& required) {
  const std::string target = s.path_of(o, "target");
  json activation = {{"actualRuntimeHandle", "h"}, {"runtimeGeneration", 3}, {"runtimeConsumerId", "c"},
                     {"logicalIdentity", required["activationLogicalIdentity"]}, {"fileRefId", required["targetFileRefId"]},
                     {"exactActive", true}, {"authoritativePhysicalRevision", s.revision_of(target)},
                     {"authoritativeRawByteLength", s.read_file(target).size()}};
  return {{"action", "resolveActivation"}, {"operationId", required["operationId"]}, {"activation", activation},
          {"occurredAtEpochMs", 1767348000500}};
}

TEST(FormalSwitchBridgeHeadless, BeginsCleansTheTargetOnceAndResolvesEveryOwnerKind) {
  BeginScenario s;
  for (const auto& o : owners()) s.write_file(s.path_of(o, "target"), marked);
  test_support::HeadlessSession h(s.data_home());
  for (const auto& o : owners()) {
    SCOPED_TRACE(o.type);
    // Comparing with an empty array, not checking a size, also catches an error reply: its missing
    // items would read as null, and the size of null is zero too.
    EXPECT_EQ(bridge(h, list_request(o))["ok"]["items"], json::array());
    // The owner type keeps the ids of the four operations apart in the one database.
    const std::string op = o.type + "-primary-formal-switch-1";
    auto required = bridge(h, {{"action", "begin"}, {"input", s.begin_input(o, op)}});
    ASSERT_EQ(required["ok"]["status"], "activationRequired") << required.dump();
    auto clean = bridge(h, cleanup_request(s, o, op));
    EXPECT_EQ(clean["ok"]["classification"], "CLEAN") << clean.dump();
    EXPECT_EQ(clean["ok"]["attempted"], true);
    EXPECT_EQ(s.read_file(s.path_of(o, "target")), cleaned);
    // The file no longer holds the markers that this second request describes. `attempted` must be
    // false, which tells a refusal apart from a cleanup that ran and failed.
    auto again = bridge(h, cleanup_request(s, o, op));
    EXPECT_EQ(again["ok"]["classification"], "NOT_CLEANED");
    EXPECT_EQ(again["ok"]["attempted"], false);
    auto resolved = bridge(h, resolve_request(s, o, required["ok"]));
    EXPECT_EQ(resolved["ok"]["status"], "resolved") << resolved.dump();
    EXPECT_EQ(resolved["ok"]["ownerSubtype"], o.subtype ? json(*o.subtype) : json(nullptr));
    EXPECT_EQ(s.text("SELECT current_file_ref_id FROM manuscript_bindings WHERE owner_id='" + o.id + "'"),
              s.ref_of(o, "target"));
  }
  // With DISTINCT the result is the single word `resolved` only if every operation ended in that
  // phase; one straggler would add its own phase after a comma.
  EXPECT_EQ(s.text("SELECT group_concat(DISTINCT phase) FROM formal_switch_operations"), "resolved");
  EXPECT_EQ(h.finish(), 0);
}

// Every owner's switch is begun in one process and left waiting for its activation, then taken up
// by a second process that has nothing but the data home to go on.
TEST(FormalSwitchBridgeHeadless, ASwitchBegunBeforeAKillIsListedAndFinishedByTheNextProcess) {
  BeginScenario s;
  for (const auto& o : owners()) s.write_file(s.path_of(o, "target"), marked);
  {
    // The inner scope makes sure the killed session is gone before the next one opens the same
    // data home.
    test_support::HeadlessSession first(s.data_home());
    for (const auto& o : owners()) {
      auto required = bridge(first, {{"action", "begin"}, {"input", s.begin_input(o, o.type + "-op")}});
      ASSERT_EQ(required["ok"]["status"], "activationRequired") << required.dump();
    }
    first.kill_now();
  }
  test_support::HeadlessSession next(s.data_home());
  EXPECT_EQ(bridge(next, {{"action", "discoverRecoveries"}})["ok"]["items"].size(), 4u);
  for (const auto& o : owners()) {
    SCOPED_TRACE(o.type);
    auto listed = bridge(next, list_request(o))["ok"]["items"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["phase"], "activation_pending");
    // Continuing a switch that is already pending asks for the activation again. The new process
    // needs this reply, because the resolution is built from its identity, target and operation
    // id.
    auto required = bridge(next, {{"action", "continue"}, {"operationId", o.type + "-op"},
                                  {"occurredAt", "2026-01-02T10:05:00.000Z"}, {"occurredAtEpochMs", 1767348300000}});
    ASSERT_EQ(required["ok"]["status"], "activationRequired") << required.dump();
    // Only the process that prepared a switch may clean its target.
    EXPECT_EQ(bridge(next, cleanup_request(s, o, o.type + "-op"))["ok"]["classification"], "NOT_CLEANED");
    EXPECT_EQ(s.read_file(s.path_of(o, "target")), marked);
    // The resolution goes through with the markers still in the target, so a skipped cleanup does
    // not hold the switch up.
    EXPECT_EQ(bridge(next, resolve_request(s, o, required["ok"]))["ok"]["status"], "resolved");
    EXPECT_EQ(bridge(next, list_request(o))["ok"]["items"], json::array());
  }
  EXPECT_EQ(next.finish(), 0);
}

// The target's cleanup is never repeated after a restart, so the resolution clears what a writer
// killed inside it left beside the target.
TEST(FormalSwitchBridgeHeadless, TheResolutionClearsAKilledCleanupsLockAndTemporaryFile) {
  BeginScenario s;
  const auto o = formal_switch_test::experiment_owner();
  const std::filesystem::path target = s.path_of(o, "target");
  s.write_file(target, marked);
  const auto dir = target.parent_path();
  const std::string name = target.filename().string();
  // Both leftovers are hidden files in the target's own directory, named after the target.
  const auto lock = dir / ("." + name + ".vorlix-manuscript-save.lock");
  const auto temp = dir / ("." + name + ".vorlix-atomic-999999999-1-0.tmp");
  {
    test_support::HeadlessSession first(s.data_home());
    ASSERT_EQ(bridge(first, {{"action", "begin"}, {"input", s.begin_input(o, "op")}})["ok"]["status"], "activationRequired");
    first.kill_now();
  }
  // The files are planted between the kill and the next start, so the test does not depend on
  // stopping a writer at the right moment.
  s.write_file(lock.string(), "999999999\n");
  s.write_file(temp.string(), marked);
  test_support::HeadlessSession next(s.data_home());
  auto required = bridge(next, {{"action", "continue"}, {"operationId", "op"}, {"occurredAt", "2026-01-02T10:05:00.000Z"},
                                {"occurredAtEpochMs", 1767348300000}});
  ASSERT_EQ(required["ok"]["status"], "activationRequired") << required.dump();
  // The continuation leaves the lock alone; it is the resolution that removes both files. The
  // target itself keeps its markers.
  EXPECT_TRUE(std::filesystem::exists(lock));
  EXPECT_EQ(bridge(next, resolve_request(s, o, required["ok"]))["ok"]["status"], "resolved");
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(s.read_file(target), marked);
  EXPECT_EQ(next.finish(), 0);
}

// Each cause through the binary: the continuation answers its code, the operation ends in its
// terminal phase without a success log, and the recovery list shows it.
TEST(FormalSwitchBridgeHeadless, ContainmentCauses) {
  for (const auto& c : formal_switch_test::containment_causes()) {
    SCOPED_TRACE(c.name);
    // Each cause gets its own scenario, and interferes after the switch is recorded but before the
    // process starts.
    SwitchScenario s;
    s.prepared();
    c.interfere(s);
    test_support::HeadlessSession h(s.data_home());
    json request = {{"action", "continue"}, {"operationId", "experiment-formal-switch-1"},
                    {"occurredAt", "2026-01-02T10:00:00.000Z"}, {"occurredAtEpochMs", 1767348000000}};
    EXPECT_EQ(bridge(h, request)["err"], c.error);
    // The same request must not run the switch twice. The first answer names the cause, and from
    // then on the terminal phase alone decides the reply.
    EXPECT_EQ(bridge(h, request)["err"], "FORMAL_SWITCH_OPERATION_REQUIRES_ADJUDICATION");
    EXPECT_EQ(s.text("SELECT phase FROM formal_switch_operations"), c.phase);
    // The phase tells which side the binding was left on: a contained switch had already moved it
    // to the target, while the other outcome leaves it on the old file.
    EXPECT_EQ(s.text("SELECT current_file_ref_id FROM manuscript_bindings WHERE id='b1'"),
              c.phase == "contained" ? "fr-target" : "fr-old");
    EXPECT_EQ(s.integer("SELECT COUNT(*) FROM operation_logs WHERE operation_type='formal_switch'"), 0);
    // Unlike a resolved switch, one that ended this way stays in the list, with a terminal code
    // that follows its phase.
    auto listed = bridge(h, {{"action", "discoverRecoveries"}});
    ASSERT_EQ(listed["ok"]["items"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["ok"]["items"][0]["phase"], c.phase);
    EXPECT_EQ(listed["ok"]["items"][0]["terminalCode"],
              c.phase == "contained" ? "CONTAINED_CONTINUATION_BLOCKED" : "BLOCKED_MANUAL_ADJUDICATION_REQUIRED");
    EXPECT_EQ(h.finish(), 0);
  }
}

}  // namespace
