// Command dispatch: exact, case-sensitive name matching, argument conversion with the wire
// texts the page relies on, one reply per call, asynchronous commands on a worker pool.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command.h"

namespace app {

struct InvokeMessage {
  std::string command;
  // A JSON payload (its members are the arguments) or a raw byte payload.
  std::variant<nlohmann::json, std::string> payload = nlohmann::json::object();
  // A key the payload repeats (the member holding it, ..., the key): refused as malformed.
  std::vector<std::string> repeated_key;
  std::string window = "main";       // label of the calling window
  bool from_webview_window = true;   // false when the calling web view's label differs from its window's
  // Called exactly once, on the main thread: (true, value) resolves, (false, value) rejects.
  std::function<void(bool, nlohmann::ordered_json)> reply;
};

class Dispatcher {
 public:
  explicit Dispatcher(shell::Shell& shell, unsigned worker_threads = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False when no command has that exact name (the message is dropped, nothing replied).
  bool dispatch(InvokeMessage& message);
  // dispatch, and the "Command {} not found" rejection when it returns false.
  void handle(InvokeMessage message);
  // Waits for running asynchronous commands to finish (used at exit).
  void drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Converts one message value to its kind; the error is the detail of the wrapper text.
std::expected<nlohmann::json, std::string> convert_argument(std::string_view command, const struct ArgSpec& spec,
                                                            const nlohmann::json* member);

}  // namespace app
