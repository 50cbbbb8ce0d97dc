// The three lease commands: arguments in, the registry's reply or its bare error code out.
#include <nlohmann/json.hpp>

#include "authorities/authority_reply.h"
#include "authorities/commands.h"
#include "authorities/owner_authority_lease.h"
#include "shell/command_frame.h"

namespace authorities {
namespace {

// The error value is a JSON string holding just the code, for example "AUTHORITY_LEASE_BUSY".
shell::Reply reject(AuthorityLeaseError error) {
  return std::unexpected(nlohmann::ordered_json(authority_lease_error_code(error)));
}

// A registry that is not registered cannot happen after start-up; answer as a broken one.
template <class Act, class ToJson>
shell::Reply registry_reply(shell::CommandCall& call, Act&& act, ToJson&& to_json) {
  // Both outcomes are mapped here: an error goes through reject, a success through to_json. The
  // act callback is what takes the registry and does the work.
  return authority_reply<OwnerAuthorityLeaseRegistry>(
      call, AuthorityLeaseError::internal_failure, [](auto e) { return reject(e); }, act, to_json);
}

// The requests written out are those stored in canonical form: trimmed, merged and sorted. They
// can be fewer than the page sent, and in another order.
nlohmann::ordered_json lease_json(const AuthorityLeaseToken& lease) {
  nlohmann::ordered_json out;
  out["token"] = lease.token;
  out["requestId"] = lease.request_id;
  // The same text for each lease; nothing in the token is consulted for it.
  out["holderKind"] = "callerBound";
  out["registryGeneration"] = lease.registry_generation;
  out["requests"] = nlohmann::ordered_json::array();
  for (const auto& r : lease.requests) out["requests"].push_back(authority_lease_request_json(r));
  return out;
}

nlohmann::ordered_json lease_validation_json(const AuthorityLeaseValidation& validation) {
  nlohmann::ordered_json out;
  // Constant, since a lease that does not hold up is answered with an error code and never reaches
  // this function.
  out["valid"] = true;
  out["registryGeneration"] = validation.registry_generation;
  out["requestId"] = validation.request_id;
  return out;
}

}  // namespace

shell::Reply owner_authority_try_acquire_many(shell::CommandCall& call) {
  return shell::run_input_command(call, "requests", deserialize_authority_lease_requests, [&](const auto& requests) {
    return registry_reply(
        call,
        [&](auto& registry) {
          return acquire_authority_lease(registry, call.window(), call.text("requestId"), requests);
        },
        lease_json);
  });
}

// The page sends the requests again along with the token, because validation compares the whole
// set with what the lease holds and does not look at the token alone.
shell::Reply owner_authority_validate(shell::CommandCall& call) {
  return shell::run_input_command(call, "requests", deserialize_authority_lease_requests, [&](const auto& requests) {
    return registry_reply(
        call,
        [&](auto& registry) { return validate_authority_lease(registry, call.window(), call.text("token"), requests); },
        lease_validation_json);
  });
}

// A reply of false is still a success: the same window had already released this token, so
// repeating the call does no harm.
shell::Reply owner_authority_release(shell::CommandCall& call) {
  return registry_reply(
      call, [&](auto& registry) { return release_authority_lease(registry, call.window(), call.text("token")); },
      [](bool released) {
        return nlohmann::ordered_json{{"released", released}};
      });
}

}  // namespace authorities
