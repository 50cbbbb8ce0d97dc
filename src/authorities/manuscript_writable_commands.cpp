// The six writable admission commands; each rejects with the bare code text.
#include <nlohmann/json.hpp>

#include "authorities/commands.h"
#include "authorities/manuscript_writable_admission.h"
#include "shell/command_frame.h"

namespace authorities {
namespace {

shell::Reply reject(AdmissionError error) { return std::unexpected(nlohmann::ordered_json(admission_error_code(error))); }

nlohmann::ordered_json grant_json(const WritableAdmissionGrant& g) {
  nlohmann::ordered_json out;
  out["proof"] = g.proof;
  out["generation"] = g.generation;
  out["logicalSessionKey"] = g.logical_session_key;
  out["fileRefId"] = g.file_ref_id;
  out["canonicalPathIdentity"] = g.canonical_path_identity;
  out["referenceCount"] = g.reference_count;
  out["renewSequence"] = g.renew_sequence;
  return out;
}

nlohmann::ordered_json validation_json(const WritableAdmissionValidation& v) {
  nlohmann::ordered_json out;
  out["valid"] = true;
  out["generation"] = v.generation;
  out["referenceCount"] = v.reference_count;
  out["renewSequence"] = v.renew_sequence;
  return out;
}

// Registered at start-up before any command can arrive; its absence answers as a broken lock.
std::shared_ptr<ManuscriptWritableAdmissionAuthority> authority_of(shell::CommandCall& call) {
  return call.state<ManuscriptWritableAdmissionAuthority>();
}

}  // namespace

shell::Reply manuscript_writable_admit(shell::CommandCall& call) {
  return shell::run_input_command(
      call, "target", read_writable_target_request, [&](const auto& target) -> shell::Reply {
        auto authority = authority_of(call);
        if (!authority) return reject(AdmissionError::internal_failure);
        auto grant = authority->admit(call.window(), call.text("requestId"), call.text("logicalSessionKey"), target);
        if (!grant) return reject(grant.error());
        return grant_json(*grant);
      });
}

shell::Reply manuscript_writable_retain(shell::CommandCall& call) {
  auto authority = authority_of(call);
  if (!authority) return reject(AdmissionError::internal_failure);
  auto grant = authority->retain(call.window(), call.text("proof"));
  if (!grant) return reject(grant.error());
  return grant_json(*grant);
}

shell::Reply manuscript_writable_validate(shell::CommandCall& call) {
  return shell::run_input_command(call, "target", read_writable_target_request,
                                  [&](const auto& target) -> shell::Reply {
                                    auto authority = authority_of(call);
                                    if (!authority) return reject(AdmissionError::internal_failure);
                                    auto validation = authority->validate(call.window(), call.text("proof"), target);
                                    if (!validation) return reject(validation.error());
                                    return validation_json(*validation);
                                  });
}

shell::Reply manuscript_writable_renew(shell::CommandCall& call) {
  return shell::run_input_command(
      call, "target", read_writable_target_request, [&](const auto& target) -> shell::Reply {
        auto authority = authority_of(call);
        if (!authority) return reject(AdmissionError::internal_failure);
        auto validation =
            authority->renew(call.window(), call.text("proof"), target, call.opt_text("expectedRevision"));
        if (!validation) return reject(validation.error());
        return validation_json(*validation);
      });
}

shell::Reply manuscript_writable_release(shell::CommandCall& call) {
  auto authority = authority_of(call);
  if (!authority) return reject(AdmissionError::internal_failure);
  auto released = authority->release(call.window(), call.text("proof"));
  if (!released) return reject(released.error());
  return reference_release_json(*released);
}

shell::Reply manuscript_writable_detach_window(shell::CommandCall& call) {
  auto authority = authority_of(call);
  std::uint64_t count = authority ? authority->detach_window(call.window()) : 0;
  return nlohmann::ordered_json{{"releasedCount", count}};
}

}  // namespace authorities
