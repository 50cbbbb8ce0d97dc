// The six writable admission commands; each rejects with the bare code text.
#include <nlohmann/json.hpp>

#include "authorities/authority_reply.h"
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

template <class Act, class ToJson>
shell::Reply admission_reply(shell::CommandCall& call, Act&& act, ToJson&& to_json) {
  return authority_reply<ManuscriptWritableAdmissionAuthority>(
      call, AdmissionError::internal_failure, [](auto e) { return reject(e); }, act, to_json);
}

}  // namespace

shell::Reply manuscript_writable_admit(shell::CommandCall& call) {
  return shell::run_input_command(call, "target", read_writable_target_request, [&](const auto& target) {
    return admission_reply(
        call,
        [&](auto& a) { return a.admit(call.window(), call.text("requestId"), call.text("logicalSessionKey"), target); },
        grant_json);
  });
}

shell::Reply manuscript_writable_retain(shell::CommandCall& call) {
  return admission_reply(
      call, [&](auto& a) { return a.retain(call.window(), call.text("proof")); }, grant_json);
}

shell::Reply manuscript_writable_validate(shell::CommandCall& call) {
  return shell::run_input_command(call, "target", read_writable_target_request, [&](const auto& target) {
    return admission_reply(
        call, [&](auto& a) { return a.validate(call.window(), call.text("proof"), target); }, validation_json);
  });
}

shell::Reply manuscript_writable_renew(shell::CommandCall& call) {
  return shell::run_input_command(call, "target", read_writable_target_request, [&](const auto& target) {
    return admission_reply(
        call,
        [&](auto& a) { return a.renew(call.window(), call.text("proof"), target, call.opt_text("expectedRevision")); },
        validation_json);
  });
}

shell::Reply manuscript_writable_release(shell::CommandCall& call) {
  return admission_reply(
      call, [&](auto& a) { return a.release(call.window(), call.text("proof")); }, reference_release_json);
}

shell::Reply manuscript_writable_detach_window(shell::CommandCall& call) {
  auto authority = call.state<ManuscriptWritableAdmissionAuthority>();
  std::uint64_t count = authority ? authority->detach_window(call.window()) : 0;
  return nlohmann::ordered_json{{"releasedCount", count}};
}

}  // namespace authorities
