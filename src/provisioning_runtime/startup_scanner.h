// The once-per-process look at unfinished provisioning and undelivered audits, condensed into
// an ordered issue list.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/breakable_mutex.h"
#include "provisioning_runtime/audit_scheduler.h"
#include "provisioning_runtime/dependencies.h"

namespace provisioning_runtime {

// The first value, active_operation, is also what a default-built StartupIssue carries, so code
// that builds an issue has to set kind itself.
enum class IssueKind : std::uint8_t {
  active_operation, stale_candidate, crash_candidate, retryable, repair_required, recovery_required,
  lifecycle_decision_required, blocked, audit_pending, audit_failed, unresolved_retained, startup_scan_failed,
  operation_state_unavailable,
};
int issue_rank(IssueKind kind);

struct StartupIssue {
  std::string key;
  IssueKind kind = IssueKind::active_operation;
  AttemptSnapshot attempt;
};

struct StartupIssueSummary {
  std::vector<StartupIssue> issues;
  std::uint64_t business_issue_count = 0, audit_issue_count = 0;
};

nlohmann::ordered_json to_json(const StartupIssue& issue);
nlohmann::ordered_json to_json(const StartupIssueSummary& summary);

StartupIssue build_startup_issue(const AttemptSnapshot& attempt, IssueKind kind);
// True when a sorts before b.
bool issue_before(const StartupIssue& a, const StartupIssue& b);
StartupIssueSummary build_startup_issue_summary(const std::vector<AttemptSnapshot>& attempts);

// RuntimeStatus grants a retry from failed_retry_available alone. Granting it sets running_retry,
// and record_startup_failure for that retry sets failed_retry_exhausted, after which no further
// one is granted.
enum class ScanState : std::uint8_t { not_started, running, completed, failed_retry_available, running_retry, failed_retry_exhausted };
std::string_view wire_text(ScanState state);

// What a scan hands over when it has a result. RuntimeStatus::record_startup_scan_result copies
// all three fields in one step under its lock, so issues and audit counts of the same scan appear
// together.
struct StartupScanResult {
  StartupIssueSummary issue_summary;
  AuditDeliverySummary audit_summary;
  std::uint64_t markdown_bytes_read = 0;
};

// With an empty result RuntimeStatus still takes over state and safe_error_code, but keeps the
// issues and audit summary it already had. It does not read scan_count.
struct StartupScanOutcome {
  std::optional<StartupScanResult> result;
  std::uint64_t scan_count = 0;
  ScanState state = ScanState::not_started;
  OptCode safe_error_code;
};

// Holds deps and audits by reference, so both must outlive the use of this context; the identifier
// and the two times are its own strings.
struct StartupScanContext {
  Dependencies& deps;
  std::string process_instance_id, scan_time, delivery_time;
  AuditScheduler& audits;
};

class StartupScanner {
 public:
  StartupScanOutcome run(const StartupScanContext& context, bool retry);
  void stop();

 private:
  StartupScanOutcome outcome_locked() const;
  core::BreakableMutex mu_;
  ScanState state_ = ScanState::not_started;
  std::uint64_t scan_count_ = 0;
  std::optional<StartupScanResult> result_;
  OptCode code_;
  bool stopped_ = false;
};

}  // namespace provisioning_runtime
