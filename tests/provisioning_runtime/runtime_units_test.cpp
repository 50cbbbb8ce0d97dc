// Status guards, scanner classification and order, audit batches and retries on fake
// dependencies, the ticker on virtual time, heartbeat and slot rules, adapter digests.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "core/sha256.h"
#include "provisioning_runtime/adapter.h"
#include "provisioning_runtime/heartbeat.h"
#include "provisioning_runtime/lifecycle.h"
#include "provisioning_runtime/status.h"

namespace pr = provisioning_runtime;
using pr::Code;

namespace {

// Keeps the audit outbox in memory and lets a test inject failures. A failure field that is set
// makes its call return that error before the rows are read or changed; the rest of the calls go
// on working, so one dependency can fail alone.
class FakeDeps : public pr::Dependencies {
 public:
  std::map<std::string, pr::AuditOutboxCandidate> rows;  // by operation id; order = id order
  std::vector<pr::AttemptSnapshot> attempts;
  std::optional<pr::DependencyFailure> deliver_failure, count_failure;
  std::optional<Code> list_failure, candidates_failure;
  std::string deliver_to = "delivered";
  bool throw_in_listing = false;

  // A negative limit means no limit. Otherwise rows are taken in id order until the limit is
  // reached, so 40 open rows with a limit of 32 give op-00 to op-31.
  pr::DepResult<std::vector<pr::AuditOutboxCandidate>> query_audit_candidates(std::int64_t limit) override {
    std::vector<pr::AuditOutboxCandidate> out;
    for (auto& [id, r] : rows)
      if ((r.delivery_status == "pending" || r.delivery_status == "failed") &&
          (limit < 0 || static_cast<std::int64_t>(out.size()) < limit))
        out.push_back(r);
    return out;
  }
  pr::DepResult<std::uint64_t> count_audit_candidates() override {
    if (count_failure) return std::unexpected(*count_failure);
    std::uint64_t n = 0;
    for (auto& [id, r] : rows) n += (r.delivery_status == "pending" || r.delivery_status == "failed");
    return n;
  }
  // A missing row is a successful result holding an empty optional, which keeps "no such row"
  // apart from a dependency that failed.
  pr::DepResult<std::optional<pr::AuditOutboxCandidate>> read_audit_candidate(std::string_view id) override {
    auto it = rows.find(std::string(id));
    if (it == rows.end()) return std::optional<pr::AuditOutboxCandidate>();
    return std::optional(it->second);
  }
  // Shared by both delivery calls, which differ in the status they expect. The candidate is a copy
  // read earlier, so its status and revision are compared with the stored row, and a mismatch is
  // reported as a conflict instead of being written.
  pr::DepResult<void> deliver(const pr::AuditOutboxCandidate& c, std::string_view expected) {
    if (deliver_failure) return std::unexpected(*deliver_failure);
    auto& row = rows.at(c.operation_id);
    if (c.delivery_status != expected || row.revision != c.revision || row.delivery_status != expected)
      return std::unexpected(pr::DependencyFailure{Code::audit_retry_failed, true});
    // With deliver_to set to "failed" the call still succeeds; the bad outcome shows in the row
    // alone. The new revision makes any candidate copied before this delivery stale, so delivering
    // it again is a conflict.
    row.delivery_status = deliver_to;
    if (deliver_to == "delivered") row.operation_log_id = "log-" + c.operation_id;
    ++row.revision;
    return {};
  }
  pr::DepResult<void> deliver_pending_audit(const pr::AuditOutboxCandidate& c, std::string_view) override {
    return deliver(c, "pending");
  }
  pr::DepResult<void> deliver_failed_audit(const pr::AuditOutboxCandidate& c, std::string_view) override {
    return deliver(c, "failed");
  }
  std::expected<std::vector<pr::AttemptSnapshot>, Code> list_startup_scan_attempts(std::string_view,
                                                                                  std::string_view) override {
    // The exception is tried ahead of the returned error, as the scanner has to handle both ways
    // of failing.
    if (throw_in_listing) throw std::runtime_error("boom");
    if (list_failure) return std::unexpected(*list_failure);
    return attempts;
  }
  // Builds the snapshots from the same rows that delivery changes, so a row delivered earlier in a
  // scan no longer shows up here.
  std::expected<std::vector<pr::AttemptSnapshot>, Code> list_audit_candidates() override {
    if (candidates_failure) return std::unexpected(*candidates_failure);
    std::vector<pr::AttemptSnapshot> out;
    for (auto& [id, r] : rows) {
      if (r.delivery_status != "pending" && r.delivery_status != "failed") continue;
      pr::AttemptSnapshot s;
      s.operation_id = id;
      s.scope_kind = "channel";
      s.owner_type = "experiment";
      s.owner_id = "exp-" + id;
      s.manuscript_channel = "primary";
      s.updated_at = "2026-01-01T00:00:00.000Z";
      s.audit_delivery_status = r.delivery_status;
      out.push_back(s);
    }
    return out;
  }
};

// Makes a startup attempt with fixed owner, scope and channel. Unless a test changes those, two
// attempts of the same kind differ in key by operation id, and equal default timestamps leave the
// order to rank and id.
pr::AttemptSnapshot attempt(std::string id, std::string status, std::optional<std::string> classification,
                            std::string updated = "2026-01-01T00:00:00.000Z") {
  pr::AttemptSnapshot s;
  s.operation_id = std::move(id);
  s.scope_kind = "channel";
  s.owner_type = "experiment";
  s.owner_id = "exp-1";
  s.manuscript_channel = "primary";
  s.phase = "p";
  s.operation_status = std::move(status);
  s.result_classification = std::move(classification);
  s.updated_at = std::move(updated);
  s.startup = true;
  return s;
}

// The clock gives 1000, 1001, 1002 and so on, one step per reading, so two separate readings can
// be told apart.
pr::RuntimeStatus available_status() {
  std::int64_t t = 1000;
  return pr::RuntimeStatus(pr::SchemaCapability::available, [t]() mutable { return t++; });
}

// Joins the wire names of the kinds in summary order. Each name is followed by a comma, the last
// one too, so expected strings end in one and no issues gives an empty string.
std::string kinds_of(const pr::StartupIssueSummary& s) {
  std::string out;
  for (auto& i : s.issues) out += pr::to_json(i)["kind"].get<std::string>() + ",";
  return out;
}

}  // namespace

