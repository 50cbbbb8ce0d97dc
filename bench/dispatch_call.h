// Calls one command through the dispatcher as the bridge would and returns its success value; a
// rejection ends the benchmark with the command's answer on stderr (a benchmark of a failing
// command measures nothing).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatcher.h"

namespace bench {

inline nlohmann::ordered_json call_or_exit(app::Dispatcher& dispatcher, const char* command, nlohmann::json payload) {
  app::InvokeMessage message;
  message.command = command;
  message.payload = std::move(payload);
  nlohmann::ordered_json answer;
  bool ok = false;
  message.reply = [&](bool success, nlohmann::ordered_json value) {
    ok = success;
    answer = std::move(value);
  };
  dispatcher.handle(std::move(message));
  if (!ok) {
    std::fprintf(stderr, "%s failed: %s\n", command, answer.dump().c_str());
    std::exit(1);
  }
  return answer;
}

}  // namespace bench
