/*
 * Keeps the runtime's status in f_ and moves it through startup, audit retries and shutdown. Work
 * is handed out as a generation number: mark_main_window_ready and the two begin_ retries raise a
 * counter and return it. The caller brings that number back with the result, which is applied if
 * it is still current and the matching running flag is set. Transitions take mu_ and check the
 * guard before touching f_, and end in bump when they changed something. copy takes a consistent
 * snapshot, which to_json turns into the wire form.
 */
#include "provisioning_runtime/status.h"

#include <array>
#include <chrono>
#include <limits>

namespace provisioning_runtime {
namespace {
constexpr std::string_view status_lock = "production activation lock";

// The enumerator's number is the index and is not range-checked, so each table must list its texts
// in the enum's declaration order: AuditStatus::partial is 3 and picks the fourth text.
template <class E, std::size_t N>
std::string_view text_of(E value, const std::array<std::string_view, N>& texts) {
  return texts[static_cast<std::size_t>(value)];
}
constexpr std::array<std::string_view, 3> shutdown_texts{"running", "shutting-down", "stopped"};
constexpr std::array<std::string_view, 5> activation_texts{"uninitialized", "waiting-for-main-window", "activating",
                                                          "active", "inactive"};
constexpr std::array<std::string_view, 5> capability_texts{"unchecked", "available", "unavailable-not-migrated",
                                                          "unavailable-invalid-schema", "read-failed"};
constexpr std::array<std::string_view, 5> audit_texts{"not-started", "running", "completed", "partial", "failed"};

// Without an error code, failures or conflicts the delivery is completed, even with nothing
// selected. Otherwise 1 failed of 3 selected is partial and 3 of 3 is failed; an error code with
// nothing selected is failed too.
AuditStatus audit_status_of(const AuditDeliverySummary& s) {
  if (!s.safe_error_code && s.failed == 0 && s.conflicted == 0) return AuditStatus::completed;
  if (s.selected > 0 && s.failed != s.selected) return AuditStatus::partial;
  return AuditStatus::failed;
}
}  // namespace

std::string_view wire_text(AuditStatus status) { return text_of(status, audit_texts); }

std::int64_t wall_clock_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The count was not negative before the cast, so a negative value here would mean overflow and
  // is reported as the largest time.
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ms);
}

RuntimeStatus::RuntimeStatus(SchemaCapability capability, std::function<std::int64_t()> now_ms)
    : now_ms_(std::move(now_ms)) {
  f_.initialized_at_ms = f_.updated_at_ms = now_ms_();
  // CapabilityStatus repeats SchemaCapability's order behind one extra leading value, unchecked,
  // hence the shift by 1: available goes from 0 to 1, read_failed from 3 to 4. A value added to
  // one enum needs the matching place in the other.
  f_.capability = static_cast<CapabilityStatus>(static_cast<int>(capability) + 1);
  if (capability != SchemaCapability::available) {
    // This is final: without the capability no scan starts and retry_refusal turns down both
    // retries, so no later transition sets active.
    f_.activation = ActivationStatus::inactive;
    f_.safe_error_code = capability == SchemaCapability::read_failed ? Code::database_provider_failed
                                                                     : Code::capability_unavailable;
  }
}

// Called with mu_ held, after the fields are set and once per applied transition. The constructor
// does not call it, so a fresh status has revision 1.
void RuntimeStatus::bump() {
  ++f_.revision;
  f_.updated_at_ms = now_ms_();
}

ReadyResult RuntimeStatus::mark_main_window_ready(std::string_view label) {
  if (label != "main") return std::unexpected(Code::invalid_ready_window);
  auto guard = mu_.lock();
  check_not_broken(guard, status_lock);
  if (f_.shutdown != ShutdownStatus::running) return std::unexpected(Code::shutdown_in_progress);
  // A repeated ready signal succeeds but carries no generation and raises no revision, so the
  // first scan is not started twice.
  if (f_.main_window_ready) return std::optional<std::uint64_t>();
  f_.main_window_ready = true;
  std::optional<std::uint64_t> start;
  if (f_.capability == CapabilityStatus::available) {
    f_.activation = ActivationStatus::activating;
    f_.audit = AuditStatus::running;
    f_.scan = ScanState::running;
    // Without the capability start stays empty, yet the window is still marked ready and the
    // revision rises.
    start = ++f_.startup_task_generation;
    f_.startup_scan_running = true;
  }
  bump();
  return start;
}