TEST(RuntimeCodes, WireTextsDisplayNamesAndNull) {
  EXPECT_EQ(pr::wire_text(Code::issue_invalid), "PROVISIONING_RUNTIME_ISSUE_INVALID");
  EXPECT_EQ(pr::wire_text(Code::internal_failure), "PROVISIONING_RUNTIME_INTERNAL_FAILURE");
  // The scan code has no RUNTIME in its text, so wire texts cannot be formed by putting one common
  // prefix before a name.
  EXPECT_EQ(pr::wire_text(Code::startup_scan_failed), "PROVISIONING_STARTUP_SCAN_FAILED");
  EXPECT_EQ(pr::display_name(Code::database_provider_failed), "RuntimeDatabaseProviderFailed");
  // Pins the number itself, so moving the enumerator to another value fails here.
  EXPECT_EQ(static_cast<int>(Code::database_provider_failed), 31);
  EXPECT_TRUE(pr::code_json(std::nullopt).is_null());
}

TEST(RuntimeStatus, FreshSnapshotHasFixedKeysAndValues) {
  auto status = available_status();
  auto j = pr::to_json(status.copy(0, 0));
  // The keys are compared as a sequence, not a set, so their order in the output is part of the
  // check. It is not alphabetical, which a sorting JSON object would make it.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"activationStatus", "capabilityStatus", "startupScanStatus", "auditStatus",
                                            "shutdownStatus", "mainWindowReady", "startupTaskGeneration",
                                            "startupRetryConsumed", "issueSummary", "auditSummary",
                                            "heartbeatRegistryCount", "abandonedExecutionCount", "safeTimestamps",
                                            "safeErrorCode", "markdownBytesRead", "revision"}));
  EXPECT_EQ(j["revision"], 1);
  EXPECT_EQ(j["activationStatus"], "waiting-for-main-window");
  // The test clock moves on at each reading, so equal stamps mean that one reading served both
  // fields.
  EXPECT_EQ(j["safeTimestamps"]["initializedAtMs"], j["safeTimestamps"]["updatedAtMs"]);
  EXPECT_TRUE(j["auditSummary"].is_null());
  EXPECT_TRUE(j["safeErrorCode"].is_null());
}

