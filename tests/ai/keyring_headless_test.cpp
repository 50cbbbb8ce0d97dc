// The Secret Service slot and the headless binary against gnome-keyring-daemon in a private
// D-Bus session: keys survive a restart (the revision starts again at 1), the test seam carries
// run_ai_text to a local mock, and no output line holds the key. Also the refusals at start.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mock_provider.h"
#include "support/headless_process.h"

namespace {

constexpr const char* api_key = "sk-keyring-4f7a9c1e";

std::filesystem::path fresh_dir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / ("marlune-ai-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<nlohmann::json> lines_of(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  // Replies only: the provisioning runtime's stop event also reaches the output at the end of input.
  for (std::string line; std::getline(in, line);) {
    auto value = nlohmann::json::parse(line);
    if (!value.contains("event")) lines.push_back(std::move(value));
  }
  return lines;
}

std::string request(int id, const char* cmd, const nlohmann::json& payload = nlohmann::json::object()) {
  return nlohmann::json{{"id", id}, {"cmd", cmd}, {"payload", payload}}.dump() + "\n";
}

// Runs the headless binary once per input, in order, inside one D-Bus session with one keyring
// daemon; returns each run's standard output and error.
struct KeyringRun {
  std::vector<std::string> out, err;
};
KeyringRun run_in_keyring_session(const std::filesystem::path& dir, const std::vector<std::string>& inputs) {
  std::ostringstream script;
  // A private runtime folder: the daemon's control socket lives there, and other keyring
  // sessions on the machine (parallel tests, benchmarks) must not meet this one.
  script << "export HOME='" << dir.string() << "/home' XDG_DATA_HOME='" << dir.string() << "/home/data'"
         << " XDG_RUNTIME_DIR='" << dir.string() << "/run'\n"
         << "mkdir -p \"$XDG_DATA_HOME\" && mkdir -m 700 -p \"$XDG_RUNTIME_DIR\"\n"
         // A non-empty password makes the daemon create the login keyring as the default collection.
         // The wait is generous: a loaded machine can take seconds to bring the daemon up.
         << "printf 'marlune-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
         << "keyring=$!\n"
         // Asked only once the daemon owns its name: a call to an unowned name would have the bus
         // start a second, locked daemon from its service file, which then keeps the name.
         << "for i in $(seq 300); do gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
            "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && "
            "gdbus call --session --dest org.freedesktop.secrets "
            "--object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias default "
            "2>/dev/null | grep -q login && break; sleep 0.1; done\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::ofstream(dir / ("in" + std::to_string(i))) << inputs[i];
    script << "'" << test_support::headless_binary().string() << "' < '" << dir.string() << "/in" << i << "' > '"
           << dir.string() << "/out" << i << "' 2> '" << dir.string() << "/err" << i << "'\n";
  }
  script << "kill $keyring\n";
  std::ofstream(dir / "run.sh") << script.str();
  std::string command = "dbus-run-session -- sh '" + (dir / "run.sh").string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  KeyringRun run;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    run.out.push_back(read_file(dir / ("out" + std::to_string(i))));
    run.err.push_back(read_file(dir / ("err" + std::to_string(i))));
  }
  return run;
}

