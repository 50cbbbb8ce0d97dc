/*
 * Answers shell commands by finding the managed ProvisioningRuntime, calling one runtime function
 * and turning its result into a shell reply. The reading commands share one path that builds a
 * fresh snapshot per call and picks a part of it, while the others act on the runtime and pass on
 * what it returns. A missing runtime is answered before any work starts, and failures carrying a
 * Code all leave through the same helper.
 */
#include "provisioning_runtime/commands.h"

#include "provisioning_runtime/runtime.h"
#include "shell/command_frame.h"

namespace provisioning_runtime {
namespace {
shell::Reply reject(Code code) { return std::unexpected(nlohmann::ordered_json(std::string(wire_text(code)))); }

// The callback gets a reference to a snapshot local to this call, so its answer must own its data
// and not point into the snapshot.
template <class F>
shell::Reply with_snapshot(shell::CommandCall& call, F answer) {
  auto runtime = call.state<ProvisioningRuntime>();
  if (!runtime) return shell::not_managed("runtime");
  auto snapshot = build_runtime_snapshot(*runtime);
  if (!snapshot) return reject(snapshot.error());
  return answer(*snapshot);
}

shell::Reply from(std::expected<nlohmann::ordered_json, Code> r) {
  if (!r) return reject(r.error());
  // Moves the JSON out of the local result, which spares a deep copy of the document.
  return std::move(*r);
}
}  // namespace

shell::Reply provisioning_runtime_get_snapshot(shell::CommandCall& call) {
  return with_snapshot(call, [](const Snapshot& s) { return to_json(s); });
}

shell::Reply provisioning_runtime_get_startup_issues(shell::CommandCall& call) {
  return with_snapshot(call, [](const Snapshot& s) { return to_json(s.status.issue_summary); });
}

shell::Reply provisioning_runtime_get_audit_summary(shell::CommandCall& call) {
  return with_snapshot(call, [](const Snapshot& s) { return audit_summary_answer(s); });
}

shell::Reply provisioning_runtime_mark_main_window_ready(shell::CommandCall& call) {
  auto runtime = call.state<ProvisioningRuntime>();
  if (!runtime) return shell::not_managed("runtime");
  return from(mark_main_window_ready(runtime, call.window()));
}

shell::Reply provisioning_runtime_retry_startup_scan(shell::CommandCall& call) {
  auto runtime = call.state<ProvisioningRuntime>();
  if (!runtime) return shell::not_managed("runtime");
  return from(retry_startup_scan(runtime));
}

shell::Reply provisioning_runtime_retry_audit_one(shell::CommandCall& call) {
  auto runtime = call.state<ProvisioningRuntime>();
  if (!runtime) return shell::not_managed("runtime");
  // Covers reading the argument, the retry job and the JSON conversion, so an exception from any
  // of them becomes an adapter_unavailable rejection and does not reach the shell.
  try {
    auto snapshot = run_audit_retry_job(*runtime, call.text("operationId"));
    if (!snapshot) return reject(snapshot.error());
    return to_json(*snapshot);
  } catch (...) {
    return reject(Code::adapter_unavailable);
  }
}

}  // namespace provisioning_runtime