// Without a usable schema the window can still be marked ready, but no startup work follows from
// it and a scan retry is refused.
TEST(RuntimeStatus, InitialValuesByCapability) {
  struct Case {
    pr::SchemaCapability cap;
    const char *capability, *activation;
    nlohmann::ordered_json code;
  } cases[] = {
      {pr::SchemaCapability::not_migrated, "unavailable-not-migrated", "inactive", "PROVISIONING_RUNTIME_CAPABILITY_UNAVAILABLE"},
      {pr::SchemaCapability::invalid_schema, "unavailable-invalid-schema", "inactive", "PROVISIONING_RUNTIME_CAPABILITY_UNAVAILABLE"},
      {pr::SchemaCapability::read_failed, "read-failed", "inactive", "PROVISIONING_RUNTIME_DATABASE_PROVIDER_FAILED"},
  };
  for (auto& c : cases) {
    pr::RuntimeStatus status(c.cap, [] { return 5; });
    auto ready = status.mark_main_window_ready("main");
    ASSERT_TRUE(ready);
    // The outer result is a success and the inner optional is empty: the mark was accepted, yet no
    // task generation was handed out.
    EXPECT_FALSE(*ready) << c.capability;
    auto j = pr::to_json(status.copy(0, 0));
    EXPECT_EQ(j["capabilityStatus"], c.capability);
    EXPECT_EQ(j["activationStatus"], c.activation);
    EXPECT_EQ(j["safeErrorCode"], c.code);
    EXPECT_EQ(j["mainWindowReady"], true);
    // The mark raised the revision from 1 to 2 even though activation stays inactive.
    EXPECT_EQ(j["revision"], 2);
    EXPECT_EQ(status.begin_startup_scan_retry().error(), Code::capability_unavailable);
  }
}

// Walks one status object through its life: refused labels, readiness, a failed scan, its single
// retry and shutdown. Each step depends on the state the step before left behind, so the order
// matters.
TEST(RuntimeStatus, ReadinessAndRetryGuards) {
  auto status = available_status();
  // The label must match "main" exactly; case, a longer name and an empty one are each refused.
  // The next check shows that a refusal leaves the revision alone.
  for (auto label : {"Main", "main2", ""}) EXPECT_EQ(status.mark_main_window_ready(label).error(), Code::invalid_ready_window);
  EXPECT_EQ(status.copy(0, 0).status.revision, 1u);
  EXPECT_EQ(status.begin_audit_retry().error(), Code::main_window_not_ready);
  auto first = status.mark_main_window_ready("main");
  // Two layers are unwrapped: the call succeeded, and it gave a generation for the startup task.
  // That generation must come back with the task's result.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1u);
  // Marking again succeeds with an empty optional, so a window that reports twice does not start a
  // second task, and the revision stays at 2.
  EXPECT_FALSE(*status.mark_main_window_ready("main"));
  EXPECT_EQ(status.copy(0, 0).status.revision, 2u);
  // From readiness on the scan counts as running, although no result has been recorded. Scan retry
  // and audit retry are both refused until one is.
  EXPECT_EQ(status.begin_startup_scan_retry().error(), Code::startup_scan_already_running);
  EXPECT_EQ(status.begin_audit_retry().error(), Code::audit_retry_failed);

  pr::StartupScanOutcome failed{std::nullopt, 1, pr::ScanState::failed_retry_available, Code::startup_scan_failed};
  EXPECT_FALSE(status.record_startup_scan_result(7, failed));  // stale generation
  EXPECT_TRUE(status.record_startup_scan_result(1, failed));
  auto retry = status.begin_startup_scan_retry();
  ASSERT_TRUE(retry);
  // The retry gets a new generation, so a late result of the first task, still carrying 1, can be
  // recognised as stale.
  EXPECT_EQ(*retry, 2u);
  EXPECT_TRUE(status.record_startup_failure(2, true));
  auto s = status.copy(0, 0).status;
  // The retry was used up by generation 2, so its failure ends in the exhausted state and a
  // further retry is refused, unlike the first failure.
  EXPECT_EQ(s.scan, pr::ScanState::failed_retry_exhausted);
  EXPECT_EQ(s.safe_error_code, Code::startup_task_failed);
  EXPECT_EQ(status.begin_startup_scan_retry().error(), Code::startup_scan_retry_exhausted);

  // True goes to the call that starts the shutdown and false to a repeat, so a caller can tell
  // whether the stopping work falls to it.
  EXPECT_TRUE(status.begin_runtime_shutdown());
  EXPECT_FALSE(status.begin_runtime_shutdown());
  status.finish_runtime_shutdown();
  // Shutdown outranks the other guards: "main" was accepted before, and now both calls give the
  // shutdown code.
  EXPECT_EQ(status.mark_main_window_ready("main").error(), Code::shutdown_in_progress);
  EXPECT_EQ(status.begin_audit_retry().error(), Code::shutdown_in_progress);
  auto j = pr::to_json(status.copy(0, 0));
  EXPECT_EQ(j["shutdownStatus"], "stopped");
  EXPECT_EQ(j["safeErrorCode"], "PROVISIONING_RUNTIME_SHUTDOWN_IN_PROGRESS");
}

