/*
 * Builds the runtime once, registers it in the shell's state, and runs its startup scan, audit
 * retry and shutdown. RuntimeStatus is the gate for each job: a begin or ready call hands out a
 * generation, the work runs, and the result is recorded under that generation. An event goes out
 * only after the status has accepted the change, so its payload carries the new revision.
 * Activation must come first, since the job and command bodies refuse or do nothing without a
 * provider. Shutdown passes the same gate before it stops the schedulers.
 */
#include "provisioning_runtime/runtime.h"

#include "authorities/owner_authority_lease.h"
#include "authorities/planning_authority_transport.h"
#include "core/ascii_token.h"
#include "core/time.h"
#include "db/provisioning/schema_gate.h"
#include "shell/shell.h"

namespace provisioning_runtime {
namespace dbp = db::provisioning;

namespace {
// Declared ahead because AuthorityServiceSet points to it before its definition below.
struct RuntimeServiceSet;
constexpr std::int64_t target_schema_version = 59;

// The managed objects that keep what activation built alive; only ProvisioningRuntime is
// looked up again.
struct AdapterRegistryHandle {
  std::shared_ptr<const RecoveryAdapterRegistry> registry;
};
struct AuthorityServiceSet {
  std::shared_ptr<authorities::PlanningAuthorityTransportFoundation> transport;
  std::string process_instance_id;
  std::shared_ptr<RuntimeServiceSet> services;
  std::shared_ptr<AdapterRegistryHandle> adapters;
  std::shared_ptr<const core::MonotonicClock> clock;
};
struct AuthorityServiceHandle {
  std::shared_ptr<AuthorityServiceSet> set;
};
// Has the same content as AuthorityServiceHandle but is a type of its own, because the state
// registry finds objects by type and both are put there.
struct AuthorityServiceView {
  std::shared_ptr<AuthorityServiceSet> set;
};
struct ProvisioningRuntimeBundle {
  std::shared_ptr<DatabaseProvider> provider;
  std::string process_instance_id;
  std::shared_ptr<RuntimeCore> core;
  std::shared_ptr<SlotTable> slots;
  std::shared_ptr<authorities::OwnerAuthorityLeaseRegistry> leases;
  std::shared_ptr<const RecoveryAdapterRegistry> adapters;
};
struct RuntimeBundleHandle {
  std::shared_ptr<const ProvisioningRuntimeBundle> bundle;
};

struct RuntimeServiceSet {
  std::shared_ptr<authorities::PlanningAuthorityTransportFoundation> transport;
  std::string process_instance_id;
  std::shared_ptr<DatabaseProvider> provider;
  std::shared_ptr<RuntimeCore> core;
  std::shared_ptr<RuntimeBundleHandle> bundle;
  std::shared_ptr<const core::MonotonicClock> clock;
};
}  // namespace

// Tells a database that can't be read from one with the wrong schema. With a target of 59, version
// 58 gives not_migrated and 60 gives invalid_schema; only at exactly 59 is the schema itself
// checked.
SchemaCapability probe_schema_capability(const DatabaseProvider& provider) {
  auto conn = provider.open_read_only();
  if (!conn) return SchemaCapability::read_failed;
  auto version = dbp::read_schema_user_version(**conn);
  if (version.read_failed) return SchemaCapability::read_failed;
  if (version.version < target_schema_version) return SchemaCapability::not_migrated;
  if (version.version > target_schema_version) return SchemaCapability::invalid_schema;
  switch (dbp::check_provisioning_schema_capability(**conn)) {
    case dbp::ProvisioningSchemaCapability::valid: return SchemaCapability::available;
    case dbp::ProvisioningSchemaCapability::invalid: return SchemaCapability::invalid_schema;
    case dbp::ProvisioningSchemaCapability::read_error: return SchemaCapability::read_failed;
  }
  // Reached only if the check returns a value outside the three cases; it counts as unreadable,
  // not as available.
  return SchemaCapability::read_failed;
}

std::expected<void, Code> activate_provisioning_runtime(shell::Shell& shell, ActivationInput in) {
  auto& state = shell.state();
  // Tested before anything is built, so a second activation creates no spare worker pool or
  // ticker.
  if (state.contains<ProvisioningRuntime>()) return std::unexpected(Code::already_initialized);
  auto adapters = build_production_adapter_registry(in.database_path);
  if (!adapters) return std::unexpected(Code::adapter_unavailable);
  auto provider = DatabaseProvider::create(in.database_path);
  if (!provider) return std::unexpected(provider.error());
  auto ticker = LifecycleTicker::create_default(std::chrono::seconds(30));
  auto spawner = in.spawner ? in.spawner : make_pool_spawner();
  auto emitter = in.emitter ? in.emitter : make_shell_emitter(shell);
  // A schema that is old, invalid or unreadable doesn't fail activation. The result goes into
  // RuntimeStatus below, so the runtime still exists to report it.
  auto capability = probe_schema_capability(**provider);

  auto runtime = std::make_shared<ProvisioningRuntime>();
  runtime->process_instance_id = in.process_instance_id;
  runtime->slots = std::make_shared<SlotTable>();
  // The core shares the provider and slot table with the runtime, so both work on the same slots.
  runtime->core = std::make_shared<RuntimeCore>(RuntimeCore{*provider, in.process_instance_id, runtime->slots,
                                                            in.monotonic_clock});
  // The scheduler and the callback registration below use the same ticker. The clock is captured
  // by shared pointer, so it lives as long as the scheduler's time function.
  runtime->heartbeat = std::make_shared<HeartbeatScheduler>(
      [clock = in.monotonic_clock] { return clock->elapsed_ms(); }, ticker);
  runtime->scanner = std::make_shared<StartupScanner>();
  runtime->audits = std::make_shared<AuditScheduler>();
  runtime->status = std::make_shared<RuntimeStatus>(capability, wall_clock_now_ms);
  runtime->provider = *provider;
  runtime->spawner = spawner;
  runtime->emitter = emitter;
  runtime->now_text = [] { return core::format_iso8601_ms(wall_clock_now_ms()); };

  // The runtime owns the heartbeat scheduler, which holds the ticker, which holds this callback. A
  // strong capture would close that ring and the runtime would never be freed. With the weak one,
  // a tick that comes after the runtime is gone does nothing.
  std::weak_ptr<ProvisioningRuntime> weak = runtime;
  auto tick = std::make_shared<std::function<void()>>([weak] {
    if (auto strong = weak.lock()) strong->heartbeat->run_tick(*strong->slots);
  });
  // A returned code is a refusal, and an empty result means the callback is registered. Nothing
  // has been put into the state yet, so this failure leaves it untouched.
  if (auto code = ticker->register_tick_callback(tick)) return std::unexpected(*code);

  if (!runtime->provider) return std::unexpected(Code::adapter_unavailable);
  auto bundle = std::make_shared<const ProvisioningRuntimeBundle>(ProvisioningRuntimeBundle{
      runtime->provider, runtime->process_instance_id, runtime->core, runtime->slots, in.owner_leases, adapters});

  auto adapter_handle = std::make_shared<AdapterRegistryHandle>(AdapterRegistryHandle{adapters});
  auto bundle_handle = std::make_shared<RuntimeBundleHandle>(RuntimeBundleHandle{bundle});
  auto services = std::make_shared<RuntimeServiceSet>(RuntimeServiceSet{
      in.planning_transport, in.process_instance_id, runtime->provider, runtime->core, bundle_handle,
      in.monotonic_clock});
  auto authority_set = std::make_shared<AuthorityServiceSet>(AuthorityServiceSet{
      in.planning_transport, in.process_instance_id, services, adapter_handle, in.monotonic_clock});
  // The && chain stops at the first refused put. The runtime goes last, so a lookup of
  // ProvisioningRuntime succeeds only when everything before it is registered.
  bool ok = state.put(std::const_pointer_cast<RecoveryAdapterRegistry>(adapters)).has_value() &&
            state.put(adapter_handle).has_value() && state.put(authority_set).has_value() &&
            state.put(std::make_shared<AuthorityServiceHandle>(AuthorityServiceHandle{authority_set})).has_value() &&
            state.put(std::make_shared<AuthorityServiceView>(AuthorityServiceView{authority_set})).has_value() &&
            state.put(bundle_handle).has_value() && state.put(services).has_value() && state.put(runtime).has_value();
  if (!ok) return std::unexpected(Code::already_initialized);
  return {};
}

// The slot, heartbeat and status values are read one after another, not under one common lock, so
// the counts can be slightly older than the status.
std::expected<Snapshot, Code> build_runtime_snapshot(ProvisioningRuntime& runtime) {
  if (!runtime.provider) return std::unexpected(Code::adapter_unavailable);
  auto abandoned = runtime.slots->read().abandoned;
  auto heartbeats = runtime.heartbeat->entry_count();
  return runtime.status->copy(heartbeats, abandoned);
}

// Quiet by design of its signature: without a provider or a snapshot no event is sent and the
// caller isn't told. The payload holds just the kind, the revision and the startup generation, so
// a listener must fetch the full status itself.
void publish_runtime_state_change(ProvisioningRuntime& runtime, std::string_view kind) {
  if (!runtime.provider) return;
  auto snapshot = build_runtime_snapshot(runtime);
  if (!snapshot) return;
  runtime.emitter->emit_runtime_state_changed(
      {std::string(kind), snapshot->status.revision, snapshot->status.startup_task_generation});
}

void submit_startup_job(const std::shared_ptr<ProvisioningRuntime>& runtime, std::uint64_t generation, bool retry) {
  if (!runtime->provider) return;
  // Both jobs hold the runtime by shared pointer, which keeps it alive until the spawner drops
  // them, even if the state registry lets go earlier.
  auto run = [runtime, generation, retry] {
    auto scan_time = runtime->now_text();
    auto delivery_time = runtime->now_text();
    StartupScanContext context{*runtime->provider, runtime->process_instance_id, scan_time, delivery_time,
                               *runtime->audits};
    auto outcome = runtime->scanner->run(context, retry);
    // The status can refuse the result, and then no event is sent. A scan that ends as anything
    // but completed, including one cut off by shutdown, is announced as "startup-failed".
    if (runtime->status->record_startup_scan_result(generation, outcome))
      publish_runtime_state_change(*runtime,
                                   outcome.state == ScanState::completed ? "startup-completed" : "startup-failed");
  };
  // Covers a throw that escapes the run job. A scan that fails with a code doesn't come here,
  // because the scanner returns it as an outcome.
  auto fail = [runtime, generation, retry] {
    if (runtime->status->record_startup_failure(generation, retry))
      publish_runtime_state_change(*runtime, "startup-failed");
  };
  runtime->spawner->spawn_runtime_task(std::move(run), std::move(fail));
}

bool valid_operation_id(std::string_view id) { return core::is_ascii_token(id, 128, "-._"); }

// Retries delivery for one operation, then reads the startup attempts, the audit candidates and
// the remaining count again, so the status gets a fresh issue summary along with the item's
// result. It works on the caller's thread and answers with the new snapshot.
std::expected<Snapshot, Code> run_audit_retry_job(ProvisioningRuntime& runtime, std::string_view operation_id) {
  // Checked before admission, so a malformed id never starts a retry that would have to be ended.
  if (!valid_operation_id(operation_id)) return std::unexpected(Code::invalid_resource_key);
  if (!runtime.provider) return std::unexpected(Code::adapter_unavailable);
  auto generation = runtime.status->begin_audit_retry();
  if (!generation) return std::unexpected(generation.error());

  // Everything after admission is guarded, so a throw anywhere still ends the retry.
  std::expected<void, Code> work = std::unexpected(Code::audit_retry_failed);
  try {
    auto& provider = *runtime.provider;
    // The item's result isn't examined here; it goes to finish_audit_retry together with the new
    // counts.
    auto item = runtime.audits->retry(provider, operation_id, runtime.now_text());
    auto scan_time = runtime.now_text();
    auto attempts = provider.list_startup_scan_attempts(runtime.process_instance_id, scan_time);
    // Throwing the bare Code lets the catch below keep the precise reason, while an exception of
    // another type becomes audit_retry_failed.
    if (!attempts) throw attempts.error();
    auto candidates = provider.list_audit_candidates();
    if (!candidates) throw candidates.error();
    // An operation can be in both lists. The summary keys its issues by operation id, so the
    // overlap doesn't produce two audit issues.
    attempts->insert(attempts->end(), candidates->begin(), candidates->end());
    auto remaining = provider.count_audit_candidates();
    if (!remaining) throw remaining.error().code;
    auto issues = build_startup_issue_summary(*attempts);
    // A refusal is returned as it is: neither fail_audit_retry nor an event follows on this path.
    if (auto refused = runtime.status->finish_audit_retry(*generation, item, *remaining, std::move(issues)))
      return std::unexpected(*refused);
    work = {};
  } catch (Code code) {
    work = std::unexpected(code);
  } catch (...) {
    work = std::unexpected(Code::audit_retry_failed);
  }
  if (!work) {
    // The event depends on the status accepting the failure, but the caller gets the error either
    // way.
    if (runtime.status->fail_audit_retry(*generation, work.error()))
      publish_runtime_state_change(runtime, "audit-retry-failed");
    return std::unexpected(work.error());
  }
  publish_runtime_state_change(runtime, "audit-retry-completed");
  return build_runtime_snapshot(runtime);
}

// Stopping the scanner doesn't wait for a scan in progress; that scan ends with shutting_down when
// it next takes the scanner's lock. Both shutdown paths, with and without a provider, use this.
void stop_runtime_schedulers(ProvisioningRuntime& runtime) {
  runtime.slots->close();
  runtime.heartbeat->stop();
  runtime.heartbeat->ticker().cancel_lifecycle_tick();
  runtime.scanner->stop();
  runtime.audits->stop();
}

void shutdown_provisioning_runtime(shell::StateRegistry& state) {
  auto runtime = state.get<ProvisioningRuntime>();
  if (!runtime) return;
  if (!runtime->provider) {
    stop_runtime_schedulers(*runtime);
    return;
  }
  // When the status refuses to begin, nothing is stopped or published here.
  if (!runtime->status->begin_runtime_shutdown()) return;
  stop_runtime_schedulers(*runtime);
  runtime->status->finish_runtime_shutdown();
  // Sent after finish_runtime_shutdown so that the payload is read from the final status.
  publish_runtime_state_change(*runtime, "shutdown-stopped");
}

std::expected<nlohmann::ordered_json, Code> mark_main_window_ready(const std::shared_ptr<ProvisioningRuntime>& runtime,
                                                                   std::string_view window) {
  if (!runtime->provider) return std::unexpected(Code::adapter_unavailable);
  auto admitted = runtime->status->mark_main_window_ready(window);
  if (!admitted) return std::unexpected(admitted.error());
  // The outer result is refusal or admission and the inner optional says whether a scan is due. An
  // admitted call with an empty optional starts no job and still gets the snapshot.
  if (*admitted) submit_startup_job(runtime, **admitted, false);
  auto snapshot = build_runtime_snapshot(*runtime);
  if (!snapshot) return std::unexpected(snapshot.error());
  return to_json(*snapshot);
}

std::expected<nlohmann::ordered_json, Code> retry_startup_scan(const std::shared_ptr<ProvisioningRuntime>& runtime) {
  if (!runtime->provider) return std::unexpected(Code::adapter_unavailable);
  auto generation = runtime->status->begin_startup_scan_retry();
  if (!generation) return std::unexpected(generation.error());
  submit_startup_job(runtime, *generation, true);
  // The scan runs off this thread, so the answer may show it still running; its end is announced
  // by the job's own event.
  auto snapshot = build_runtime_snapshot(*runtime);
  if (!snapshot) return std::unexpected(snapshot.error());
  return to_json(*snapshot);
}

nlohmann::ordered_json audit_summary_answer(const Snapshot& snapshot) {
  nlohmann::ordered_json j;
  j["status"] = wire_text(snapshot.status.audit);
  // Without a summary the key is still present and holds null, so the answer keeps one shape.
  j["summary"] = snapshot.status.audit_summary ? to_json(*snapshot.status.audit_summary) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace provisioning_runtime
