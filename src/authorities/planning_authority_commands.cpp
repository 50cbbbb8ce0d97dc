// The three planning commands; each rejects with the {"status", "code"} object.
#include <nlohmann/json.hpp>

#include "authorities/commands.h"
#include "authorities/planning_authority_transport.h"
#include "shell/command_frame.h"

namespace authorities {
namespace {

shell::Reply reject(const PlanningAuthorityTransportFailure& failure) {
  return std::unexpected(planning_failure_json(failure));
}

// Registered at start-up before any command can arrive; its absence answers as a broken lock.
constexpr PlanningAuthorityTransportFailure no_transport{"PLANNING_REGISTRY_LOCK_POISONED",
                                                         PlanningFailureStatus::internal_invariant_failure};

// The producer sends back the capability and both generations it was given at registration;
// check_producer compares all three with the live session.
PlanningProducerCredentials credentials_of(const shell::CommandCall& call, const std::string& capability) {
  return {capability, call.number("producerSessionGeneration"), call.number("transportGeneration")};
}

}  // namespace

// Ties the calling window to the channel on which challenges will be sent. The values in the reply
// must accompany later revoke and submit calls. A repeated successful call replaces the session,
// so the values handed out before it stop matching.
shell::Reply planning_authority_register_producer(shell::CommandCall& call) {
  auto transport = call.state<PlanningAuthorityTransportFoundation>();
  if (!transport) return reject(no_transport);
  auto registration = transport->register_producer(call.window(), call.channel("challengeChannel"));
  if (!registration) return reject(registration.error());
  nlohmann::ordered_json out;
  out["processGeneration"] = registration->process_generation;
  out["producerSessionGeneration"] = registration->producer_session_generation;
  out["transportGeneration"] = registration->transport_generation;
  out["producerCapability"] = registration->producer_capability;
  return out;
}

// Success answers with the same status text that the session_revoked failure carries, but as a
// normal reply and without a code.
shell::Reply planning_authority_revoke_producer(shell::CommandCall& call) {
  auto transport = call.state<PlanningAuthorityTransportFoundation>();
  if (!transport) return reject(no_transport);
  std::string capability = call.text("producerCapability");
  if (auto revoked = transport->revoke_producer(call.window(), credentials_of(call, capability)); !revoked) {
    return reject(revoked.error());
  }
  return nlohmann::ordered_json{{"status", "PlanningSessionRevoked"}};
}

// The handler receives an attestation already decoded by read_planning_attestation. The evidence
// itself is not sent back to the producer: submit_attestation hands it to whoever waits on the
// challenge, and the reply says only that it was issued.
shell::Reply planning_authority_submit_attestation(shell::CommandCall& call) {
  return shell::run_input_command(
      call, "attestation", read_planning_attestation, [&](const auto& attestation) -> shell::Reply {
        auto transport = call.state<PlanningAuthorityTransportFoundation>();
        if (!transport) return reject(no_transport);
        std::string capability = call.text("producerCapability");
        auto evidence = transport->submit_attestation(call.window(), credentials_of(call, capability), attestation);
        if (!evidence) return reject(evidence.error());
        return nlohmann::ordered_json{{"status", "PlanningEvidenceIssued"}};
      });
}

}  // namespace authorities
