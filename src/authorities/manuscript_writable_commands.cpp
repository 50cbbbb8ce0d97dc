// The six writable admission commands; each rejects with the bare code text.
#include <nlohmann/json.hpp>

#include "authorities/authority_reply.h"
#include "authorities/commands.h"
#include "authorities/manuscript_writable_admission.h"
#include "core/field_list.h"
#include "shell/command_frame.h"

namespace authorities {
namespace {

shell::Reply reject(AdmissionError error) { return std::unexpected(nlohmann::ordered_json(admission_error_code(error))); }

// The grant's members and the validation's, in reply order.
constexpr auto grant_fields = [](const auto& g, auto&& v) {
  v("proof", g.proof);
  v("generation", g.generation);
  v("logicalSessionKey", g.logical_session_key);
  v("fileRefId", g.file_ref_id);
  v("canonicalPathIdentity", g.canonical_path_identity);
  v("referenceCount", g.reference_count);
  v("renewSequence", g.renew_sequence);
};
constexpr auto validation_fields = [](const auto& g, auto&& v) {
  v("valid", true);
  v("generation", g.generation);
  v("referenceCount", g.reference_count);
  v("renewSequence", g.renew_sequence);
};

nlohmann::ordered_json grant_json(const WritableAdmissionGrant& g) { return core::fields_json(g, grant_fields); }
nlohmann::ordered_json validation_json(const WritableAdmissionValidation& v) {
  return core::fields_json(v, validation_fields);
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

shell::Reply manuscript_writable_detach_window(shell::CommandCall& call) { return detach_window_reply<ManuscriptWritableAdmissionAuthority>(call); }

}  // namespace authorities
