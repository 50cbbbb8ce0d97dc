/*
 * Runs the headless binary as a child whose standard streams are pipes, either to its natural end
 * or to a kill at a chosen moment. Both ways fork, put the pipes in place of the standard
 * descriptors, set the data directory in the child alone and then exec. The parent has to close
 * its copies of the child's pipe ends, feed the requests, and reap the child before returning. The
 * collected output can then be turned into a map of replies by id.
 */
#include "support/headless_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace test_support {

std::filesystem::path headless_binary() { return std::filesystem::path(MARLUNE_BINARY_DIR) / "marlune-headless"; }

ProcessResult run_headless(const std::filesystem::path& data_home, const std::string& input,
                           const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the spare pipe ends out of the new program; a child holding the write end
  // of its own input would never see it end. The copies made by dup2 do not inherit the flag and
  // stay open.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    std::string bin = headless_binary().string();
    std::vector<char*> argv{bin.data()};
    // execv takes mutable pointers into these strings, so the copies must live until the call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // Reached only when the exec failed. _exit skips the exit handlers and buffers inherited from
    // the test process, and the caller sees status 127.
    _exit(127);
  }
  // While the parent held these write ends, its own reads could never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  std::string out, err;
  std::size_t written = 0;
  bool in_open = true;
  // With nothing to send, the input is closed at once so the child sees its end straight away.
  if (input.empty()) {
    close(in_pipe[1]);
    in_open = false;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  // Both outputs are read in one loop, so a child that fills one pipe is not stuck while the other
  // is being drained. The loop ends when both reach end of file, or when 30 seconds pass without
  // an event.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    // Only open streams get a slot, and -1 marks the rest. Once standard output has ended, for
    // example, standard error moves to slot 0 and the input to slot 1.
    if (out_open) fds[out_i = n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[err_i = n++] = {err_pipe[0], POLLIN, 0};
    if (in_open) fds[in_i = n++] = {in_pipe[1], POLLOUT, 0};
    if (poll(fds, n, 30000) <= 0) break;
    if (in_i >= 0 && fds[in_i].revents) {
      ssize_t w = write(in_pipe[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 || written == input.size()) {
        close(in_pipe[1]);
        in_open = false;
      }
    }
    // Any event counts, including a hang-up: the read then returns what is left and finally 0,
    // which closes the stream.
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t r = read(out_pipe[0], buf, sizeof buf);
      if (r > 0) out.append(buf, static_cast<std::size_t>(r)); else out_open = false;
    }
    if (err_i >= 0 && fds[err_i].revents) {
      ssize_t r = read(err_pipe[0], buf, sizeof buf);
      if (r > 0) err.append(buf, static_cast<std::size_t>(r)); else err_open = false;
    }
  }
  if (in_open) close(in_pipe[1]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  ProcessResult result;
  std::istringstream lines(out);
  // A last line without a newline is kept too, and empty output gives no lines.
  for (std::string line; std::getline(lines, line);) result.stdout_lines.push_back(line);
  result.stderr_text = err;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// These pipes lack close-on-exec, so the child closes the parent's ends by hand.
void send_and_kill_headless(const std::filesystem::path& data_home, const std::string& line, int delay_us) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[1]);
    close(out_pipe[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    std::string bin = headless_binary().string();
    execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  const std::string ready = "{\"id\":0,\"cmd\":\"app_health\"}\n";
  bool written = write(in_pipe[1], ready.data(), ready.size()) == static_cast<ssize_t>(ready.size());
  std::string seen;
  char buf[4096];
  // The first reply shows that start-up is over, so the delay is measured against the command and
  // not against loading. The search runs over all text so far because a reply may be split between
  // reads.
  while (written && seen.find("\"id\":0") == std::string::npos) {
    pollfd fd{out_pipe[0], POLLIN, 0};
    if (poll(&fd, 1, 20000) <= 0) break;
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  std::string request = line + "\n";
  if (written && write(in_pipe[1], request.data(), request.size()) == static_cast<ssize_t>(request.size()))
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
  // The kill happens on every path, even if the first reply never came, and the wait after it
  // ensures the process is gone before the caller opens the data directory again.
  kill(pid, SIGKILL);
  close(in_pipe[1]);
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
}

std::map<std::size_t, nlohmann::json> replies_by_id(const ProcessResult& result) {
  std::map<std::size_t, nlohmann::json> replies;
  for (const std::string& line : result.stdout_lines) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which fails
    // the object test. Negative or textual ids are left out, and a later reply with the same id
    // replaces the earlier one.
    nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_object() && reply.contains("id") && reply["id"].is_number_unsigned())
      replies[reply["id"].get<std::size_t>()] = reply;
  }
  return replies;
}

}  // namespace test_support