// Maps the final status of one retried row to the audit status of the whole runtime: both
// delivered forms complete it, a conflict leaves it partial and a failure fails it.
TEST(RuntimeStatus, AuditRetryOutcomes) {
  struct Case {
    pr::AuditFinalStatus final;
    pr::OptCode code;
    pr::AuditStatus expected;
  } cases[] = {
      {pr::AuditFinalStatus::delivered, std::nullopt, pr::AuditStatus::completed},
      {pr::AuditFinalStatus::already_delivered, std::nullopt, pr::AuditStatus::completed},
      {pr::AuditFinalStatus::conflicted, Code::audit_retry_failed, pr::AuditStatus::partial},
      {pr::AuditFinalStatus::failed, Code::audit_batch_failed, pr::AuditStatus::failed},
  };
  for (auto& c : cases) {
    auto status = available_status();
    auto gen = *status.mark_main_window_ready("main");
    // A finished scan has to be recorded first, since an audit retry is refused while the startup
    // scan is open.
    ASSERT_TRUE(status.record_startup_scan_result(*gen, {pr::StartupScanResult{}, 1, pr::ScanState::completed, {}}));
    auto audit = status.begin_audit_retry();
    ASSERT_TRUE(audit);
    // One retry runs at a time; the second request is refused until the first is finished.
    EXPECT_EQ(status.begin_audit_retry().error(), Code::audit_retry_failed);
    pr::AuditRetryResult item{"op-1", "failed", c.final, c.code, false, false};
    // A finish with the wrong generation is refused and leaves the running retry in place, so the
    // right one on the next line still succeeds. An empty code means success here.
    EXPECT_EQ(status.finish_audit_retry(*audit + 1, item, 3, {}), Code::audit_retry_failed);
    EXPECT_FALSE(status.finish_audit_retry(*audit, item, 3, {}));
    auto s = status.copy(0, 0).status;
    EXPECT_EQ(s.audit, c.expected);
    // One retry handles one row, hence selected is 1, while remaining is the count of 3 passed in.
    EXPECT_EQ(s.audit_summary->selected, 1u);
    EXPECT_EQ(s.audit_summary->remaining, 3u);
    EXPECT_EQ(s.safe_error_code, c.code);
    EXPECT_FALSE(status.fail_audit_retry(*audit, Code::audit_retry_failed));  // no retry running any more
  }
}

// Ten attempts give nine issues. Rank comes before time: the repair attempt is the oldest by a
// year but still stands ahead of both retryable ones.
TEST(StartupIssues, ClassificationKeysAndOrder) {
  auto active = attempt("op-a", "active", std::nullopt, "2026-01-01T00:00:05.000Z");
  auto stale = attempt("op-s", "active", std::nullopt);
  stale.claim_candidate = db::provisioning::ClaimCandidateMark::stale;
  auto crash = attempt("op-c", "active", std::nullopt);
  crash.claim_candidate = db::provisioning::ClaimCandidateMark::crash;
  auto retry_old = attempt("op-r1", "terminal-failed", "retryable", "2026-01-01T00:00:01.000Z");
  auto retry_new = attempt("op-r2", "terminal-failed", "retryable", "2026-01-01T00:00:09.000Z");
  auto repair = attempt("op-p", "terminal-partial", "repair-required", "2025-01-01T00:00:00.000Z");
  auto retained = attempt("op-u", "terminal-blocked", "something-else");
  // A literature child yields no issue of its own, neither for its blocked result nor for its
  // failed audit delivery. Only the aggregate supplies the one blocked entry.
  auto child = attempt("op-child", "terminal-failed", "blocked");
  child.scope_kind = "literature-child";
  child.audit_delivery_status = "failed";
  auto aggregate = attempt("op-g", "terminal-failed", "blocked");
  aggregate.scope_kind = "literature-aggregate";
  aggregate.manuscript_channel.reset();
  // Shares op-r1 with a retryable attempt. Both stay, because an audit issue and a business issue
  // of one operation are counted apart.
  auto pending = attempt("op-r1", "terminal-failed", "retryable");
  pending.startup = false;
  pending.audit_delivery_status = "pending";

  auto s = pr::build_startup_issue_summary({active, stale, crash, retry_old, retry_new, repair, retained, child,
                                            aggregate, pending});
  EXPECT_EQ(kinds_of(s),
            "blocked,repair-required,retryable,retryable,crash-candidate,stale-candidate,active-operation,"
            "unresolved-retained,audit-pending,");
  EXPECT_EQ(s.business_issue_count, 8u);
  EXPECT_EQ(s.audit_issue_count, 1u);
  // Without a manuscript channel the key carries "aggregate" in the channel place, while the JSON
  // shows null. The kind leads the key, so the same operation gets another key under another kind.
  EXPECT_EQ(s.issues[0].key, "Blocked|experiment|exp-1|literature-aggregate|aggregate|op-g");
  EXPECT_TRUE(pr::to_json(s.issues[0])["manuscriptChannel"].is_null());
  EXPECT_EQ(s.issues[2].attempt.operation_id, "op-r2");  // newest first within a rank
  EXPECT_EQ(pr::build_startup_issue(active, pr::IssueKind::active_operation).key,
            "ActiveOperation|experiment|exp-1|channel|primary|op-a");
}

