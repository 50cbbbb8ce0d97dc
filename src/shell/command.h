// What a command implementation receives and returns. The dispatcher has already converted
// every argument to its declared kind, so the accessors below never fail on input.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace shell {

// Success value or rejection value, each as the JSON the page receives (a rejection is a JSON
// string for text errors, an object for the object-error families). Ordered, so members keep
// the order in which a command builds them; a plain nlohmann::json converts implicitly.
using Reply = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

// Owns its arguments, so an asynchronous command can take it to a worker thread.
class CommandCall {
 public:
  CommandCall(Shell& shell, std::string command, std::string window)
      : shell_(&shell), command_(std::move(command)), window_(std::move(window)) {}

  Shell& shell() const { return *shell_; }
  const std::string& command() const { return command_; }
  // The label of the calling window (from the web view that sent the message).
  const std::string& window() const { return window_; }

  // Converted message values; absent optional values read as null / nullopt.
  const nlohmann::json& value(std::string_view key) const;
  bool has(std::string_view key) const { return !value(key).is_null(); }
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  // The text moved out of the call (later reads see null): for a large value read once.
  std::string take_text(std::string_view key);
  bool boolean(std::string_view key) const;
  std::uint64_t number(std::string_view key) const;
  std::optional<std::uint64_t> opt_number(std::string_view key) const;
  std::shared_ptr<Channel> channel(std::string_view key) const;

  template <class T>
  std::shared_ptr<T> state() const {
    return shell_->state().get<T>();
  }

  // An asynchronous command that answers later (after its worker has moved on) takes its reply
  // here: the dispatcher then sends nothing when the implementation returns, and the function
  // taken must be called exactly once, from any thread.
  using DeferredReply = std::function<void(Reply)>;
  DeferredReply defer_reply() {
    deferred_ = true;
    return reply_sink_;
  }
  bool reply_deferred() const { return deferred_; }
  void set_reply_sink(DeferredReply sink) { reply_sink_ = std::move(sink); }

  // The wrapper's rejection for an argument that cannot be read, for implementations that
  // decode a typed input record themselves.
  nlohmann::json invalid_args(std::string_view key, std::string_view detail) const;

  // Used by the dispatcher while converting.
  void set_value(std::string_view key, nlohmann::json value);
  void set_channel(std::string_view key, std::shared_ptr<Channel> channel);

 private:
  Shell* shell_;
  std::string command_;
  std::string window_;
  std::vector<std::pair<std::string, nlohmann::json>> values_;
  std::vector<std::pair<std::string, std::shared_ptr<Channel>>> channels_;
  DeferredReply reply_sink_;
  bool deferred_ = false;
};

// The signature of every command; a family header declares its commands with it:
//   shell::Command first_command, second_command;
using Command = Reply(CommandCall&);
using CommandFn = Command*;

// The rejection text shared by the dispatcher and typed-input readers.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);

}  // namespace shell
