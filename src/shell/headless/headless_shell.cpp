#include "shell/headless/headless_shell.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "app/dispatch/dispatcher.h"
#include "app/process_start.h"
#include "core/json.h"

namespace headless {
namespace {

class LineChannel final : public shell::Channel {
 public:
  LineChannel(HeadlessShell& shell, std::int64_t id) : shell_(shell), id_(id) {}
  bool send(const nlohmann::json& message) override { return send(nlohmann::ordered_json(message)); }
  bool send(const nlohmann::ordered_json& message) override {
    if (shell_.channel_closed(id_)) return true;
    nlohmann::ordered_json line;
    line["channel"] = id_;
    line["message"] = message;
    shell_.write_ordered_line(line);
    return false;
  }
  std::int64_t id() const override { return id_; }

 private:
  HeadlessShell& shell_;
  std::int64_t id_;
};

// Reads one line of at most max_line_bytes; a longer line is consumed and reported as too long.
enum class LineStatus { ok, too_long, end };

// Standard input is read straight from its file descriptor in large blocks: through std::cin,
// kept in step with C stdio, every byte of a 1 MiB request costs a locked getc.
class DescriptorLines {
 public:
  explicit DescriptorLines(int fd) : fd_(fd), buffer_(1 << 16) {}

  LineStatus next(std::string& line) {
    line.clear();
    bool too_long = false;
    bool any = false;
    while (true) {
      if (begin_ == end_ && !fill()) break;
      any = true;
      const char* start = buffer_.data() + begin_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      std::size_t take = newline ? static_cast<std::size_t>(newline - start) : end_ - begin_;
      if (!too_long && line.size() + take <= max_line_bytes) {
        // Spare room past the end lets the JSON reader take the line where it lies. A line that
        // goes on past the block gets the room of the last such line at once: requests of one
        // size follow each other (saves of a manuscript), and doubling up to 1 MiB copies it twice.
        line.reserve(std::max(line.size() + take, newline ? 0 : long_line_) + core::json_read_padding);
        line.append(start, take);
      } else if (!too_long) {
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      }
      begin_ += take;
      if (newline) {
        ++begin_;
        if (line.size() > take) long_line_ = line.size();
        return too_long ? LineStatus::too_long : LineStatus::ok;
      }
    }
    if (!any) return LineStatus::end;
    return too_long ? LineStatus::too_long : LineStatus::ok;
  }

 private:
  bool fill() {
    while (true) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t long_line_ = 0;  // length of the last line read from more than one block
};

LineStatus read_line(std::istream& in, std::string& line) {
  line.clear();
  bool too_long = false;
  char c;
  bool any = false;
  while (in.get(c)) {
    any = true;
    if (c == '\n') return too_long ? LineStatus::too_long : LineStatus::ok;
    if (line.size() < max_line_bytes) {
      line.push_back(c);
    } else {
      too_long = true;
    }
  }
  if (!any) return LineStatus::end;
  return too_long ? LineStatus::too_long : LineStatus::ok;
}

}  // namespace

HeadlessShell::HeadlessShell(std::filesystem::path app_data_dir, std::filesystem::path resource_dir, std::FILE* out)
    : app_data_dir_(std::move(app_data_dir)), resource_dir_(std::move(resource_dir)), out_(out) {}

std::expected<std::filesystem::path, std::string> HeadlessShell::resource_dir() const {
  if (resource_dir_.empty()) return std::unexpected(std::string("resource directory not found"));
  return resource_dir_;
}

void HeadlessShell::write_line(const nlohmann::json& value) { write_text(core::dump_json(value)); }

void HeadlessShell::write_ordered_line(const nlohmann::ordered_json& value) { write_text(core::dump_json(value)); }

void HeadlessShell::write_text(const std::string& text) {
  std::lock_guard lock(out_mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
  write_line({{"event", event}, {"payload", payload}});
}

void HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json line;
  line["event"] = event;
  line["payload"] = payload;
  write_ordered_line(line);
}

bool HeadlessShell::channel_closed(std::int64_t id) const {
  std::lock_guard lock(windows_mu_);
  return closed_channels_.contains(id);
}

void HeadlessShell::post_to_main(std::function<void()> task) { tasks_.push(std::move(task)); }

void HeadlessShell::run_posted() { tasks_.run_all(); }

std::shared_ptr<shell::Channel> HeadlessShell::channel(std::int64_t id, std::string_view) {
  return std::make_shared<LineChannel>(*this, id);
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mu_);
  return windows_.contains(label);
}

bool HeadlessShell::handle_line(const std::string& line, app::Dispatcher& dispatcher) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
  std::vector<std::string> repeated;
  auto parsed = core::parse_json(line, repeated, line.capacity() - line.size());
  if (!parsed) {
    write_line({{"id", nullptr}, {"err", "invalid request: not JSON: " + parsed.error()}});
    return true;
  }
  nlohmann::json& request = *parsed;
  if (!request.is_object()) {
    write_line({{"id", nullptr}, {"err", "invalid request: expected a JSON object"}});
    return true;
  }
  if (auto control = request.find("control"); control != request.end()) {
    if (*control == "exit") return false;
    if (*control == "close-channel") {
      // As when the page that held the channel went away: later sends on it fail.
      auto channel = request.find("channel");
      if (channel == request.end() || !channel->is_number_integer()) {
        write_line({{"id", nullptr}, {"err", "invalid request: close-channel needs a channel number"}});
        return true;
      }
      std::lock_guard lock(windows_mu_);
      closed_channels_.insert(channel->get<std::int64_t>());
      return true;
    }
    if (*control == "window-destroyed") {
      auto window = request.find("window");
      if (window == request.end() || !window->is_string()) {
        write_line({{"id", nullptr}, {"err", "invalid request: window-destroyed needs a window label"}});
        return true;
      }
      std::string label = *window;
      {
        std::lock_guard lock(windows_mu_);
        windows_.erase(label);
      }
      app::on_window_destroyed(*this, label);
      return true;
    }
    write_line({{"id", nullptr}, {"err", "invalid request: unknown control " + core::dump_json(*control)}});
    return true;
  }