TEST(StartupIssues, LowerRankOfOneOperationWinsAndBytewiseOrder) {
  auto a = attempt("op-1", "terminal-failed", "retryable");
  auto b = attempt("op-1", "terminal-failed", "blocked");
  // Three entries of one operation collapse into one. The blocked entry wins from the middle of
  // the list, so input order and repetition do not decide it.
  auto s = pr::build_startup_issue_summary({a, b, a});
  ASSERT_EQ(s.issues.size(), 1u);
  EXPECT_EQ(s.issues[0].kind, pr::IssueKind::blocked);

  // Rank and timestamp are equal here, so the id decides. Bytes compare as unsigned: B is 0x42, a
  // is 0x61 and the accented letter starts with 0xc3. A signed comparison would put that last one
  // first, and one that ignores case would swap the other two.
  auto upper = attempt("op-B", "active", std::nullopt);
  auto lower = attempt("op-a", "active", std::nullopt);
  auto utf8 = attempt("op-\xc3\xa9", "active", std::nullopt);
  auto sorted = pr::build_startup_issue_summary({utf8, lower, upper});
  EXPECT_EQ(sorted.issues[0].attempt.operation_id, "op-B");
  EXPECT_EQ(sorted.issues[1].attempt.operation_id, "op-a");
  EXPECT_EQ(sorted.issues[2].attempt.operation_id, "op-\xc3\xa9");
}

namespace {
// The two-digit padding makes text order equal to number order for up to 100 rows; without it
// op-10 would sort before op-2. Every row starts at revision 1.
void add_rows(FakeDeps& deps, int n, const std::string& status = "pending") {
  for (int i = 0; i < n; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "op-%02d", i);
    deps.rows[id] = {id, status, std::nullopt, std::nullopt, 1};
  }
}
}  // namespace

TEST(AuditScheduler, BatchTakesThirtyTwoOldestAndCountsTheRest) {
  FakeDeps deps;
  add_rows(deps, 40);
  pr::AuditScheduler audits;
  auto s = audits.deliver_batch(deps, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(s.selected, 32u);
  EXPECT_EQ(s.delivered, 32u);
  // 40 open rows less the 32 delivered leaves 8 still pending.
  EXPECT_EQ(s.remaining, 8u);
  EXPECT_EQ(s.items.front().operation_id, "op-00");
  EXPECT_EQ(s.items.back().operation_id, "op-31");
  EXPECT_FALSE(s.safe_error_code);
  EXPECT_TRUE(s.items[0].operation_log_produced);
  EXPECT_FALSE(audits.batch_started());  // cleared, so a retry scan gets its own batch
}

// The flag in the failure separates a conflict from a plain failure. In the last case the delivery
// call itself succeeds but leaves the row "failed", and that must not be reported as delivered.
TEST(AuditScheduler, ConflictFailureAndFailedLogRows) {
  struct Case {
    std::optional<pr::DependencyFailure> failure;
    std::string deliver_to;
    pr::AuditFinalStatus expected;
    Code code;
  } cases[] = {
      {pr::DependencyFailure{Code::audit_retry_failed, true}, "delivered", pr::AuditFinalStatus::conflicted, Code::audit_retry_failed},
      {pr::DependencyFailure{Code::audit_batch_failed, false}, "delivered", pr::AuditFinalStatus::failed, Code::audit_batch_failed},
      {pr::DependencyFailure{Code::database_provider_failed, false}, "delivered", pr::AuditFinalStatus::failed, Code::database_provider_failed},
      {std::nullopt, "failed", pr::AuditFinalStatus::failed, Code::audit_batch_failed},
  };
  for (auto& c : cases) {
    FakeDeps deps;
    add_rows(deps, 1);
    deps.deliver_failure = c.failure;
    deps.deliver_to = c.deliver_to;
    pr::AuditScheduler audits;
    auto s = audits.deliver_batch(deps, "t");
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.items[0].final_status, c.expected);
    EXPECT_EQ(s.items[0].safe_error_code, c.code);
    EXPECT_TRUE(s.items[0].explicit_retry_required);
    EXPECT_FALSE(s.items[0].operation_log_produced);
    // The batch reports its own general code in each case, even where the item keeps a more exact
    // one such as the database code.
    EXPECT_EQ(s.safe_error_code, Code::audit_batch_failed);
  }
}

