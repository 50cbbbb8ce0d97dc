// The commands the two reference-counted authorities share, the writable admission and the
// save-as target guard: retain and release by the caller's proof, validate by proof and target,
// and the closing window's detach. `Family` names the authority and its pieces:
//
//   struct Family {
//     using Authority = …;                         // found in the shared state
//     static constexpr auto broken = …;            // the error an absent authority answers
//     static shell::Reply reject(Error);           // the family's refusal
//     static auto read_target(const json&);        // the `target` argument
//     static ordered_json grant_json(const Grant&);
//     static ordered_json validation_json(const Validation&);
//   };
#pragma once
#include "authorities/authority_reply.h"
#include "authorities/manuscript_writable_admission.h"
#include "shell/command_frame.h"

namespace authorities {

template <class Family>
struct ReferenceCommands {
  using Authority = typename Family::Authority;

  template <class Act, class ToJson>
  static shell::Reply reply(shell::CommandCall& call, Act&& act, ToJson&& to_json) {
    return authority_reply<Authority>(
        call, Family::broken, [](auto e) { return Family::reject(e); }, act, to_json);
  }

  static shell::Reply retain(shell::CommandCall& call) {
    return reply(
        call, [&](Authority& a) { return a.retain(call.window(), call.text("proof")); }, Family::grant_json);
  }

  static shell::Reply validate(shell::CommandCall& call) {
    return shell::run_input_command(call, "target", Family::read_target, [&](const auto& target) {
      return reply(
          call, [&](Authority& a) { return a.validate(call.window(), call.text("proof"), target); },
          Family::validation_json);
    });
  }

  static shell::Reply release(shell::CommandCall& call) {
    return reply(
        call, [&](Authority& a) { return a.release(call.window(), call.text("proof")); }, reference_release_json);
  }

  static shell::Reply detach_window(shell::CommandCall& call) { return detach_window_reply<Authority>(call); }
};

}  // namespace authorities
