// The headless shell: the application's start-up, dispatcher and state over JSON lines on
// stdin/stdout. For tests and automation; it has no window and no network listener.
#pragma once
#include <cstdio>
#include <filesystem>
#include <functional>
#include <istream>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/main_queue.h"
#include "shell/shell.h"

namespace app {
class Dispatcher;
}

namespace headless {

// Longest request line accepted; longer lines are refused without being kept in memory.
inline constexpr std::size_t max_line_bytes = 64u << 20;

class HeadlessShell final : public shell::Shell {
 public:
  HeadlessShell(std::filesystem::path app_data_dir, std::filesystem::path resource_dir, std::FILE* out);

  std::filesystem::path app_data_dir() const override { return app_data_dir_; }
  std::expected<std::filesystem::path, std::string> resource_dir() const override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void post_to_main(std::function<void()> task) override;
  std::shared_ptr<shell::Channel> channel(std::int64_t id, std::string_view window) override;
  bool has_window(std::string_view label) const override;
  std::expected<void, std::string> install_window_icons() override { return {}; }
  shell::DialogPort& dialogs() override;
  shell::OpenerPort& opener() override;

  // Reads requests until end of input or an exit control line, then runs the exit events.
  // Returns the process exit status.
  int run(std::istream& in, app::Dispatcher& dispatcher);

  // Handles one request or control line (used by run and by tests). False after an exit line.
  bool handle_line(const std::string& line, app::Dispatcher& dispatcher);
  // Runs tasks posted to the main thread until none is queued.
  void run_posted();
  // Writes one JSON line to the output and flushes it. Thread-safe.
  void write_line(const nlohmann::json& value);
  void write_ordered_line(const nlohmann::ordered_json& value);
  // True after a close-channel control line named `id`.
  bool channel_closed(std::int64_t id) const;

 private:
  void write_text(const std::string& text);
  std::filesystem::path app_data_dir_;
  std::filesystem::path resource_dir_;
  std::FILE* out_;
  std::mutex out_mu_;
  shell::MainQueue tasks_;
  mutable std::mutex windows_mu_;
  std::set<std::string, std::less<>> windows_{"main"};
  std::set<std::int64_t> closed_channels_;
};

}  // namespace headless