// An explicit retry is meant for rows in "failed". A delivered row is reported as already done
// with its log, and a pending or unknown row is a conflict.
TEST(AuditScheduler, ExplicitRetryByRowState) {
  FakeDeps deps;
  deps.rows["op-f"] = {"op-f", "failed", std::nullopt, "X", 2};
  deps.rows["op-d"] = {"op-d", "delivered", "log-1", std::nullopt, 3};
  deps.rows["op-p"] = {"op-p", "pending", std::nullopt, std::nullopt, 1};
  pr::AuditScheduler audits;
  auto f = audits.retry(deps, "op-f", "t");
  EXPECT_EQ(f.final_status, pr::AuditFinalStatus::delivered);
  EXPECT_EQ(f.selected_status, "failed");
  auto d = audits.retry(deps, "op-d", "t");
  EXPECT_EQ(d.final_status, pr::AuditFinalStatus::already_delivered);
  EXPECT_TRUE(d.operation_log_produced);
  for (auto id : {"op-p", "op-none"}) {
    auto r = audits.retry(deps, id, "t");
    EXPECT_EQ(r.final_status, pr::AuditFinalStatus::conflicted);
    EXPECT_EQ(r.safe_error_code, Code::audit_retry_failed);
  }
  // The refused retry did not touch the pending row, which is left for a batch to deliver.
  EXPECT_EQ(deps.rows["op-p"].delivery_status, "pending");
  audits.stop();
  // op-f has been delivered by now, yet the answer is the shutdown code and not already_delivered,
  // so the stop check comes before the row's state.
  EXPECT_EQ(audits.retry(deps, "op-f", "t").safe_error_code, Code::shutting_down);
  EXPECT_EQ(audits.deliver_batch(deps, "t").safe_error_code, Code::shutting_down);
}

// One scanner and one context serve several runs. Changes made to deps between the runs are seen
// through the context.
TEST(StartupScanner, OutcomesAndRetry) {
  FakeDeps deps;
  pr::AuditScheduler audits;
  pr::StartupScanner scanner;
  pr::StartupScanContext ctx{deps, "pid", "t1", "t2", audits};
  deps.list_failure = Code::database_provider_failed;
  auto first = scanner.run(ctx, false);
  EXPECT_EQ(first.state, pr::ScanState::failed_retry_available);
  EXPECT_EQ(first.safe_error_code, Code::database_provider_failed);
  // A second ordinary run gives back the recorded outcome; after a failure the scan is started
  // again just by a run with the retry flag.
  EXPECT_EQ(scanner.run(ctx, false).state, pr::ScanState::failed_retry_available);  // not admitted again

  deps.list_failure.reset();
  add_rows(deps, 2);
  deps.attempts = {attempt("op-00", "terminal-failed", "retryable")};
  // Fails the listing of audit candidates alone. The batch selects its rows through
  // query_audit_candidates, so both rows are still delivered, the scan completes, and the listing
  // error appears as the audit summary's code.
  deps.candidates_failure = Code::startup_scan_failed;
  auto retry = scanner.run(ctx, true);
  EXPECT_EQ(retry.state, pr::ScanState::completed);
  ASSERT_TRUE(retry.result);
  EXPECT_EQ(retry.result->audit_summary.delivered, 2u);
  EXPECT_EQ(retry.result->audit_summary.safe_error_code, Code::audit_batch_failed);
  EXPECT_EQ(kinds_of(retry.result->issue_summary), "retryable,");
  // Asking for another retry after a completed one does not scan again: the count stays at 2, the
  // first run and its retry.
  EXPECT_EQ(scanner.run(ctx, true).scan_count, 2u);

  pr::StartupScanner throwing;
  deps.throw_in_listing = true;
  // An exception from a dependency is turned into an outcome and does not escape from run.
  EXPECT_EQ(throwing.run(ctx, false).safe_error_code, Code::startup_task_failed);
  pr::StartupScanner stopped;
  stopped.stop();
  auto s = stopped.run(ctx, false);
  // Stopping before the first run leaves the scan not started, so this is not counted as a failed
  // scan.
  EXPECT_EQ(s.state, pr::ScanState::not_started);
  EXPECT_EQ(s.safe_error_code, Code::shutting_down);
}

// Both jobs run before the call returns, so the counter can be checked at once, and the exception
// goes no further than the call.
TEST(TaskSpawner, FailureJobRunsOnlyWhenTheRunJobThrows) {
  int failures = 0;
  pr::run_startup_task([] {}, [&] { ++failures; });
  EXPECT_EQ(failures, 0);
  pr::run_startup_task([] { throw std::runtime_error("x"); }, [&] { ++failures; });
  EXPECT_EQ(failures, 1);
}

