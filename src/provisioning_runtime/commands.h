// The runtime's six commands; each rejects with the JSON string of a code's wire text.
#pragma once
#include "shell/command.h"

namespace provisioning_runtime {
shell::Command provisioning_runtime_get_snapshot, provisioning_runtime_mark_main_window_ready,
    provisioning_runtime_retry_startup_scan, provisioning_runtime_get_startup_issues,
    provisioning_runtime_get_audit_summary, provisioning_runtime_retry_audit_one;
}  // namespace provisioning_runtime
