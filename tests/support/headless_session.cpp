/*
 * Keeps one headless child running and talks to it in JSON lines over two pipes. A call sends a
 * request under a fresh id, then reads lines until that id comes back, storing events met on the
 * way. Text read past a line's end waits in a buffer shared by all readers. The process id doubles
 * as the state: it is positive while the child runs and -1 before a successful start and after
 * finish or kill_now, which makes ending twice harmless.
 */
#include "support/headless_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/headless_process.h"

namespace test_support {

HeadlessSession::HeadlessSession(const std::filesystem::path& data_home)
    : HeadlessSession(data_home, headless_binary(), {}) {}

HeadlessSession::HeadlessSession(const std::filesystem::path& data_home, const std::filesystem::path& binary,
                                 const std::vector<std::pair<std::string, std::string>>& environment) {
  int in_pipe[2], out_pipe[2];
  // On failure the process id stays -1, so exited() is true and calls return an empty object.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    // Applied after the data directory, so an entry named XDG_DATA_HOME would override it.
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::string bin = binary.string();
    char* argv[] = {bin.data(), nullptr};
    execv(bin.c_str(), argv);
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

HeadlessSession::~HeadlessSession() {
  if (pid_ > 0) finish();
}

// One read may bring several lines or part of one. From "a\nb" the caller gets a, and b stays
// buffered until its newline arrives; text still unfinished at end of file is not returned.
bool HeadlessSession::read_line(std::string& line) {
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    char chunk[65536];
    ssize_t r = read(out_, chunk, sizeof chunk);
    if (r <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(r));
  }
}

int HeadlessSession::send(const std::string& command, const nlohmann::json& payload, const std::string& window) {
  int id = next_id_++;
  std::string request = nlohmann::json{{"id", id}, {"cmd", command}, {"payload", payload}, {"window", window}}.dump() + "\n";
  // A pipe may take only part of a long request, so writing resumes where it stopped.
  for (std::size_t done = 0; done < request.size();) {
    ssize_t w = write(in_, request.data() + done, request.size() - done);
    if (w <= 0) return -1;
    done += static_cast<std::size_t>(w);
  }
  return id;
}

nlohmann::json HeadlessSession::call(const std::string& command, const nlohmann::json& payload,
                                     const std::string& window) {
  int id = send(command, payload, window);
  if (id < 0) return nlohmann::json::object();
  for (std::string line; read_line(line);) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    // Output that is not JSON is skipped, so stray text does not end the wait.
    if (value.is_discarded()) continue;
    if (value.contains("event") || value.contains("channel")) events.push_back(value);
    // Replies to other ids are read and dropped, so the answer to an earlier send() cannot be
    // fetched once a later call has passed it.
    if (value.contains("id") && value["id"] == id) {
      value.erase("id");
      return value;
    }
  }
  return nlohmann::json::object();
}

int HeadlessSession::finish() {
  if (pid_ <= 0) return -1;
  // Order matters: the closed input tells the child to end, and draining its output keeps it from
  // blocking on a full pipe, which would leave the wait below hanging.
  close(in_);
  for (std::string line; read_line(line);)
    if (auto value = nlohmann::json::parse(line, nullptr, false); !value.is_discarded() && value.contains("event"))
      events.push_back(value);
  close(out_);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void HeadlessSession::kill_now() {
  if (pid_ <= 0) return;
  // Nothing is drained here, since SIGKILL ends the child even in the middle of a write. Output
  // not yet read is lost, and clearing the id leaves the destructor nothing to do.
  kill(pid_, SIGKILL);
  close(in_);
  close(out_);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace test_support
