/*
 * Runs the startup scan and turns attempt rows into a ranked list of issues. StartupScanner::run
 * claims the scan under its lock, does the database work and audit delivery without it, then takes
 * the lock again to store the outcome. The rows pass through build_startup_issue_summary, which
 * picks a kind for each, removes duplicates by operation and sorts by rank, and to_json gives the
 * result its wire form. At most one first scan and one retry can run per scanner, the retry only
 * after the first has failed.
 */
#include "provisioning_runtime/startup_scanner.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/json.h"

namespace provisioning_runtime {
namespace {
constexpr std::string_view scanner_lock = "startup scanner lock";

// `wire` is the JSON text, `name` starts the issue key, and `rank` orders issues with the lowest
// first.
struct KindInfo {
  std::string_view wire, name;
  int rank;
};
// Indexed by the numeric value of IssueKind, so the rows must stay in the enum's order. A row
// inserted in the wrong place would give other kinds the wrong text and rank.
constexpr std::array<KindInfo, 13> kinds{{
    {"active-operation", "ActiveOperation", 5},
    {"stale-candidate", "StaleCandidate", 4},
    {"crash-candidate", "CrashCandidate", 4},
    {"retryable", "Retryable", 3},
    {"repair-required", "RepairRequired", 2},
    {"recovery-required", "RecoveryRequired", 1},
    {"lifecycle-decision-required", "LifecycleDecisionRequired", 0},
    {"blocked", "Blocked", 0},
    {"audit-pending", "AuditPending", 8},
    {"audit-failed", "AuditFailed", 7},
    {"unresolved-retained", "UnresolvedRetained", 6},
    {"startup-scan-failed", "StartupScanFailed", 9},
    {"operation-state-unavailable", "OperationStateUnavailable", 9},
}};
const KindInfo& info(IssueKind k) { return kinds[static_cast<std::size_t>(k)]; }

// The result classification decides first, whatever the operation status. A missing or unlisted
// one falls through: an operation that isn't active is unresolved_retained, and an active one is
// split by its claim mark. For example, "active" with "blocked" gives blocked, while "active" with
// no classification and a stale mark gives stale_candidate.
IssueKind business_kind(const AttemptSnapshot& a) {
  if (a.result_classification) {
    const auto& c = *a.result_classification;
    if (c == "blocked") return IssueKind::blocked;
    if (c == "retryable") return IssueKind::retryable;
    if (c == "repair-required") return IssueKind::repair_required;
    if (c == "lifecycle-decision-required") return IssueKind::lifecycle_decision_required;
    if (c == "provisioning-recovery-required") return IssueKind::recovery_required;
  }
  if (a.operation_status != "active") return IssueKind::unresolved_retained;
  using Mark = db::provisioning::ClaimCandidateMark;
  if (a.claim_candidate == Mark::stale) return IssueKind::stale_candidate;
  if (a.claim_candidate == Mark::crash) return IssueKind::crash_candidate;
  return IssueKind::active_operation;
}
}  // namespace

int issue_rank(IssueKind kind) { return info(kind).rank; }

std::string_view wire_text(ScanState state) {
  // Indexed by the value of ScanState, so the texts must keep the enum's order.
  static constexpr std::array<std::string_view, 6> texts{"not-started", "running", "completed",
                                                         "failed-retry-available", "running-retry",
                                                         "failed-retry-exhausted"};
  return texts[static_cast<std::size_t>(state)];
}

StartupIssue build_startup_issue(const AttemptSnapshot& a, IssueKind kind) {
  // Joins six parts with '|', a missing channel counting as "aggregate". Kind blocked, owner "t"
  // and "7", scope "s", no channel and operation "op1" give "Blocked|t|7|s|aggregate|op1". The
  // kind name comes first and isn't empty, so an empty later part still keeps its separator.
  std::string key;
  for (std::string_view part : {info(kind).name, std::string_view(a.owner_type), std::string_view(a.owner_id),
                                std::string_view(a.scope_kind),
                                a.manuscript_channel ? std::string_view(*a.manuscript_channel)
                                                     : std::string_view("aggregate"),
                                std::string_view(a.operation_id)}) {
    if (!key.empty()) key += '|';
    key += part;
  }
  StartupIssue issue{std::move(key), kind, a};
  // Works on the issue's own copy of the attempt, so the caller's row keeps its children. Only an
  // aggregate reports them.
  if (a.scope_kind != "literature-aggregate") issue.attempt.literature_children.clear();
  return issue;
}

nlohmann::ordered_json to_json(const StartupIssue& issue) {
  const auto& a = issue.attempt;
  nlohmann::ordered_json j;
  j["key"] = issue.key;
  j["kind"] = info(issue.kind).wire;
  j["authority"] = "runtime-derived";
  j["ownerType"] = a.owner_type;
  j["ownerId"] = a.owner_id;
  j["manuscriptChannel"] = core::ordered_json_or_null(a.manuscript_channel);
  j["scopeKind"] = a.scope_kind;
  j["operationId"] = a.operation_id;
  j["phase"] = a.phase;
  j["resultClassification"] = core::ordered_json_or_null(a.result_classification);
  j["nextAction"] = core::ordered_json_or_null(a.next_action);
  j["updatedAt"] = a.updated_at;
  j["safeErrorCode"] = core::ordered_json_or_null(a.safe_error_code);
  // Set to an array before the loop, because a key that was never filled would be missing instead
  // of an empty list.
  j["literatureChildren"] = nlohmann::ordered_json::array();
  for (const auto& c : a.literature_children) {
    nlohmann::ordered_json child;
    child["manuscriptChannel"] = c.manuscript_channel;
    child["operationId"] = core::ordered_json_or_null(c.operation_id);
    child["revision"] = c.revision;
    child["phase"] = core::ordered_json_or_null(c.phase);
    child["operationStatus"] = core::ordered_json_or_null(c.operation_status);
    child["resultClassification"] = core::ordered_json_or_null(c.result_classification);
    child["updatedAt"] = c.updated_at;
    j["literatureChildren"].push_back(std::move(child));
  }
  return j;
}

nlohmann::ordered_json to_json(const StartupIssueSummary& s) {
  nlohmann::ordered_json j;
  j["issues"] = nlohmann::ordered_json::array();
  for (const auto& issue : s.issues) j["issues"].push_back(to_json(issue));
  j["businessIssueCount"] = s.business_issue_count;
  j["auditIssueCount"] = s.audit_issue_count;
  return j;
}

bool issue_before(const StartupIssue& a, const StartupIssue& b) {
  // std::string comparison is byte-wise on char_traits<char>, which compares as unsigned char.
  if (int ra = issue_rank(a.kind), rb = issue_rank(b.kind); ra != rb) return ra < rb;
  // Compared the other way round from the rest, so that within one rank the greater updated_at
  // text comes first.
  if (a.attempt.updated_at != b.attempt.updated_at) return a.attempt.updated_at > b.attempt.updated_at;
  if (a.attempt.owner_type != b.attempt.owner_type) return a.attempt.owner_type < b.attempt.owner_type;
  if (a.attempt.owner_id != b.attempt.owner_id) return a.attempt.owner_id < b.attempt.owner_id;
  std::string_view ca = a.attempt.manuscript_channel ? *a.attempt.manuscript_channel : "aggregate";
  std::string_view cb = b.attempt.manuscript_channel ? *b.attempt.manuscript_channel : "aggregate";
  if (ca != cb) return ca < cb;
  if (a.attempt.operation_id != b.attempt.operation_id) return a.attempt.operation_id < b.attempt.operation_id;
  return a.key < b.key;
}

// Collects business and audit issues in separate maps keyed by operation id. One operation can
// have an issue in each, and then it counts in both totals and appears twice in the list.
StartupIssueSummary build_startup_issue_summary(const std::vector<AttemptSnapshot>& attempts) {
  std::map<std::string, StartupIssue> business, audit;
  for (const auto& a : attempts) {
    // Child rows make no issues of their own; children are reported inside the aggregate's issue.
    if (a.scope_kind == "literature-child") continue;
    if (a.startup) {
      auto issue = build_startup_issue(a, business_kind(a));
      auto it = business.find(a.operation_id);
      // For a repeated operation the lower rank wins and a tie keeps the first row. A retryable
      // issue (3) is replaced by a blocked one (0), but not by another retryable one.
      if (it == business.end()) {
        business.emplace(a.operation_id, std::move(issue));
      } else if (issue_rank(issue.kind) < issue_rank(it->second.kind)) {
        it->second = std::move(issue);
      }
    }
    // An absent status equals neither text, so the dereference below is reached only with a value.
    if (a.audit_delivery_status == "failed" || a.audit_delivery_status == "pending") {
      auto kind = *a.audit_delivery_status == "failed" ? IssueKind::audit_failed : IssueKind::audit_pending;
      // Here the last row wins, unlike the business map. Callers append the audit candidates after
      // the startup rows, so the candidate's row decides.
      audit.insert_or_assign(a.operation_id, build_startup_issue(a, kind));
    }
  }
  StartupIssueSummary s;
  s.business_issue_count = business.size();
  s.audit_issue_count = audit.size();
  for (auto& [id, issue] : business) s.issues.push_back(std::move(issue));
  for (auto& [id, issue] : audit) s.issues.push_back(std::move(issue));
  std::stable_sort(s.issues.begin(), s.issues.end(), issue_before);
  return s;
}

// The caller must hold mu_, since all four fields change under it.
StartupScanOutcome StartupScanner::outcome_locked() const { return {result_, scan_count_, state_, code_}; }

StartupScanOutcome StartupScanner::run(const StartupScanContext& context, bool retry) {
  std::uint64_t my_count = 0;
  {
    auto guard = mu_.lock();
  check_not_broken(guard, scanner_lock);
    if (stopped_) {
      code_ = Code::shutting_down;
      return outcome_locked();
    }
    ScanState from = retry ? ScanState::failed_retry_available : ScanState::not_started;
    // A call that doesn't fit the current state starts nothing and gets the stored outcome. This
    // covers a second first scan, a retry while one is running, and a retry after the last chance
    // is used up.
    if (state_ != from) return outcome_locked();
    // Remembers which scan this is, so the final step can tell whether the stored state still
    // belongs to it. The first scan is 1 and its retry is 2.
    my_count = ++scan_count_;
    state_ = retry ? ScanState::running_retry : ScanState::running;
    // Clears the earlier outcome, so a reader never sees a failed first scan's code beside
    // running_retry.
    result_.reset();
    code_.reset();
  }

  std::expected<StartupScanResult, Code> work = std::unexpected(Code::startup_task_failed);
  try {
    auto attempts = context.deps.list_startup_scan_attempts(context.process_instance_id, context.scan_time);
    if (!attempts) {
      work = std::unexpected(attempts.error());
    } else {
      StartupScanResult result;
      // Delivery comes after the attempts are read and before the candidates are listed, so the
      // appended candidate rows show the state after this batch.
      result.audit_summary = context.audits.deliver_batch(context.deps, context.delivery_time);
      if (auto candidates = context.deps.list_audit_candidates()) {
        attempts->insert(attempts->end(), std::make_move_iterator(candidates->begin()),
                         std::make_move_iterator(candidates->end()));
      } else {
        // Failing to list the candidates doesn't fail the scan. It completes with the startup rows
        // alone, and the audit summary carries the code.
        result.audit_summary.safe_error_code = Code::audit_batch_failed;
      }
      result.issue_summary = build_startup_issue_summary(*attempts);
      work = std::move(result);
    }
  } catch (...) {
    // Exceptions end here as a code, so the state below always leaves running unless the scanner
    // was stopped.
    work = std::unexpected(Code::startup_task_failed);
  }

  auto guard = mu_.lock();
  check_not_broken(guard, scanner_lock);
  // A stop during the work discards the result: the code becomes shutting_down and state_ is left
  // as it was.
  if (scan_count_ != my_count || stopped_) {
    code_ = Code::shutting_down;
  } else if (!work) {
    // A failed first scan leaves one retry open, while a failed retry closes the way to any
    // further scan.
    state_ = retry ? ScanState::failed_retry_exhausted : ScanState::failed_retry_available;
    result_.reset();
    code_ = work.error();
  } else {
    state_ = ScanState::completed;
    result_ = std::move(*work);
    code_.reset();
  }
  return outcome_locked();
}

// Sets only the flag and returns without waiting. A later run is refused at its first check, and
// one in progress notices at its last.
void StartupScanner::stop() {
  auto guard = mu_.lock();
  check_not_broken(guard, scanner_lock);
  stopped_ = true;
}

}  // namespace provisioning_runtime