namespace {
// Virtual time: tasks are kept until the test runs them; each wait passes `periods` times, then
// reports a wake.
struct ManualTicker {
  std::vector<std::function<void()>> tasks;
  int periods = 0;
  // The callbacks capture this, so the object must stay where it was built. tasks and periods are
  // declared earlier and therefore exist before the ticker that uses them.
  std::shared_ptr<pr::LifecycleTicker> ticker = pr::make_ticker_shared(
      std::chrono::seconds(30), [this](std::function<void()> t) { tasks.push_back(std::move(t)); },
      [this](std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::nanoseconds,
             const std::function<bool()>& woken) {
        if (woken()) return false;
        // True means a period has passed. With periods at 3 the wait gives true three times and
        // then false, which lets the task return.
        return periods-- > 0;
      });
};
}  // namespace

// Covers the order a user must keep: register the callback, then request. A request before that is
// refused and schedules nothing.
TEST(LifecycleTicker, RequestCancelAndFailingCallback) {
  ManualTicker m;
  auto& t = *m.ticker;
  EXPECT_EQ(std::get<Code>(t.request_lifecycle_tick()), Code::activation_failed);
  EXPECT_FALSE(t.scheduled());
  int calls = 0;
  auto cb = std::make_shared<std::function<void()>>([&] { ++calls; });
  EXPECT_FALSE(t.register_tick_callback(cb));
  // The callback can be set once; a later registration is refused and the first stays in force.
  EXPECT_EQ(t.register_tick_callback(cb), Code::already_initialized);
  EXPECT_EQ(std::get<pr::LifecycleTicker::Request>(t.request_lifecycle_tick()), pr::LifecycleTicker::Request::scheduled);
  EXPECT_EQ(std::get<pr::LifecycleTicker::Request>(t.request_lifecycle_tick()),
            pr::LifecycleTicker::Request::already_scheduled);
  // The repeated request found a task already waiting, so it neither added a task nor raised the
  // count.
  EXPECT_EQ(t.request_count(), 1u);
  t.cancel_lifecycle_tick();
  // Five periods would give five calls if the cancel were ignored, so a count of zero shows the
  // task noticed it.
  m.periods = 5;
  m.tasks[0]();  // the cancelled task ends without calling back
  EXPECT_EQ(calls, 0);
  t.request_lifecycle_tick();
  // The generation reaches 3 after a request, a cancel and a new request, which lets the old task
  // see that it is outdated. The new request queued a second task, used below as tasks[1].
  EXPECT_EQ(t.tick_generation(), 3u);
  m.periods = 3;
  m.tasks[1]();
  EXPECT_EQ(calls, 3);

  ManualTicker f;
  f.ticker->register_tick_callback(std::make_shared<std::function<void()>>([] { throw std::runtime_error("x"); }));
  f.ticker->request_lifecycle_tick();
  // A second period is available, but the first throw closes the ticker. That is why one failure
  // is counted and later requests are refused.
  f.periods = 2;
  f.tasks[0]();
  EXPECT_EQ(f.ticker->failure_count(), 1u);
  EXPECT_TRUE(f.ticker->closed());
  EXPECT_EQ(std::get<Code>(f.ticker->request_lifecycle_tick()), Code::heartbeat_failed);
}

namespace {
// Moved by hand; the scheduler reads it through the base class, as the activated runtime does.
struct ManualClock : core::MonotonicClock {
  std::int64_t now = 0;
  std::int64_t elapsed_ms() const override { return now; }
};
}  // namespace

