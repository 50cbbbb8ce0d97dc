// The headless shell end to end: a real process, JSON lines in and out.
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/headless_process.h"

namespace {

// Process ids are reused, so a folder left by an earlier run may bear the same name. It is removed
// first to make sure the test starts from an empty one.
std::filesystem::path fresh_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Six lines go in and seven come out: one answer per line, in input order, then the shutdown
// event. A bad line gets an error and does not stop the lines after it.
TEST(HeadlessShell, AnswersEachRequestByIdAndRefusesBadLines) {
  auto dir = fresh_dir("marlune-headless-roundtrip");
  auto r = test_support::run_headless(dir,
                                      "{\"id\":1,\"cmd\":\"app_health\"}\n"
                                      "not json\n"
                                      "[1,2]\n"
                                      "{\"id\":\"two\",\"cmd\":\"nope\"}\n"
                                      "{\"id\":3}\n"
                                      "{\"id\":4,\"cmd\":\"app_health\",\"payload\":{\"extra\":true}}\n");
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  // The end of input is the exit request: the provisioning runtime announces its stop last.
  ASSERT_EQ(r.stdout_lines.size(), 7u);
  // Later checks index the lines directly, which the ASSERT on their number above makes possible.
  EXPECT_EQ(nlohmann::json::parse(r.stdout_lines[6])["payload"]["kind"], "shutdown-stopped");
  EXPECT_EQ(nlohmann::json::parse(r.stdout_lines[0]), (nlohmann::json{{"id", 1}, {"ok", "Marlune is running"}}));
  auto bad = nlohmann::json::parse(r.stdout_lines[1]);
  // A line that is not JSON has no id to echo, so the answer carries null.
  EXPECT_TRUE(bad["id"].is_null());
  EXPECT_TRUE(bad["err"].get<std::string>().starts_with("invalid request: not JSON"));
  EXPECT_EQ(nlohmann::json::parse(r.stdout_lines[2])["err"], "invalid request: expected a JSON object");
  // An id may be a string and comes back in the type it was sent.
  EXPECT_EQ(nlohmann::json::parse(r.stdout_lines[3]), (nlohmann::json{{"id", "two"}, {"err", "Command nope not found"}}));
  EXPECT_EQ(nlohmann::json::parse(r.stdout_lines[4])["err"], "invalid request: cmd must be a string");
  EXPECT_EQ(nlohmann::json::parse(r.stdout_lines[5])["ok"], "Marlune is running");
  // The database path goes to standard error, which leaves standard output to the JSON lines
  // counted above.
  EXPECT_NE(r.stderr_text.find("SQLite database path: "), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Asks twice in one process to show that a second read gives the same result as the first.
TEST(HeadlessShell, DemoProjectMatchesItsCompiledDigest) {
  auto dir = fresh_dir("marlune-headless-demo");
  auto r = test_support::run_headless(dir, "{\"id\":1,\"cmd\":\"read_bundled_demo_project_import\"}\n"
                                           "{\"id\":2,\"cmd\":\"read_bundled_demo_project_import\"}\n");
  ASSERT_EQ(r.stdout_lines.size(), 3u);  // the last is the runtime's shutdown event
  auto first = nlohmann::json::parse(r.stdout_lines[0]);
  ASSERT_TRUE(first.contains("ok")) << r.stdout_lines[0];
  const auto& demo = first["ok"];
  EXPECT_EQ(demo["relativePath"], "demo/west-lake-vinegar-fish/project-import.json");
  EXPECT_EQ(demo["readMode"], "hostshell-resource");
  // std::string::size() counts bytes, not characters, so the two agree for non-ASCII text too.
  EXPECT_EQ(demo["byteLength"].get<std::size_t>(), demo["content"].get<std::string>().size());
  // SHA-256 has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(demo["sha256"].get<std::string>().size(), 64u);
  // The two replies may differ only in their id. Cutting each line at its first comma drops the id
  // member, which comes before ok, and compares all the rest as text.
  EXPECT_EQ(r.stdout_lines[0].substr(r.stdout_lines[0].find(',')), r.stdout_lines[1].substr(r.stdout_lines[1].find(',')));
  std::filesystem::remove_all(dir);
}

// The cases build on each other at a single path: first nothing there, then a folder, then an
// empty file.
TEST(HeadlessShell, DemoProjectRefusalsNameTheirCause) {
  auto dir = fresh_dir("marlune-headless-demo-bad");
  auto resources = dir / "resources";
  auto demo = resources / "demo/west-lake-vinegar-fish/project-import.json";
  std::filesystem::create_directories(demo.parent_path());
  const std::string request = "{\"id\":1,\"cmd\":\"read_bundled_demo_project_import\"}\n";
  // Starts a new process for each call, so each one sees the resource folder as it is at that
  // moment. A successful reply has no err and gives an empty string, which fails the comparisons
  // below.
  auto error_of = [&] {
    auto r = test_support::run_headless(dir / "data", request, {"--resource-dir", resources.string()});
    return nlohmann::json::parse(r.stdout_lines.at(0)).value("err", std::string());
  };
  EXPECT_EQ(error_of(), "VX15_B2_BUNDLED_DEMO_RESOURCE_NOT_FOUND");

  // Only the start of the text is compared, since the rest describes the system's error.
  std::filesystem::create_directories(demo);  // a folder in the file's place
  EXPECT_TRUE(error_of().starts_with("VX15_B2_DEMO_RESOURCE_READ_FAILED:hostshell-resource:"));
  // The folder has to go before a file can be created under the same name. It is empty, so a plain
  // remove is enough.
  std::filesystem::remove(demo);

  { std::ofstream(demo) << ""; }  // empty: a hash mismatch, not an encoding error
  // The digest in the message is the SHA-256 of zero bytes, in capitals: the file was read
  // successfully and refused for its content.
  EXPECT_EQ(error_of(),
            "VX15_B2_DEMO_RESOURCE_HASH_MISMATCH:hostshell-resource:"
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  std::filesystem::remove_all(dir);
}

// The first process is started by hand with fork and exec because it must stay alive, blocked on
// its input, while run_headless runs the second one to its end.
TEST(HeadlessShell, SecondInstanceOnTheSameDataFolderExitsWithoutTouchingIt) {
  auto dir = fresh_dir("marlune-headless-single");
  // The first instance waits on its input while the second one starts.
  int in_pipe[2];
  ASSERT_EQ(pipe(in_pipe), 0);
  pid_t first = fork();
  if (first == 0) {
    dup2(in_pipe[0], 0);
    // The child must drop its copy of the write end. While any copy is open, reading the pipe
    // never reaches the end of input, and the child would wait on itself.
    close(in_pipe[1]);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // Set after the fork, so it changes the environment of the child alone.
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    execl(test_support::headless_binary().c_str(), "marlune-headless", nullptr);
    // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
    // the stdio buffers copied from the test process.
    _exit(127);
  }
  close(in_pipe[0]);
  // Give the first instance time to take the lock: poll for the database file it creates.
  auto db = dir / "local.vorlix.desktop" / "vorlix.sqlite3";
  // Waits at most 200 times 20 ms, about 4 seconds, and goes on as soon as the file appears.
  for (int i = 0; i < 200 && !std::filesystem::exists(db); ++i) usleep(20000);
  auto second = test_support::run_headless(dir, "{\"id\":1,\"cmd\":\"app_health\"}\n");
  // Closing the write end is the end of input that makes the first instance stop. It must come
  // before waitpid, which would otherwise wait forever.
  close(in_pipe[1]);
  int status = 0;
  waitpid(first, &status, 0);
  // Finding another instance is not reported as a failure: the status is 0, and the request on its
  // input gets no answer.
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_TRUE(second.stdout_lines.empty());
  EXPECT_NE(second.stderr_text.find("Marlune is already running"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
