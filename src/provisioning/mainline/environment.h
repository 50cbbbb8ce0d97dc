// What both mainline commands work with: the caller, the lease registry, the database provider and
// the runtime context, gathered once by the command wrapper so the logic can run without a shell.
#pragma once
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "authorities/owner_authority_lease.h"
#include "db/database.h"
#include "db/provisioning/initialization.h"
#include "db/provisioning/records.h"

namespace provisioning::mainline {

// The answer of begin and finish: a MainlineOperationResult, or one bare error text.
using MainlineAnswer = std::expected<nlohmann::ordered_json, std::string>;

struct MainlineEnvironment {
  std::string window;  // the calling window's label, the lease holder
  authorities::OwnerAuthorityLeaseRegistry* registry = nullptr;
  // Opens a read-write connection with foreign keys on; empty when the runtime holds no provider.
  std::function<std::expected<db::Connection, std::string>()> open_connection;
  db::provisioning::RuntimeContext context;  // process instance id and wall clock
};

inline constexpr std::string_view provider_failed = "RuntimeDatabaseProviderFailed";
inline constexpr std::string_view mainline_version = "vx12-a3-mainline-v1";

// A repository error is reported by its code alone.
inline std::string provisioning_operation_error_code(const db::provisioning::ProvisioningOperationError& error) {
  return error.code;
}

// The current UTC time with exactly three fractional digits, from the context's wall clock.
std::string mainline_now(const db::provisioning::RuntimeContext& context);

}  // namespace provisioning::mainline
