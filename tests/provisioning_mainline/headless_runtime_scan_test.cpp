// The provisioning runtime through marlune-headless on a database with planted attempts, claims,
// plans and audit outbox rows: the start-up scan's issues and audit delivery, an audit retry, a
// database file removed under the running process, and "shutdown-stopped" once at the end.
#include <algorithm>
#include <chrono>
#include <thread>

#include "mainline_fixture.h"
#include "support/headless_session.h"

namespace provtest {
namespace {

using nlohmann::json;

// The process under test gets home_ and not dir_: the link inside home_ leads back to the
// fixture's directory, so what the process opens under that name and what the test plants and
// queries are the same files.
class HeadlessRuntimeScan : public Mainline {
 protected:
  HeadlessRuntimeScan() {
    // The suffix is added to the path text, so home_ is a sibling of dir_; inside dir_ the link
    // would point at its own parent.
    home_ = dir_.string() + "-home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directory_symlink(dir_, home_ / "local.vorlix.desktop");
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the fixture's directory
  // is left to the base class.
  ~HeadlessRuntimeScan() override { std::filesystem::remove_all(home_); }

  // Snapshots until the scan settles (the process runs it on its own threads).
  json settled_snapshot(test_support::HeadlessSession& session) {
    // At most 500 sleeps of 20 ms, about 10 seconds plus the time of the calls.
    for (int i = 0; i < 500; ++i) {
      auto snapshot = session.call("provisioning_runtime_get_snapshot")["ok"];
      // Both statuses are needed: the scan can be settled while audit delivery still runs, and the
      // counts checked later depend on that delivery.
      if (snapshot["startupScanStatus"] != "running" && snapshot["startupScanStatus"] != "not-started" &&
          snapshot["auditStatus"] != "running")
        return snapshot;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout the caller gets a null value; its status fields then compare unequal to
    // "completed" and the test fails there, with the snapshot printed.
    return {};
  }

  std::filesystem::path home_;
};

TEST_F(HeadlessRuntimeScan, IssuesAuditsRetryRemovedFileAndShutdown) {
  // exp-1: left active by an earlier process. lit-7: ended retryable, its audit row pending.
  auto e = env("earlier-process");
  // Begun and never finished, so the attempt keeps its claim under another instance id, which the
  // scan is expected to report as a CrashCandidate.
  auto active = pm::provisioning_mainline_begin(e, begin_input(experiment_scope(), lease(experiment_scope())));
  ASSERT_TRUE(active) << active.error();
  auto lit = aggregate_scope();
  (void)au::detach_window_authority_leases(*registry_, "main");
  auto authority = lease(lit);
  auto begun = pm::provisioning_mainline_begin(e, begin_input(lit, authority));
  ASSERT_TRUE(begun) << begun.error();
  // With no step reports and ready false the attempt ends as terminal-failed, which leaves a
  // settled operation whose audit row is still to be delivered.
  auto ended = pm::provisioning_mainline_finish(e, finish_input(lit, (*begun)["operationId"], {}, authority, false));
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_EQ((*ended)["operationStatus"], "terminal-failed");
  // Gives up the test's own connection before the other process starts working on the file.
  conn_ = db::Connection();

  test_support::HeadlessSession session(home_);
  auto ready = session.call("provisioning_runtime_mark_main_window_ready");
  ASSERT_TRUE(ready.contains("ok")) << ready.dump();
  auto snapshot = settled_snapshot(session);
  EXPECT_EQ(snapshot["startupScanStatus"], "completed") << snapshot.dump();
  EXPECT_EQ(snapshot["auditStatus"], "completed") << snapshot.dump();

  const std::string lit_id = (*begun)["operationId"], exp_id = (*active)["operationId"];
  auto issues = session.call("provisioning_runtime_get_startup_issues")["ok"];
  EXPECT_EQ(issues["businessIssueCount"], 2);
  EXPECT_EQ(issues["auditIssueCount"], 0);
  ASSERT_EQ(issues["issues"].size(), 2u);
  // The key joins issue kind, owner type, owner id, scope kind, scope and operation id with bars.
  // Position is checked too: the retryable issue comes before the crash candidate.
  EXPECT_EQ(issues["issues"][0]["key"], "Retryable|literature|lit-7|literature-aggregate|aggregate|" + lit_id);
  EXPECT_EQ(issues["issues"][0]["literatureChildren"].size(), 2u);
  EXPECT_EQ(issues["issues"][0]["literatureChildren"][0]["manuscriptChannel"], "dedicated_notes");
  EXPECT_EQ(issues["issues"][1]["key"], "CrashCandidate|experiment|exp-1|channel|primary|" + exp_id);
  // No step of this attempt was ever moved, so it is reported in its earliest phase.
  EXPECT_EQ(issues["issues"][1]["phase"], "preflight");
  EXPECT_EQ(snapshot["issueSummary"], issues);

  auto audits = session.call("provisioning_runtime_get_audit_summary")["ok"];
  // Both sides are compared as parsed JSON, so key order and line breaks in the literal do not
  // matter. One row is selected, not two: the attempt for exp-1 has no terminal outcome to audit.
  EXPECT_EQ(audits, json::parse(R"({"status":"completed","summary":{"alreadyDelivered":0,"conflicted":0,"delivered":1,
    "failed":0,"items":[{"explicitRetryRequired":false,"finalStatus":"delivered","operationId":")" + lit_id +
                                R"(","operationLogProduced":true,"safeErrorCode":null,"selectedStatus":"pending"}],
    "remaining":0,"safeErrorCode":null,"selected":1}})"));
  conn_ = connect();
  // value_or(-1) turns a failed query into a mismatch, since a count is never negative.
  EXPECT_EQ(conn_.query_int("SELECT COUNT(*) FROM operation_logs WHERE module='provisioning'").value_or(-1), 1);
  EXPECT_EQ(conn_.query_int("SELECT COUNT(*) FROM manuscript_provisioning_audit_outbox WHERE delivery_status='delivered'")
                .value_or(-1),
            1);
  conn_ = db::Connection();

  // A retry of the delivered row finds it delivered and writes no second log row.
  auto retry = session.call("provisioning_runtime_retry_audit_one", {{"operationId", lit_id}});
  EXPECT_EQ(retry["ok"]["auditSummary"]["alreadyDelivered"], 1) << retry.dump();
  EXPECT_EQ(retry["ok"]["auditSummary"]["items"][0]["finalStatus"], "already-delivered");

  // The process is still running here. The retry must fail and must not create an empty database
  // in place of the removed one, which the exists check below would show.
  std::filesystem::remove(path_);
  auto gone = session.call("provisioning_runtime_retry_audit_one", {{"operationId", lit_id}});
  EXPECT_EQ(gone["err"], "PROVISIONING_RUNTIME_DATABASE_PROVIDER_FAILED");
  EXPECT_FALSE(std::filesystem::exists(path_));

  EXPECT_EQ(session.finish(), 0);
  std::vector<std::string> kinds;
  // Read after finish so that the shutdown event is included. Comparing the whole list fixes both
  // order and number, so a repeated event would fail as well; the failed retry has an event of its
  // own.
  for (const auto& event : session.events) kinds.push_back(event["payload"]["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"startup-completed", "audit-retry-completed", "audit-retry-failed",
                                              "shutdown-stopped"}));
}

}  // namespace
}  // namespace provtest