TEST(KeyringHeadless, KeysLiveInTheSecretServiceAcrossRestarts) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon") || !have("gdbus")) {
    GTEST_SKIP() << "needs dbus-run-session, gnome-keyring-daemon and gdbus";
  }
  ai_test::MockProvider mock;
  mock.answer(200, ai_test::completion_body(R"("from the mock")"));
  ::setenv("MARLUNE_TEST_AI_BASE_URL", mock.origin().c_str(), 1);
  ::unsetenv("DEEPSEEK_API_KEY");
  auto dir = fresh_dir("keyring");
  KeyringRun run = run_in_keyring_session(
      dir, {request(1, "set_ai_provider_api_key", {{"provider", "deepseek"}, {"apiKey", std::string(" ") + api_key}}) +
                request(2, "save_ai_provider_active_tuple", {{"provider", "deepseek"}, {"model", "deepseek-v4-flash"}}),
            request(3, "get_ai_provider_configuration_status") +
                request(4, "run_ai_text", {{"prompt", "hi"}, {"expectedConfigurationRevision", 1}}),
            // Apart: a change while the request above waits would (rightly) stop it.
            request(5, "clear_ai_provider_api_key", {{"provider", "deepseek"}}) +
                request(6, "clear_ai_provider_active_tuple")});
  ::unsetenv("MARLUNE_TEST_AI_BASE_URL");

  for (std::size_t i = 0; i < run.out.size(); ++i) {
    EXPECT_EQ(run.out[i].find(api_key), std::string::npos);
    EXPECT_EQ(run.err[i].find(api_key), std::string::npos);
  }
  auto first = lines_of(run.out[0]);
  ASSERT_EQ(first.size(), 2u) << run.out[0];
  EXPECT_EQ(first[0]["ok"]["configurationRevision"], 2);
  EXPECT_EQ(first[0]["ok"]["configuredSource"], "app_config");
  EXPECT_EQ(first[1]["ok"]["hasExplicitActiveTuple"], true);
  EXPECT_EQ(first[1]["ok"]["configurationRevision"], 3);

  std::map<int, nlohmann::json> by_id;
  for (const auto& text : {run.out[1], run.out[2]})
    for (const auto& line : lines_of(text)) by_id[line["id"].get<int>()] = line;
  ASSERT_EQ(by_id.size(), 4u) << run.out[1] << run.out[2];
  // A new process starts again at revision 1, with the key and the selection kept.
  EXPECT_EQ(by_id[3]["ok"]["configurationRevision"], 1);
  EXPECT_EQ(by_id[3]["ok"]["eligibility"], "eligible");
  EXPECT_EQ(by_id[3]["ok"]["hasExplicitActiveTuple"], true);
  EXPECT_EQ(by_id[4]["ok"]["text"], "from the mock") << by_id[4].dump();
  EXPECT_EQ(by_id[5]["ok"]["appOverrideConfigured"], false);
  EXPECT_EQ(by_id[5]["ok"]["configurationRevision"], 2);
  EXPECT_EQ(by_id[6]["ok"]["hasExplicitActiveTuple"], false);
  EXPECT_EQ(by_id[6]["ok"]["configurationRevision"], 3);

  auto seen = mock.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("Authorization")->second, std::string("Bearer ") + api_key);
  std::filesystem::remove_all(dir);
}

TEST(KeyringHeadless, NoSessionBusMeansTheStoreIsUnavailable) {
  auto dir = fresh_dir("nobus");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  ::setenv("DEEPSEEK_API_KEY", api_key, 1);
  auto result = test_support::run_headless(dir / "data", request(1, "get_ai_provider_configuration_status") +
                                                             request(2, "run_ai_text", {{"prompt", "hi"}, {"expectedConfigurationRevision", 1}}));
  ::unsetenv("DEEPSEEK_API_KEY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Besides the two replies, the provisioning runtime announces its stop at the end of input.
  ASSERT_EQ(result.stdout_lines.size(), 3u) << result.stderr_text;
  const std::string unavailable =
      R"({"code":"secure_store_unavailable","message":"The active AI provider selection could not be read from the operating system store.","retryable":true})";
  for (const auto& line : result.stdout_lines) {
    if (nlohmann::json::parse(line).contains("event")) continue;
    EXPECT_EQ(nlohmann::json::parse(line)["err"], unavailable);
    EXPECT_EQ(line.find(api_key), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(KeyringHeadless, StartRefusesASeamThatIsNotLoopbackHttp) {
  auto dir = fresh_dir("seam");
  ::setenv("MARLUNE_TEST_AI_BASE_URL", "https://api.example.test", 1);
  auto result = test_support::run_headless(dir / "data", "");
  ::unsetenv("MARLUNE_TEST_AI_BASE_URL");
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.stderr_text,
            "MARLUNE_TEST_AI_BASE_URL must be an http://127.0.0.1:<port> origin (plain HTTP is allowed to loopback only)\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
