// The runtime's versioned status: guarded transitions under one lock, each applied one raising
// the revision by 1; a refused one changes nothing.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/breakable_mutex.h"
#include "provisioning_runtime/startup_scanner.h"

namespace provisioning_runtime {

enum class SchemaCapability : std::uint8_t { available, not_migrated, invalid_schema, read_failed };
enum class ShutdownStatus : std::uint8_t { running, shutting_down, stopped };
enum class ActivationStatus : std::uint8_t { uninitialized, waiting_for_main_window, activating, active, inactive };
enum class CapabilityStatus : std::uint8_t { unchecked, available, not_migrated, invalid_schema, read_failed };
enum class AuditStatus : std::uint8_t { not_started, running, completed, partial, failed };

struct StatusFields {
  StartupIssueSummary issue_summary;
  std::optional<AuditDeliverySummary> audit_summary;
  std::uint64_t startup_task_generation = 0, audit_generation = 0;
  std::int64_t initialized_at_ms = 0, updated_at_ms = 0;
  std::uint64_t markdown_bytes_read = 0, revision = 1;
  bool main_window_ready = false, startup_scan_running = false, startup_retry_consumed = false,
       audit_retry_running = false;
  ShutdownStatus shutdown = ShutdownStatus::running;
  ActivationStatus activation = ActivationStatus::waiting_for_main_window;
  CapabilityStatus capability = CapabilityStatus::available;
  AuditStatus audit = AuditStatus::not_started;
  ScanState scan = ScanState::not_started;
  OptCode safe_error_code;
};

struct Snapshot {
  StatusFields status;
  std::uint64_t heartbeat_registry_count = 0, abandoned_execution_count = 0;
};
nlohmann::ordered_json to_json(const Snapshot& snapshot);
std::string_view wire_text(AuditStatus status);

// What mark_main_window_ready admits: a startup job of this generation, or nothing.
using ReadyResult = std::expected<std::optional<std::uint64_t>, Code>;

class RuntimeStatus {
 public:
  // `now_ms`: Unix milliseconds for the timestamps (a seam for tests).
  RuntimeStatus(SchemaCapability capability, std::function<std::int64_t()> now_ms);

  ReadyResult mark_main_window_ready(std::string_view label);
  bool record_startup_scan_result(std::uint64_t generation, const StartupScanOutcome& outcome);
  bool record_startup_failure(std::uint64_t generation, bool retry);
  std::expected<std::uint64_t, Code> begin_startup_scan_retry();
  std::expected<std::uint64_t, Code> begin_audit_retry();
  OptCode finish_audit_retry(std::uint64_t generation, const AuditRetryResult& item, std::uint64_t remaining,
                             StartupIssueSummary issues);
  bool fail_audit_retry(std::uint64_t generation, Code code);
  bool begin_runtime_shutdown();
  void finish_runtime_shutdown();
  Snapshot copy(std::uint64_t heartbeat_count, std::uint64_t abandoned_count);

 private:
  void bump();
  // Why no retry may start now: shutting down, or no capability (mu_ held).
  OptCode retry_refusal() const;
  core::BreakableMutex mu_;
  std::function<std::int64_t()> now_ms_;
  StatusFields f_;
};

// The system clock in Unix milliseconds, 0 before 1970, saturated.
std::int64_t wall_clock_now_ms();

}  // namespace provisioning_runtime
