// The reply of an authority command: the authority registered at start-up acts, and its value
// is written by `to_json` or its error refused by the family's `reject`. An authority that was
// never registered cannot exist after start-up, so its absence answers `reject(broken)`, as a
// broken lock does.
#pragma once
#include <cstdint>
#include <utility>

#include "shell/command.h"

namespace authorities {

template <class Authority, class Broken, class Reject, class Act, class ToJson>
shell::Reply authority_reply(shell::CommandCall& call, Broken broken, Reject&& reject, Act&& act, ToJson&& to_json) {
  auto authority = call.state<Authority>();
  if (!authority) return reject(broken);
  auto result = act(*authority);
  if (!result) return reject(result.error());
  return to_json(*result);
}

// The references a closing window gave up; an authority that was never registered held none.
template <class Authority>
shell::Reply detach_window_reply(shell::CommandCall& call) {
  auto authority = call.state<Authority>();
  std::uint64_t count = authority ? authority->detach_window(call.window()) : 0;
  return nlohmann::ordered_json{{"releasedCount", count}};
}

}  // namespace authorities