  nlohmann::json id = request.contains("id") ? request["id"] : nlohmann::json();
  const bool in_payload = repeated.size() >= 2 && repeated.front() == "payload";
  if (!repeated.empty() && !in_payload) {
    write_line({{"id", id}, {"err", "invalid request: repeated key `" + repeated.back() + "`"}});
    return true;
  }
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    write_line({{"id", id}, {"err", "invalid request: cmd must be a string"}});
    return true;
  }
  app::InvokeMessage message;
  message.command = cmd->get<std::string>();
  if (auto window = request.find("window"); window != request.end() && window->is_string()) {
    message.window = window->get<std::string>();
  }
  {
    // A request names its window; the first request from a label opens that window.
    std::lock_guard lock(windows_mu_);
    windows_.insert(message.window);
  }
  if (auto webview = request.find("webview"); webview != request.end() && webview->is_string()) {
    message.from_webview_window = webview->get<std::string>() == message.window;
  }
  // The payload is moved, not copied, on its way to the command: it may hold a whole manuscript.
  if (auto bytes = request.find("bytes"); bytes != request.end() && bytes->is_string()) {
    message.payload = std::move(bytes->get_ref<std::string&>());
  } else if (auto payload = request.find("payload"); payload != request.end()) {
    message.payload = std::move(*payload);
  }
  if (in_payload) message.repeated_key.assign(repeated.begin() + 1, repeated.end());
  message.reply = [this, id](bool ok, nlohmann::ordered_json value) {
    nlohmann::ordered_json line;
    line["id"] = id;
    line[ok ? "ok" : "err"] = std::move(value);
    write_ordered_line(line);
  };
  dispatcher.handle(std::move(message));
  return true;
}

int HeadlessShell::run(std::istream& in, app::Dispatcher& dispatcher) {
  // A reader thread turns lines into main-thread tasks, so replies of asynchronous commands are
  // written as soon as they are posted, not when the next line arrives.
  bool done = false;
  std::thread reader([this, &in, &dispatcher, &done] {
    std::string line;
    std::optional<DescriptorLines> stdin_lines;
    if (in.rdbuf() == std::cin.rdbuf()) stdin_lines.emplace(STDIN_FILENO);
    while (true) {
      LineStatus status = stdin_lines ? stdin_lines->next(line) : read_line(in, line);
      if (status == LineStatus::end) break;
      if (status == LineStatus::too_long) {
        post_to_main([this] {
          write_line({{"id", nullptr},
                      {"err", "invalid request: line longer than " + std::to_string(max_line_bytes) + " bytes"}});
        });
        continue;
      }
      post_to_main([this, line = std::move(line), &dispatcher, &done] {
        if (!done && !handle_line(line, dispatcher)) done = true;
      });
    }
    post_to_main([&done] { done = true; });
  });
  reader.detach();

  while (!done) tasks_.run_next();
  // End of input: running asynchronous commands answer first (scripts read every reply), then
  // the exit request and the exit run as in the window.
  dispatcher.drain();
  run_posted();
  app::on_exit_requested(*this);
  run_posted();
  app::on_exit(*this);
  return 0;
}

}  // namespace headless
