// The runtime's six commands; each rejects with the JSON string of a code's wire text.
#pragma once
#include "shell/command.h"

namespace provisioning_runtime {
shell::Reply provisioning_runtime_get_snapshot(shell::CommandCall& call);
shell::Reply provisioning_runtime_mark_main_window_ready(shell::CommandCall& call);
shell::Reply provisioning_runtime_retry_startup_scan(shell::CommandCall& call);
shell::Reply provisioning_runtime_get_startup_issues(shell::CommandCall& call);
shell::Reply provisioning_runtime_get_audit_summary(shell::CommandCall& call);
shell::Reply provisioning_runtime_retry_audit_one(shell::CommandCall& call);
}  // namespace provisioning_runtime
