// A recorded switch continued through marlune-headless and killed by SIGKILL at moments spread
// over the whole call: whatever phase the row shows, the files and rows agree with it, and a new
// process continues the switch to the same rows and bytes as a switch never interrupted.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/headless_session.h"
#include "switch_scenario.h"

namespace {

using formal_switch_test::SwitchScenario;
using nlohmann::json;

constexpr const char* op_id = "experiment-formal-switch-1";
// A large old manuscript keeps the settlement write long enough to be cut into.
const std::string old_text = std::string(1000 * 1000, 'a') + "\n";

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json continue_request() {
  return {{"request",
           {{"action", "continue"}, {"operationId", op_id}, {"occurredAt", "2026-01-02T10:00:00.000Z"},
            {"occurredAtEpochMs", 1767348000000}}}};
}

// Waits until the process answers, so that a kill delay counts from the continue alone.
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
  const std::string file = read(s.old_path());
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
  if (v.phase == "prepared") EXPECT_FALSE(v.file_written);
  if (written.contains(v.phase)) EXPECT_TRUE(v.file_written);
  if (!written.contains(v.phase) && v.phase != "prepared" && v.phase != "settlement_started")
    ADD_FAILURE() << "unexpected phase";
  // The binding, the owner fields and the success log move in one transaction.
  EXPECT_EQ(v.binding_moved, v.success_logs == 1);
  EXPECT_LE(v.success_logs, 1);
  if (committed.contains(v.phase)) EXPECT_TRUE(v.binding_moved);
  if (v.phase != "db_pending" && !committed.contains(v.phase)) EXPECT_FALSE(v.binding_moved);
}

TEST(FormalSwitchKill, KilledAnywhereThenContinuedEndsAsAnUninterruptedSwitch) {
  std::string reference, reference_row;
  std::chrono::microseconds took{};
  {
    SwitchScenario s(old_text);
    s.prepared();
    test_support::HeadlessSession h(s.data_home());
    ready(h);
    const auto start = std::chrono::steady_clock::now();
    auto required = h.call("reference_owner_formal_switch_bridge", continue_request());
    took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(required["ok"]["status"], "activationRequired") << required.dump();
    EXPECT_EQ(h.finish(), 0);
    reference = s.fingerprint();
    reference_row = s.text("SELECT json_array(phase,phase_revision,activation_outcome,updated_at_epoch_ms) FROM "
                           "formal_switch_operations");
  }
  const char* env = std::getenv("MARLUNE_KILL_ITERATIONS");
  const int rounds = env ? std::max(2, std::atoi(env)) : 6;
  std::set<std::string> phases;
  for (int i = 0; i < rounds; ++i) {
    // From the start of the call to a little past its end.
    const auto delay = took * i * 5 / (4 * (rounds - 1));
    SCOPED_TRACE("kill after " + std::to_string(delay.count()) + " us");
    SwitchScenario s(old_text);
    s.prepared();
    {
      test_support::HeadlessSession h(s.data_home());
      ready(h);
      h.send("reference_owner_formal_switch_bridge", continue_request());
      std::this_thread::sleep_for(delay);
      h.kill_now();
    }
    const Seen killed = look(s);
    phases.insert(killed.phase);
    expect_consistent(killed);

    test_support::HeadlessSession next(s.data_home());
    auto required = next.call("reference_owner_formal_switch_bridge", continue_request());
    ASSERT_EQ(required["ok"]["status"], "activationRequired") << required.dump();
    EXPECT_EQ(next.finish(), 0);
    EXPECT_EQ(s.fingerprint(), reference);
    EXPECT_EQ(s.text("SELECT json_array(phase,phase_revision,activation_outcome,updated_at_epoch_ms) FROM "
                     "formal_switch_operations"),
              reference_row);
    // An effect done before the kill is recognised, never repeated.
    const Seen after = look(s);
    EXPECT_EQ(after.success_logs, 1);
    EXPECT_TRUE(after.settlement == "APPLIED" || after.settlement == "ALREADY_APPLIED") << after.settlement;
    EXPECT_TRUE(after.db == "COMMITTED" || after.db == "ALREADY_COMMITTED") << after.db;
  }
  std::string seen;
  for (const auto& p : phases) seen += p + " ";
  RecordProperty("phases_seen_at_kill", seen);
  std::cout << "phases seen at kill: " << seen << "(continue took " << took.count() << " us)\n";
}

}  // namespace
