// The runtime through the headless shell on a real database: readiness, refusals, and the one
// "shutdown-stopped" event at the end of input.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "support/headless_process.h"

namespace {

// The random suffix keeps runs apart, so each starts on an empty directory. The caller removes it
// when done.
std::filesystem::path fresh_home() {
  auto dir = std::filesystem::temp_directory_path() / ("prov-runtime-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  return dir;
}

// A stdout line that is not JSON makes the parser throw, which fails the test.
std::vector<nlohmann::json> parse(const test_support::ProcessResult& r) {
  std::vector<nlohmann::json> out;
  for (const auto& line : r.stdout_lines) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Events carry no id and are passed over. The pointer refers into the given vector, so it holds
// while that vector lives unchanged; null means no reply.
const nlohmann::json* reply(const std::vector<nlohmann::json>& lines, int id) {
  for (const auto& l : lines)
    if (l.contains("id") && l["id"] == id) return &l;
  return nullptr;
}

}  // namespace

TEST(HeadlessRuntime, CommandsRefusalsAndOneShutdownEvent) {
  auto home = fresh_home();
  std::string long_id(129, 'a');
  // Request 4 comes before readiness yet expects the key refusal, so the key is checked ahead of
  // the window state. Input ending after request 7 is what starts the shutdown.
  auto r = test_support::run_headless(
      home,
      "{\"id\":1,\"cmd\":\"provisioning_runtime_get_audit_summary\"}\n"
      "{\"id\":2,\"cmd\":\"provisioning_runtime_get_startup_issues\"}\n"
      "{\"id\":3,\"cmd\":\"provisioning_runtime_mark_main_window_ready\",\"window\":\"Main\"}\n"
      "{\"id\":4,\"cmd\":\"provisioning_runtime_retry_audit_one\",\"payload\":{\"operationId\":\"" + long_id + "\"}}\n"
      "{\"id\":6,\"cmd\":\"provisioning_runtime_get_snapshot\"}\n"
      "{\"id\":7,\"cmd\":\"provisioning_runtime_mark_main_window_ready\"}\n");
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  auto lines = parse(r);
  ASSERT_TRUE(reply(lines, 1));
  EXPECT_EQ((*reply(lines, 1))["ok"], (nlohmann::json{{"status", "not-started"}, {"summary", nullptr}}));
  EXPECT_EQ((*reply(lines, 2))["ok"],
            (nlohmann::json{{"issues", nlohmann::json::array()}, {"businessIssueCount", 0}, {"auditIssueCount", 0}}));
  EXPECT_EQ((*reply(lines, 3))["err"], "PROVISIONING_RUNTIME_INVALID_READY_WINDOW");
  EXPECT_EQ((*reply(lines, 4))["err"], "PROVISIONING_RUNTIME_INVALID_RESOURCE_KEY");
  // Still 1: the refused requests 3 and 4 changed no state.
  auto snapshot = (*reply(lines, 6))["ok"];
  EXPECT_EQ(snapshot["revision"], 1);
  EXPECT_EQ(snapshot["capabilityStatus"], "available");
  // Request 7 names no window and is accepted, while "Main" in request 3 was refused.
  auto ready = (*reply(lines, 7))["ok"];
  EXPECT_EQ(ready["mainWindowReady"], true);
  EXPECT_EQ(ready["startupTaskGeneration"], 1);

  int stopped = 0;
  // Other state-change kinds may appear as well; just the shutdown one is counted.
  for (const auto& l : lines) {
    if (!l.contains("event")) continue;
    EXPECT_EQ(l["event"], "provisioning-runtime-state-changed");
    if (l["payload"]["kind"] == "shutdown-stopped") ++stopped;
  }
  EXPECT_EQ(stopped, 1);
  std::filesystem::remove_all(home);
}
