// The six writable admission commands; each rejects with the bare code text.
#include <nlohmann/json.hpp>

#include "authorities/commands.h"
#include "authorities/manuscript_writable_admission.h"
#include "authorities/reference_commands.h"
#include "core/field_list.h"
#include "shell/command_frame.h"

namespace authorities {
namespace {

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
  // A constant: a validation that fails travels as an AdmissionError and is answered by reject, so
  // a WritableAdmissionValidation exists only for a good one.
  v("valid", true);
  v("generation", g.generation);
  v("referenceCount", g.reference_count);
  v("renewSequence", g.renew_sequence);
};

// What ReferenceCommands is instantiated with: the authority type, its failure code, the target
// reader and the JSON forms. It is unrelated to the authority's private record of the same name.
struct Admission {
  using Authority = ManuscriptWritableAdmissionAuthority;
  static constexpr AdmissionError broken = AdmissionError::internal_failure;
  static shell::Reply reject(AdmissionError error) {
    // Wrapping the code text in ordered_json yields a JSON string, so the page gets the bare code
    // and no object around it.
    return std::unexpected(nlohmann::ordered_json(admission_error_code(error)));
  }
  static constexpr auto read_target = read_writable_target_request;
  static nlohmann::ordered_json grant_json(const WritableAdmissionGrant& g) {
    return core::fields_json(g, grant_fields);
  }
  static nlohmann::ordered_json validation_json(const WritableAdmissionValidation& v) {
    return core::fields_json(v, validation_fields);
  }
};
using Commands = ReferenceCommands<Admission>;

}  // namespace

// The target is parsed before the lambda runs. The holder label comes from call.window(), while
// requestId and logicalSessionKey are read as named arguments.
shell::Reply manuscript_writable_admit(shell::CommandCall& call) {
  return shell::run_input_command(call, "target", Admission::read_target, [&](const auto& target) {
    return Commands::reply(
        call,
        [&](auto& a) { return a.admit(call.window(), call.text("requestId"), call.text("logicalSessionKey"), target); },
        Admission::grant_json);
  });
}

shell::Reply manuscript_writable_retain(shell::CommandCall& call) { return Commands::retain(call); }

shell::Reply manuscript_writable_validate(shell::CommandCall& call) { return Commands::validate(call); }

// Written out here because renew takes one argument more than validate. Without expectedRevision
// the file must still be the one admitted; with it, a matching revision lets the admission follow
// the file to its new physical identity.
shell::Reply manuscript_writable_renew(shell::CommandCall& call) {
  return shell::run_input_command(call, "target", Admission::read_target, [&](const auto& target) {
    return Commands::reply(
        call,
        [&](auto& a) { return a.renew(call.window(), call.text("proof"), target, call.opt_text("expectedRevision")); },
        Admission::validation_json);
  });
}

shell::Reply manuscript_writable_release(shell::CommandCall& call) { return Commands::release(call); }

// Unlike release, which takes a proof, this ends the window's admissions whatever their reference
// counts.
shell::Reply manuscript_writable_detach_window(shell::CommandCall& call) { return Commands::detach_window(call); }

}  // namespace authorities
