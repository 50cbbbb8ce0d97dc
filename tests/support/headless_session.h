// A marlune-headless process kept open for a conversation: each call writes one request line and
// reads until its reply, keeping the event lines seen on the way. For tests that need an answer
// (a lease token, an operation id) before they can send the next request.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

class HeadlessSession {
 public:
  explicit HeadlessSession(const std::filesystem::path& data_home);
  // Another build of the binary, with extra environment variables.
  HeadlessSession(const std::filesystem::path& data_home, const std::filesystem::path& binary,
                  const std::vector<std::pair<std::string, std::string>>& environment);
  ~HeadlessSession();
  HeadlessSession(const HeadlessSession&) = delete;
  HeadlessSession& operator=(const HeadlessSession&) = delete;

  // {"ok": value} or {"err": value}; an empty object when the process ended first.
  nlohmann::json call(const std::string& command, const nlohmann::json& payload = nlohmann::json::object(),
                      const std::string& window = "main");
  // Writes the request without waiting for its reply (for a kill in the middle); its id, or -1.
  int send(const std::string& command, const nlohmann::json& payload = nlohmann::json::object(),
           const std::string& window = "main");
  // Closes standard input and waits; the exit status (-1 when killed by a signal).
  int finish();
  void kill_now();  // SIGKILL, then waits
  bool exited() const { return pid_ <= 0; }

  // Event lines and channel messages, in the order read.
  std::vector<nlohmann::json> events;

 private:
  bool read_line(std::string& line);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  int next_id_ = 1;
};

}  // namespace test_support
