// The one frame of a command that takes a typed input record. Each family keeps its own wording
// (the decoder's `core::RecordFamily` row) and its own error → reply function; the frame only
// fixes the order: decode the argument, refusing with the invalid-args text before any other
// work, then run the body and answer through the family's reply.
//
//   return shell::run_input_command(call, "input", decode_x_input,
//                                   [&](const XInput& in) { return run_x(conn, in); }, x_reply);
//
// State a command needs before its input is read (an authority, a registry) is fetched before
// the frame is entered; a missing one answers `not_managed(field)`.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/command.h"

namespace shell {

// `to_reply` may be left out when the body answers a Reply itself.
template <class Decode, class Body, class ToReply = std::identity>
Reply run_input_command(CommandCall& call, std::string_view key, Decode&& decode, Body&& body,
                        ToReply&& to_reply = {}) {
  auto input = decode(call.value(key));
  if (!input) return std::unexpected(nlohmann::ordered_json(call.invalid_args(key, input.error())));
  return to_reply(body(*input));
}

// The rejection of a command whose shared state was never registered at start-up.
inline std::string not_managed_text(std::string_view field) {
  return "state not managed for field `" + std::string(field) + "`";
}
inline Reply not_managed(std::string_view field) {
  return std::unexpected(nlohmann::ordered_json(not_managed_text(field)));
}

}  // namespace shell
