// Runs the marlune-headless binary as a child process for tests: feeds it request lines and
// collects its output lines, standard error and exit status.
#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

struct ProcessResult {
  std::vector<std::string> stdout_lines;
  std::string stderr_text;
  int exit_status = -1;  // -1 when killed by a signal
};

// The binary of this build.
std::filesystem::path headless_binary();

// Starts marlune-headless with XDG_DATA_HOME=data_home (and the given extra arguments), writes
// `input` (request lines) to its standard input, closes it and waits for the exit.
ProcessResult run_headless(const std::filesystem::path& data_home, const std::string& input,
                           const std::vector<std::string>& args = {});

// Starts marlune-headless on `data_home`, waits until it has answered a first command, sends
// `line` and kills it with SIGKILL after `delay_us`: the command may not have begun, be anywhere
// inside, or have finished.
void send_and_kill_headless(const std::filesystem::path& data_home, const std::string& line, int delay_us);

// The output lines that are replies with a numeric "id", by that id.
std::map<std::size_t, nlohmann::json> replies_by_id(const ProcessResult& result);

}  // namespace test_support
