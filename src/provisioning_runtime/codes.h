// The runtime's failure codes: a one-byte number, a wire text for commands and JSON, and a display
// name for the standard-error line of a failed activation.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace provisioning_runtime {

enum class Code : std::uint8_t {
  busy, shutting_down, invalid_resource_key, entry_not_found, entry_generation_conflict, heartbeat_failed,
  operation_state_unavailable, invalid_lifecycle_transition, active_claim_conflict, internal_failure,
  startup_scan_failed, startup_scan_already_running, startup_scan_retry_exhausted, issue_invalid,
  audit_batch_failed, audit_retry_failed, recovery_snapshot_invalid, recovery_precondition_changed,
  recovery_decision_blocked, recovery_decision_busy, schema_capability_read_failed,
  snapshot_canonicalization_failed, already_initialized, activation_failed, main_window_not_ready,
  invalid_ready_window, capability_unavailable, adapter_unavailable, shutdown_in_progress, startup_task_failed,
  isolation_required, database_provider_failed,
};
inline constexpr int code_count = 32;  // the number that stands for "no code"

using OptCode = std::optional<Code>;

std::string_view wire_text(Code code);
std::string_view display_name(Code code);
// The wire text as a JSON string, or null for no code.
nlohmann::ordered_json code_json(OptCode code);

}  // namespace provisioning_runtime
