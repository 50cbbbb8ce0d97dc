// The three lease commands: arguments in, the registry's reply or its bare error code out.
#include <nlohmann/json.hpp>

#include "authorities/commands.h"
#include "authorities/owner_authority_lease.h"
#include "shell/command_frame.h"

namespace authorities {
namespace {

shell::Reply reject(AuthorityLeaseError error) {
  return std::unexpected(nlohmann::ordered_json(authority_lease_error_code(error)));
}

// A registry that is not registered cannot happen after start-up; answer as a broken one.
std::shared_ptr<OwnerAuthorityLeaseRegistry> registry_of(shell::CommandCall& call) {
  return call.state<OwnerAuthorityLeaseRegistry>();
}

}  // namespace

shell::Reply owner_authority_try_acquire_many(shell::CommandCall& call) {
  return shell::run_input_command(
      call, "requests", deserialize_authority_lease_requests, [&](const auto& requests) -> shell::Reply {
        auto registry = registry_of(call);
        if (!registry) return reject(AuthorityLeaseError::internal_failure);
        auto lease = acquire_authority_lease(*registry, call.window(), call.text("requestId"), requests);
        if (!lease) return reject(lease.error());
        nlohmann::ordered_json out;
        out["token"] = lease->token;
        out["requestId"] = lease->request_id;
        out["holderKind"] = "callerBound";
        out["registryGeneration"] = lease->registry_generation;
        out["requests"] = nlohmann::ordered_json::array();
        for (const auto& r : lease->requests) out["requests"].push_back(authority_lease_request_json(r));
        return out;
      });
}

shell::Reply owner_authority_validate(shell::CommandCall& call) {
  return shell::run_input_command(
      call, "requests", deserialize_authority_lease_requests, [&](const auto& requests) -> shell::Reply {
        auto registry = registry_of(call);
        if (!registry) return reject(AuthorityLeaseError::internal_failure);
        auto validation = validate_authority_lease(*registry, call.window(), call.text("token"), requests);
        if (!validation) return reject(validation.error());
        nlohmann::ordered_json out;
        out["valid"] = true;
        out["registryGeneration"] = validation->registry_generation;
        out["requestId"] = validation->request_id;
        return out;
      });
}

shell::Reply owner_authority_release(shell::CommandCall& call) {
  auto registry = registry_of(call);
  if (!registry) return reject(AuthorityLeaseError::internal_failure);
  auto released = release_authority_lease(*registry, call.window(), call.text("token"));
  if (!released) return reject(released.error());
  nlohmann::ordered_json out;
  out["released"] = *released;
  return out;
}

}  // namespace authorities
