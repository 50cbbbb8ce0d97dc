// Checking each step the interface reports against disk, file references, binding and plan, and
// moving its durable progress forward one compare-and-set per boundary.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "db/provisioning/records.h"
#include "provisioning/mainline/custody.h"
#include "provisioning/mainline/environment.h"

namespace provisioning::mainline {

struct VerificationContext {
  db::Connection& conn;
  const db::provisioning::RuntimeContext& runtime;
  const db::provisioning::ProvisioningStepPlan& plan;
  const MainlineFinishInput& input;
  std::vector<db::provisioning::ProvisioningStepProgress> steps;  // replaced as each move returns
  const db::provisioning::ProvisioningActiveClaim& claim;
};

// The reports in order; the first that fails ends with its text. Progress committed before it stays.
std::expected<void, std::string> verify_mainline_observed_steps(VerificationContext& context);

// The entry's canonical path (links resolved) after checking, without following a final link,
// that it exists as the expected kind.
std::expected<std::string, std::string> read_back_physical_entry(const std::string& path, EntryKind kind);

}  // namespace provisioning::mainline