bool RuntimeStatus::record_startup_scan_result(std::uint64_t generation, const StartupScanOutcome& outcome) {
  auto guard = mu_.lock();
  check_not_broken(guard, status_lock);
  // Drops late results. If generation 1 is running when shutdown begins, the counter goes to 2 and
  // the flag is cleared, so a result for 1 returns false and leaves f_ alone.
  if (f_.shutdown != ShutdownStatus::running || generation != f_.startup_task_generation || !f_.startup_scan_running)
    return false;
  f_.startup_scan_running = false;
  f_.scan = outcome.state;
  // Set even when the outcome holds no result: begin_audit_retry requires active, so audits can
  // still be retried after a failed scan.
  f_.activation = ActivationStatus::active;
  f_.safe_error_code = outcome.safe_error_code;
  if (outcome.result) {
    f_.issue_summary = outcome.result->issue_summary;
    f_.markdown_bytes_read = outcome.result->markdown_bytes_read;
    f_.audit_summary = outcome.result->audit_summary;
    f_.audit = audit_status_of(outcome.result->audit_summary);
  } else {
    // The audit status has to leave running here, because begin_audit_retry refuses while it is
    // set.
    f_.audit = AuditStatus::not_started;
  }
  bump();
  return true;
}

bool RuntimeStatus::record_startup_failure(std::uint64_t generation, bool retry) {
  auto guard = mu_.lock();
  check_not_broken(guard, status_lock);
  if (f_.shutdown != ShutdownStatus::running || generation != f_.startup_task_generation || !f_.startup_scan_running)
    return false;
  f_.startup_scan_running = false;
  // A failed first run leaves one retry open; a failed retry closes it.
  f_.scan = retry ? ScanState::failed_retry_exhausted : ScanState::failed_retry_available;
  f_.audit = AuditStatus::not_started;
  f_.activation = ActivationStatus::active;
  f_.safe_error_code = Code::startup_task_failed;
  bump();
  return true;
}

OptCode RuntimeStatus::retry_refusal() const {
  if (f_.shutdown != ShutdownStatus::running) return Code::shutdown_in_progress;
  if (f_.capability != CapabilityStatus::available) return Code::capability_unavailable;
  return std::nullopt;
}

std::expected<std::uint64_t, Code> RuntimeStatus::begin_startup_scan_retry() {
  auto guard = mu_.lock();
  check_not_broken(guard, status_lock);
  if (auto refused = retry_refusal()) return std::unexpected(*refused);
  if (f_.startup_scan_running) return std::unexpected(Code::startup_scan_already_running);
  if (f_.audit_retry_running) return std::unexpected(Code::audit_retry_failed);
  // startup_retry_consumed is never cleared, so a second retry is refused even if an outcome
  // reports failed_retry_available again.
  if (f_.scan != ScanState::failed_retry_available || f_.startup_retry_consumed)
    return std::unexpected(Code::startup_scan_retry_exhausted);
  auto generation = ++f_.startup_task_generation;
  f_.startup_scan_running = true;
  f_.startup_retry_consumed = true;
  f_.audit = AuditStatus::running;
  f_.scan = ScanState::running_retry;
  f_.safe_error_code.reset();
  bump();
  return generation;
}

std::expected<std::uint64_t, Code> RuntimeStatus::begin_audit_retry() {
  auto guard = mu_.lock();
  check_not_broken(guard, status_lock);
  if (auto refused = retry_refusal()) return std::unexpected(*refused);
  if (!f_.main_window_ready) return std::unexpected(Code::main_window_not_ready);
  if (f_.activation != ActivationStatus::active || f_.startup_scan_running || f_.audit_retry_running ||
      f_.audit == AuditStatus::running)
    return std::unexpected(Code::audit_retry_failed);
  // Audit retries have their own counter, so starting one does not make a startup generation
  // stale.
  auto generation = ++f_.audit_generation;
  f_.audit_retry_running = true;
  f_.audit = AuditStatus::running;
  f_.safe_error_code.reset();
  bump();
  return generation;
}

