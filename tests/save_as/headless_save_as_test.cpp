// Through the headless shell: a save-as from the guard to a confirmed create-new phase, and a
// process killed during that phase whose operation a new process finds, claims and settles.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "headless_road.h"
#include "manuscripts/manuscript_io.h"
#include "manuscripts/physical_freshness.h"
#include "support/headless_session.h"

namespace {

using nlohmann::json;
using save_as_test::begin_save_as;
using save_as_test::expectation_of;
using save_as_test::file_text;
using test_support::HeadlessSession;

TEST(HeadlessSaveAs, FromTheGuardToAConfirmedFileWhoseProofTheDiskRepeats) {
  auto home = save_as_test::fresh_dir("headless");
  auto target = (home / "out.md").string();
  HeadlessSession app(home);
  auto request = begin_save_as(app, "op-h1", target, "# Title\n\nbody\n");
  auto d1 = app.call("save_as_create_new_with_readback", {{"input", request}});
  ASSERT_TRUE(d1.contains("ok")) << d1.dump();
  auto row = app.call("readback_save_as_operation", {{"operationId", "op-h1"}})["ok"];
  EXPECT_EQ(row["stage"], "d1_confirmed");
  // The proof again, from the disk alone.
  auto bytes = file_text(target);
  EXPECT_EQ(row["d1ReadbackSha256"], core::sha256_hex_lower(bytes));
  EXPECT_EQ(row["d1ByteLength"], bytes.size());
  auto observed = manuscripts::observe_target_physical_identity(target);
  ASSERT_TRUE(observed && observed->target_physical_identity_hash);
  EXPECT_EQ(row["d1PhysicalIdentityHash"], *observed->target_physical_identity_hash);
  auto read = manuscripts::read_manuscript_bytes_with_physical_identity(target, 1 << 20);
  ASSERT_TRUE(read);
  EXPECT_EQ(row["d1ReadbackRevision"],
            manuscripts::format_manuscript_physical_revision(request["target"]["pathIdentityKey"].get<std::string>(),
                                                             read->physical_identity, read->metadata, read->bytes));
  EXPECT_EQ(d1["ok"]["proof"]["d1ReadbackRevision"], row["d1ReadbackRevision"]);
  EXPECT_TRUE(app.call("readback_save_as_operation", {{"operationId", "nope"}})["ok"].is_null());
  EXPECT_EQ(app.finish(), 0);
  std::filesystem::remove_all(home);
}

// A process that ended with one save-as claimed but unwritten and another written but not yet
// registered: the next start closes the first and frees its target; the second stays a plain
// file, and the same source can be saved as again.
TEST(HeadlessSaveAs, ANewStartClosesAnUnwrittenClaimAndKeepsAnUnregisteredCopy) {
  auto home = save_as_test::fresh_dir("restart");
  const auto unwritten = (home / "unwritten.md").string(), written = (home / "written.md").string();
  {
    HeadlessSession app(home);
    begin_save_as(app, "op-unwritten", unwritten, "never written\n");
    auto d1 = app.call("save_as_create_new_with_readback", {{"input", begin_save_as(app, "op-written", written, "kept\n")}});
    ASSERT_TRUE(d1.contains("ok")) << d1.dump();
    app.kill_now();
  }
  HeadlessSession next(home);
  auto closed = next.call("readback_save_as_operation", {{"operationId", "op-unwritten"}})["ok"];
  EXPECT_EQ(closed["stage"], "pre_d1_closed");
  EXPECT_EQ(closed["blockingCode"], "SAVE_AS_CANCELLED_PRE_D1");
  EXPECT_FALSE(std::filesystem::exists(unwritten));
  EXPECT_EQ(next.call("readback_save_as_operation", {{"operationId", "op-written"}})["ok"]["stage"], "d1_confirmed");
  EXPECT_EQ(file_text(written), "kept\n");
  // Both the freed target and the source of the kept copy are admitted again.
  for (const auto& [id, target] : {std::pair{"op-again-1", unwritten}, std::pair{"op-again-2", (home / "again.md").string()}}) {
    auto d1 = next.call("save_as_create_new_with_readback", {{"input", begin_save_as(next, id, target, "again\n")}});
    EXPECT_TRUE(d1.contains("ok")) << id << ": " << d1.dump();
  }
  EXPECT_EQ(next.finish(), 0);
  std::filesystem::remove_all(home);
}

// Killed at any moment of a multi-megabyte create-new phase, the row and the disk agree with
// one of three states, and a new process can settle the operation.
TEST(HeadlessSaveAs, KilledDuringTheCreateNewPhase) {
  const int iterations = std::getenv("MARLUNE_KILL_ITERATIONS") ? std::atoi(std::getenv("MARLUNE_KILL_ITERATIONS")) : 3;
  std::string text;
  for (int i = 0; text.size() < 3 * 1024 * 1024; ++i) text += "line " + std::to_string(i) + " of the frozen text\n";
  for (int i = 0; i < iterations; ++i) {
    SCOPED_TRACE(i);
    auto home = save_as_test::fresh_dir("kill");
    auto target = (home / "big.md").string();
    {
      HeadlessSession app(home);
      auto request = begin_save_as(app, "op-k", target, text);
      app.send("save_as_create_new_with_readback", {{"input", request}});
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + 9000 * i));
      app.kill_now();
    }
    HeadlessSession next(home);
    auto row = next.call("readback_save_as_operation", {{"operationId", "op-k"}})["ok"];
    const std::string stage = row["stage"];
    const bool exists = std::filesystem::exists(target);
    const auto on_disk = exists ? file_text(target) : std::string();
    if (stage == "pre_d1_closed") {
      // Killed before its write began: the new process closed it at start-up.
      EXPECT_FALSE(exists);
      EXPECT_EQ(row["blockingCode"], "SAVE_AS_CANCELLED_PRE_D1");
    } else if (stage == "d1_commit_unknown") {
      EXPECT_EQ(on_disk, text.substr(0, on_disk.size()));
      // The new process lists it, claims it and settles it by transition.
      auto listed = next.call("list_reconcilable_save_as_operations", {{"limit", 100}})["ok"];
      ASSERT_EQ(listed.size(), 1u);
      auto claimed = next.call("claim_save_as_operation_observation",
                               {{"input", {{"operationId", "op-k"}, {"expected", expectation_of(listed[0])},
                                           {"observationGeneration", 5}}}});
      ASSERT_TRUE(claimed.contains("ok")) << claimed.dump();
      EXPECT_EQ(claimed["ok"]["reconciliationState"], "claimed");
      auto settled = next.call(
          "transition_save_as_operation",
          {{"input", {{"operationId", "op-k"}, {"expected", expectation_of(claimed["ok"])},
                      {"mutation", {{"intent", "block_reconciliation"}, {"blocking_code", "SAVE_AS_PHYSICAL_EFFECT_UNKNOWN"}}}}}});
      ASSERT_TRUE(settled.contains("ok")) << settled.dump();
      EXPECT_EQ(settled["ok"]["stage"], "reconciliation_blocked");
    } else {
      EXPECT_EQ(stage, "d1_confirmed");
      EXPECT_EQ(on_disk, text);
    }
    next.finish();
    std::filesystem::remove_all(home);
  }
}

}  // namespace
