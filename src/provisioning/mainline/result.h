// The record both mainline commands answer with, rebuilt from the stored rows of one attempt.
#pragma once
#include "db/provisioning/records.h"
#include "provisioning/mainline/environment.h"

namespace provisioning::mainline {

// Reads the attempt's plan and steps again on `conn`. Errors: "PROVISIONING_MAINLINE_PLAN_MISSING"
// or a repository code.
MainlineAnswer build_mainline_operation_result(db::Connection& conn,
                                               const db::provisioning::ProvisioningOperationAttempt& attempt,
                                               bool resumed);

}  // namespace provisioning::mainline
