// The shell port: what commands, the setup hook and the run events see of the desktop shell.
// Implemented by the GTK shell (the real window) and the headless shell (JSON lines on stdio).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/state_registry.h"

namespace shell {

// A channel the page opened and passed as a command argument. Thread-safe.
class Channel {
 public:
  virtual ~Channel() = default;
  // Queues one message for the page; true when it could not be delivered (page gone).
  virtual bool send(const nlohmann::json& message) = 0;
  // As above, members in the order given. The shells keep that order; this default does not.
  virtual bool send(const nlohmann::ordered_json& message);
  virtual std::int64_t id() const = 0;
};

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "md"
};

struct SaveDialogRequest {
  std::string title;
  std::string default_directory;  // may be empty
  std::string default_file_name;  // may be empty
  std::vector<DialogFilter> filters;
};

struct OpenDialogRequest {
  std::string title;
  std::string default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<DialogFilter> filters;
};

// Native file dialogs. May be called from any thread; the shell runs the dialog on its main
// thread and blocks the caller until the user answers. nullopt / empty means cancelled.
class DialogPort {
 public:
  virtual ~DialogPort() = default;
  virtual std::expected<std::optional<std::string>, std::string> save_file(const SaveDialogRequest& request) = 0;
  virtual std::expected<std::vector<std::string>, std::string> open_files(const OpenDialogRequest& request) = 0;
};

// Opening with the desktop's default application and revealing in the file manager. Never
// waits for the launched program.
class OpenerPort {
 public:
  virtual ~OpenerPort() = default;
  virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
  virtual std::expected<void, std::string> reveal_item(const std::string& path) = 0;
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  StateRegistry& state() { return state_; }
  const StateRegistry& state() const { return state_; }

  // $XDG_DATA_HOME/local.vorlix.desktop (created 0700 on first use by the caller that needs it).
  virtual std::filesystem::path app_data_dir() const = 0;
  // The application's resource folder, or the reason it cannot be found.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
  // Emits an event to every page. Thread-safe.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // As above, members in the order given. The shells keep that order; this default does not.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload);
  // Runs `task` on the main thread, after what is already queued. Thread-safe.
  virtual void post_to_main(std::function<void()> task) = 0;
  // The channel the page opened under `id` for the window `window`.
  virtual std::shared_ptr<Channel> channel(std::int64_t id, std::string_view window) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Sets the main window's icons (the shell keeps them alive). Error: the installer's text.
  virtual std::expected<void, std::string> install_window_icons() = 0;
  virtual DialogPort& dialogs() = 0;
  virtual OpenerPort& opener() = 0;

 private:
  StateRegistry state_;
};

// $XDG_DATA_HOME (or ~/.local/share) joined with the application identifier.
std::filesystem::path default_app_data_dir();
inline constexpr std::string_view app_identifier = "local.vorlix.desktop";

}  // namespace shell