// The test moves the clock and calls run_tick directly, so no thread or real waiting is involved.
// Entry "k" is renewed, fails many times, ends, and takes its slot with it.
TEST(Heartbeat, DueRuleFailureCapEndAndRelease) {
  ManualTicker m;
  auto clock = std::make_shared<ManualClock>();
  std::shared_ptr<const core::MonotonicClock> monotonic = clock;
  pr::HeartbeatScheduler hb([monotonic] { return monotonic->elapsed_ms(); }, m.ticker);
  pr::SlotTable slots;
  int renewals = 0;
  // The handle captures this by reference, so assigning a new value later changes what the next
  // renewal returns.
  pr::RenewalOutcome next = pr::RenewalFailed{"no"};
  auto handle = std::make_shared<std::function<pr::RenewalOutcome(const pr::RenewalRequest&)>>(
      [&](const pr::RenewalRequest&) {
        ++renewals;
        return next;
      });
  // The 4 is matched by the holder generation of the slot further down; with another number the
  // ended renewal would not free that slot.
  hb.put_entry({"k", "r", std::nullopt, handle, 0, 4, 0, false, 0});
  // One millisecond short of 30 seconds nothing is renewed, and at exactly 30000 the entry is due.
  clock->now = 29999;
  hb.run_tick(slots);
  EXPECT_EQ(renewals, 0);
  clock->now = 30000;
  hb.run_tick(slots);
  EXPECT_EQ(renewals, 1);
  for (int i = 0; i < 300; ++i) {
    clock->now += 30000;
    hb.run_tick(slots);
  }
  // There were 301 failures, the first and 300 more, but the counter stops at 255. An eight-bit
  // value that wrapped would show 45.
  EXPECT_EQ(hb.entry("k")->failure_count, 255);

  pr::RuntimeSlot held;
  held.state = 3;
  held.holder_key = "k";
  held.holder_generation = 4;
  slots.put_grouped("g", 1, held);
  // The key matches but generation 5 does not, so a release meant for another holder leaves the
  // slot alone.
  EXPECT_FALSE(slots.release_heartbeat_slot("k", 5));
  // An ended renewal removes the heartbeat entry and also releases the slot held under the same
  // key and generation.
  next = pr::RenewalEnded{1};
  clock->now += 30000;
  hb.run_tick(slots);
  EXPECT_EQ(hb.entry_count(), 0u);
  EXPECT_EQ(slots.read().grouped, 0u);  // the group went with its last slot
  hb.stop();
  hb.put_entry({"k2", "r", std::nullopt, handle, 0, 1, 0, false, 0});
  int before = renewals;
  // The new entry would be long overdue after 60 seconds, so the unchanged count comes from the
  // stop and not from the due rule.
  clock->now += 60000;
  hb.run_tick(slots);
  EXPECT_EQ(renewals, before);
}

// Three slots in different states are closed and two of them count as abandoned. Reading before
// the close gives zero, so the marking happens in close and not on insertion.
TEST(SlotTable, CloseMarksAbandonedOnceAndIsIdempotent) {
  pr::SlotTable slots;
  pr::RuntimeSlot phased;
  phased.state = 1;
  phased.phase = 3;
  phased.payload = "p";
  pr::RuntimeSlot held;
  held.state = 3;
  pr::RuntimeSlot other;
  other.state = 0;
  other.phase = 4;
  slots.put_standalone("a", "b", "c", phased);
  slots.put_standalone("a", "b", "d", held);
  slots.put_grouped("g", 0, other);
  EXPECT_EQ(slots.read().abandoned, 0u);
  slots.close();
  // The second close must not count the same slots again, so the total stays at 2.
  slots.close();
  auto s = slots.read();
  EXPECT_EQ(s.abandoned, 2u);
  EXPECT_TRUE(s.closed);
}

TEST(AdapterRegistry, DigestsOverLengthPrefixedFields) {
  auto registry = pr::build_production_adapter_registry("/x/db");
  ASSERT_EQ(registry->adapters.size(), 2u);
  EXPECT_EQ(registry->adapters[0].kind, pr::RecoveryAdapterKind::review);
  EXPECT_EQ(registry->adapters[1].recovery_id, "vorlix.experiment.primary.recovery");
  // The message spelled out by hand: tag, then 8-byte big-endian length and bytes per field.
  std::string message = "vorlix.review.primary.adapter-descriptor.v1";
  for (std::string f : {"vorlix.review.primary.recovery", "review-primary-recovery@1", "review", "primary",
                        "ensure-directory:primary", "ensure-manuscript:primary", "review-primary-target-identity@1",
                        "review-primary-readback@1"}) {
    // Seven zero bytes and one size byte make the big-endian length. This shortcut holds because
    // each field here is shorter than 256 bytes; the longest has 32.
    message += std::string(7, '\0');
    message += static_cast<char>(f.size());
    message += f;
  }
  // Checks the hand-built message itself: 43 bytes of tag, 8 fields with 8 length bytes each and
  // 174 bytes of text make 281. The tag has no length before it.
  EXPECT_EQ(message.size(), 281u);
  EXPECT_EQ(registry->adapters[0].descriptor_digest, core::sha256_hex_lower(message));
  EXPECT_EQ(pr::adapter_descriptor_digest("t", {"ab", "c"}).size(), 64u);
  // Both lists join to "abc", so without the lengths they would hash alike. The prefixes 2 and 1
  // against 1 and 2 keep them apart.
  EXPECT_NE(pr::adapter_descriptor_digest("t", {"ab", "c"}), pr::adapter_descriptor_digest("t", {"a", "bc"}));
}