OptCode RuntimeStatus::finish_audit_retry(std::uint64_t generation, const AuditRetryResult& item,
                                          std::uint64_t remaining, StartupIssueSummary issues) {
  auto guard = mu_.lock();
  check_not_broken(guard, status_lock);
  if (f_.shutdown != ShutdownStatus::running) return Code::shutdown_in_progress;
  if (!f_.audit_retry_running || generation != f_.audit_generation) return Code::audit_retry_failed;
  f_.audit_retry_running = false;
  // A retry covers one audit, so this summary holds that single item with selected at 1, and
  // replaces the one left by the startup scan or an earlier retry.
  AuditDeliverySummary summary;
  summary.items = {item};
  summary.selected = 1;
  count_item(summary, item.final_status);
  summary.remaining = remaining;
  summary.safe_error_code = item.safe_error_code;
  f_.audit_summary = std::move(summary);
  switch (item.final_status) {
    case AuditFinalStatus::delivered:
    case AuditFinalStatus::already_delivered:
      // A delivered audit whose result still carries an error code is partial, so completed is not
      // set here together with an error code.
      f_.audit = item.safe_error_code ? AuditStatus::partial : AuditStatus::completed;
      break;
    case AuditFinalStatus::conflicted: f_.audit = AuditStatus::partial; break;
    case AuditFinalStatus::failed: f_.audit = AuditStatus::failed; break;
  }
  f_.safe_error_code = item.safe_error_code;
  f_.issue_summary = std::move(issues);
  bump();
  return std::nullopt;
}

// Ends a retry that has no item to report: unlike finish_audit_retry, it keeps the earlier audit
// and issue summaries.
bool RuntimeStatus::fail_audit_retry(std::uint64_t generation, Code code) {
  auto guard = mu_.lock();
  check_not_broken(guard, status_lock);
  if (f_.shutdown != ShutdownStatus::running || !f_.audit_retry_running || generation != f_.audit_generation)
    return false;
  f_.audit_retry_running = false;
  f_.audit = AuditStatus::failed;
  f_.safe_error_code = code;
  bump();
  return true;
}

bool RuntimeStatus::begin_runtime_shutdown() {
  auto guard = mu_.lock();
  check_not_broken(guard, status_lock);
  if (f_.shutdown != ShutdownStatus::running) return false;
  f_.startup_scan_running = false;
  // Raising both counters makes the generations already handed out stale, so work that finishes
  // during shutdown cannot overwrite the status.
  ++f_.startup_task_generation;
  ++f_.audit_generation;
  f_.audit_retry_running = false;
  f_.shutdown = ShutdownStatus::shutting_down;
  f_.safe_error_code = Code::shutdown_in_progress;
  bump();
  return true;
}

void RuntimeStatus::finish_runtime_shutdown() {
  auto guard = mu_.lock();
  check_not_broken(guard, status_lock);
  // Takes effect after begin_runtime_shutdown alone; while running or already stopped it changes
  // nothing, not even the revision.
  if (f_.shutdown != ShutdownStatus::shutting_down) return;
  f_.shutdown = ShutdownStatus::stopped;
  bump();
}

// Copies f_ whole under the lock, so its fields belong to one revision. The two counts come from
// the caller and are not covered by that lock.
Snapshot RuntimeStatus::copy(std::uint64_t heartbeat_count, std::uint64_t abandoned_count) {
  auto guard = mu_.lock();
  check_not_broken(guard, status_lock);
  return {f_, heartbeat_count, abandoned_count};
}

nlohmann::ordered_json to_json(const Snapshot& snapshot) {
  const auto& f = snapshot.status;
  nlohmann::ordered_json j;
  j["activationStatus"] = text_of(f.activation, activation_texts);
  j["capabilityStatus"] = text_of(f.capability, capability_texts);
  j["startupScanStatus"] = wire_text(f.scan);
  j["auditStatus"] = wire_text(f.audit);
  j["shutdownStatus"] = text_of(f.shutdown, shutdown_texts);
  j["mainWindowReady"] = f.main_window_ready;
  j["startupTaskGeneration"] = f.startup_task_generation;
  j["startupRetryConsumed"] = f.startup_retry_consumed;
  j["issueSummary"] = to_json(f.issue_summary);
  // Null until a scan result or a finished audit retry has supplied a summary.
  j["auditSummary"] = f.audit_summary ? to_json(*f.audit_summary) : nlohmann::ordered_json(nullptr);
  j["heartbeatRegistryCount"] = snapshot.heartbeat_registry_count;
  j["abandonedExecutionCount"] = snapshot.abandoned_execution_count;
  j["safeTimestamps"] = {{"initializedAtMs", f.initialized_at_ms}, {"updatedAtMs", f.updated_at_ms}};
  j["safeErrorCode"] = code_json(f.safe_error_code);
  j["markdownBytesRead"] = f.markdown_bytes_read;
  j["revision"] = f.revision;
  return j;
}

}  // namespace provisioning_runtime
