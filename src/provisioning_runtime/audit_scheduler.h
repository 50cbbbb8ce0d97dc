// Delivers audit outbox rows into the operation log: one batch of up to 32 during the startup
// scan, and one row on the user's demand.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/breakable_mutex.h"
#include "provisioning_runtime/dependencies.h"

namespace provisioning_runtime {

inline constexpr std::int64_t audit_batch_size = 32;

enum class AuditFinalStatus : std::uint8_t { delivered, already_delivered, conflicted, failed };

struct AuditRetryResult {
  std::string operation_id, selected_status;
  AuditFinalStatus final_status = AuditFinalStatus::failed;
  OptCode safe_error_code;
  bool operation_log_produced = false;
  bool explicit_retry_required = false;
};

struct AuditDeliverySummary {
  std::uint64_t selected = 0, delivered = 0, already_delivered = 0, conflicted = 0, failed = 0, remaining = 0;
  std::vector<AuditRetryResult> items;
  OptCode safe_error_code;
};

nlohmann::ordered_json to_json(const AuditRetryResult& item);
nlohmann::ordered_json to_json(const AuditDeliverySummary& summary);
void count_item(AuditDeliverySummary& summary, AuditFinalStatus status);

class AuditScheduler {
 public:
  AuditDeliverySummary deliver_batch(Dependencies& deps, std::string_view now);
  AuditRetryResult retry(Dependencies& deps, std::string_view operation_id, std::string_view now);
  void stop();
  // The batch flag is cleared when a batch ends, so the one retry of a failed scan gets its own.
  bool batch_started();

 private:
  core::BreakableMutex mu_;
  bool batch_started_ = false, stopped_ = false;  // guarded by mu_
};

AuditRetryResult deliver_audit_item(Dependencies& deps, const AuditOutboxCandidate& candidate, std::string_view now);

// A broken runtime lock is fatal: the process ends naming it.
[[noreturn]] void fatal_broken_lock(std::string_view name);
void check_not_broken(const core::BreakableMutex::Guard& guard, std::string_view name);

}  // namespace provisioning_runtime
