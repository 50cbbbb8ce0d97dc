// The process-wide provisioning runtime: its handle, activation, background jobs, the six
// commands' bodies and the shutdown on exit.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "provisioning_runtime/adapter.h"
#include "provisioning_runtime/audit_scheduler.h"
#include "provisioning_runtime/dependencies.h"
#include "provisioning_runtime/heartbeat.h"
#include "provisioning_runtime/lifecycle.h"
#include "provisioning_runtime/startup_scanner.h"
#include "provisioning_runtime/status.h"

namespace authorities {
class PlanningAuthorityTransportFoundation;
class OwnerAuthorityLeaseRegistry;
}  // namespace authorities
namespace shell {
class Shell;
class StateRegistry;
}  // namespace shell

namespace provisioning_runtime {

struct RuntimeCore {
  std::shared_ptr<DatabaseProvider> provider;
  std::string process_instance_id;
  std::shared_ptr<SlotTable> slots;
  std::shared_ptr<const core::MonotonicClock> clock;
};

struct ProvisioningRuntime {
  std::string process_instance_id;
  std::shared_ptr<SlotTable> slots;
  std::shared_ptr<HeartbeatScheduler> heartbeat;
  std::shared_ptr<StartupScanner> scanner;
  std::shared_ptr<AuditScheduler> audits;
  std::shared_ptr<DatabaseProvider> provider;  // present once activated
  std::shared_ptr<RuntimeCore> core;
  std::shared_ptr<RuntimeStatus> status;
  std::shared_ptr<TaskSpawner> spawner;
  std::shared_ptr<StateChangeEmitter> emitter;
  // Read once per job: the scan and delivery time texts (a seam for tests).
  std::function<std::string()> now_text;
};

// What the setup hook hands over; the seams default to the real pool, window and clocks.
struct ActivationInput {
  std::filesystem::path database_path;
  std::string process_instance_id;
  std::shared_ptr<const core::MonotonicClock> monotonic_clock;
  std::shared_ptr<authorities::PlanningAuthorityTransportFoundation> planning_transport;
  std::shared_ptr<authorities::OwnerAuthorityLeaseRegistry> owner_leases;
  std::shared_ptr<TaskSpawner> spawner;           // null: a pool of its own
  std::shared_ptr<StateChangeEmitter> emitter;    // null: events to every window of the shell
};

std::expected<void, Code> activate_provisioning_runtime(shell::Shell& shell, ActivationInput input);
SchemaCapability probe_schema_capability(const DatabaseProvider& provider);

std::expected<Snapshot, Code> build_runtime_snapshot(ProvisioningRuntime& runtime);
void publish_runtime_state_change(ProvisioningRuntime& runtime, std::string_view kind);
void submit_startup_job(const std::shared_ptr<ProvisioningRuntime>& runtime, std::uint64_t generation, bool retry);
std::expected<Snapshot, Code> run_audit_retry_job(ProvisioningRuntime& runtime, std::string_view operation_id);
void stop_runtime_schedulers(ProvisioningRuntime& runtime);
void shutdown_provisioning_runtime(shell::StateRegistry& state);

// Command bodies: the JSON answer, or the code whose wire text rejects.
std::expected<nlohmann::ordered_json, Code> mark_main_window_ready(const std::shared_ptr<ProvisioningRuntime>& runtime,
                                                                   std::string_view window);
std::expected<nlohmann::ordered_json, Code> retry_startup_scan(const std::shared_ptr<ProvisioningRuntime>& runtime);
nlohmann::ordered_json audit_summary_answer(const Snapshot& snapshot);

bool valid_operation_id(std::string_view id);

}  // namespace provisioning_runtime
