// A recorded switch continued through the crash build of marlune-headless and killed by SIGKILL
// right after (or right before) each durable step of the call, one step per round: whatever
// phase the row shows, the files and rows agree with it, and the normal binary continues the
// switch to the same rows and bytes as a switch never interrupted.
#include <fstream>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "crash/harness.h"
#include "support/headless_session.h"
#include "switch_scenario.h"

namespace {

using formal_switch_test::SwitchScenario;
using nlohmann::json;

constexpr const char* kill_op_id = "experiment-formal-switch-1";
// More than a page, so that a torn write would show.
const std::string old_text = std::string(64 * 1024, 'a') + "\n";

std::string kill_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json continue_request() {
  return {{"request",
           {{"action", "continue"}, {"operationId", kill_op_id}, {"occurredAt", "2026-01-02T10:00:00.000Z"},
            {"occurredAtEpochMs", 1767348000000}}}};
}

// Waits until the process answers, so that only the continue's own steps are counted.
void ready(test_support::HeadlessSession& h) {
  auto drain = h.call("reference_owner_formal_switch_bridge", {{"request", {{"action", "inspectLegacyDrain"}}}});
  ASSERT_TRUE(drain.contains("ok")) << drain.dump();
}

// What the row, the old manuscript and the owner's rows say once the process is gone.
struct Seen {
  std::string phase, settlement, db;
  bool file_written, binding_moved;
  std::int64_t success_logs;
};

Seen look(const SwitchScenario& s) {
  const std::string file = kill_read(s.old_path());
  EXPECT_TRUE(file == s.old_text() || file == s.old_text() + s.archive()) << "torn old manuscript of " << file.size();
  return {s.text("SELECT phase FROM formal_switch_operations"),
          s.text("SELECT settlement_outcome FROM formal_switch_operations"),
          s.text("SELECT db_outcome FROM formal_switch_operations"),
          file == s.old_text() + s.archive(),
          s.text("SELECT current_file_ref_id FROM manuscript_bindings WHERE id='b1'") == "fr-target",
          s.integer("SELECT COUNT(*) FROM operation_logs WHERE operation_type='formal_switch'")};
}

// Each phase promises the effects recorded before it; the effect of the phase in hand may or may
// not have landed.
void expect_consistent(const Seen& v) {
  SCOPED_TRACE(v.phase);
  const std::set<std::string> written = {"settlement_complete", "db_pending", "db_complete", "activation_pending"};
  const std::set<std::string> committed = {"db_complete", "activation_pending"};
  if (v.phase == "prepared") {
    EXPECT_FALSE(v.file_written);
  }
  if (written.contains(v.phase)) {
    EXPECT_TRUE(v.file_written);
  }
  if (!written.contains(v.phase) && v.phase != "prepared" && v.phase != "settlement_started")
    ADD_FAILURE() << "unexpected phase";
  // The binding, the owner fields and the success log move in one transaction.
  EXPECT_EQ(v.binding_moved, v.success_logs == 1);
  EXPECT_LE(v.success_logs, 1);
  if (committed.contains(v.phase)) {
    EXPECT_TRUE(v.binding_moved);
  }
  if (v.phase != "db_pending" && !committed.contains(v.phase)) {
    EXPECT_FALSE(v.binding_moved);
  }
}

std::string operation_row(const SwitchScenario& s) {
  return s.text("SELECT json_array(phase,phase_revision,activation_outcome,updated_at_epoch_ms) FROM "
                "formal_switch_operations");
}

TEST(FormalSwitchKill, KilledAtEveryDurableStepThenContinuedEndsAsAnUninterruptedSwitch) {
  std::string reference, reference_row;
  {
    SwitchScenario s(old_text);
    s.prepared();
    test_support::HeadlessSession h(s.data_home());
    ready(h);
    auto required = h.call("reference_owner_formal_switch_bridge", continue_request());
    ASSERT_EQ(required["ok"]["status"], "activationRequired") << required.dump();
    EXPECT_EQ(h.finish(), 0);
    reference = s.fingerprint();
    reference_row = operation_row(s);
  }

  // Right after every commit and every stage of the manuscript write, so that each durable step
  // is once the last one done. A stop before a commit leaves what the commit before left, so
  // only the first one counts: the switch untouched.
  struct Point {
    std::string name;
    bool first_only;
  };
  const std::vector<Point> points = {{"db:before-commit", true},
                                     {"db:committed", false},
                                     {"manuscript-write:temp-synced", false},
                                     {"manuscript-write:exchanged", false},
                                     {"manuscript-write:published", false}};
  std::set<std::string> phases;
  std::string log;
  for (const auto& [point, first_only] : points) {
    int passes = 0;
    for (int n = 1; passes == 0 && !(first_only && n > 1); ++n) {
      ASSERT_LE(n, 40) << point << " never let the continue finish";
      SCOPED_TRACE(point + " #" + std::to_string(n));
      SwitchScenario s(old_text);
      s.prepared();
      const crash::Profile profile{s.data_home().parent_path(), s.data_home(), s.data_home().parent_path()};
      crash::Killer killer(profile, {.at_point = true, .point = point, .count = n});
      {
        auto app = killer.start();
        ready(*app);
        auto reply = killer.strike(*app, "reference_owner_formal_switch_bridge", continue_request());
        if (!reply.empty()) {
          // The point is passed fewer than n times: the call ran to its end.
          ASSERT_EQ(reply["ok"]["status"], "activationRequired") << reply.dump();
          EXPECT_EQ(s.fingerprint(), reference);
          EXPECT_EQ(operation_row(s), reference_row);
          passes = n - 1;
          break;
        }
      }
      const Seen killed = look(s);
      phases.insert(killed.phase);
      log += point + "#" + std::to_string(n) + "=" + killed.phase + " ";
      expect_consistent(killed);

      test_support::HeadlessSession next(s.data_home());
      auto required = next.call("reference_owner_formal_switch_bridge", continue_request());
      ASSERT_EQ(required["ok"]["status"], "activationRequired") << required.dump();
      EXPECT_EQ(next.finish(), 0);
      EXPECT_EQ(s.fingerprint(), reference);
      EXPECT_EQ(operation_row(s), reference_row);
      // An effect done before the kill is recognised, never repeated.
      const Seen after = look(s);
      EXPECT_EQ(after.success_logs, 1);
      EXPECT_EQ(after.settlement, killed.file_written && killed.phase == "settlement_started" ? "ALREADY_APPLIED" : "APPLIED")
          << "killed in " << killed.phase;
      EXPECT_EQ(after.db, killed.binding_moved && killed.phase == "db_pending" ? "ALREADY_COMMITTED" : "COMMITTED")
          << "killed in " << killed.phase;
    }
    EXPECT_TRUE(first_only || passes >= 1) << point << " is never passed by a continue";
  }
  // Every phase of the switch was the last one recorded before some kill.
  EXPECT_EQ(phases, (std::set<std::string>{"prepared", "settlement_started", "settlement_complete", "db_pending",
                                           "db_complete", "activation_pending"}));
  RecordProperty("stops", log);
  std::cout << "stops: " << log << "\n";
}

}  // namespace
