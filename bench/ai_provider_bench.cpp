// AI provider side against its floors, in one run: the configuration status (two Secret Service
// lookups underneath) beside the two bare libsecret lookups, and run_ai_text of a 12,000-character
// answer from a loopback mock beside a bare libcurl POST of the same body. The program runs itself
// inside a private D-Bus session with its own gnome-keyring daemon.
#include <curl/curl.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "commands/ai/ai_text_request.h"
#include "commands/ai/chat_request.h"
#include "commands/ai_provider_configuration/provider_configuration_service.h"
#include "bare_curl_post.h"
#include "memory_key_service.h"
#include "ratio_reporter.h"

namespace {

constexpr const char* in_session_variable = "MARLUNE_BENCH_IN_KEYRING";
constexpr const char* key = "sk-bench-0123456789abcdef";

// ---- status against gnome-keyring ----

std::shared_ptr<ai::ProviderConfigurationService> keyring_service() {
  static auto service = [] {
    auto s = ai::new_provider_configuration_service();
    auto set = s->set_api_key("deepseek", core::SecretBuffer::copy_of(key));
    if (!set) std::fprintf(stderr, "set_api_key failed: %s\n", set.error().json().c_str());
    auto save = s->save_active_tuple("deepseek", "deepseek-v4-flash");
    if (!save) std::fprintf(stderr, "save_active_tuple failed: %s\n", save.error().json().c_str());
    return s;
  }();
  return service;
}

void status_command(benchmark::State& state) {
  auto service = keyring_service();
  for (auto _ : state) {
    auto status = service->status(std::nullopt);
    std::string text = status ? status->json().dump() : status.error().json();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(status_command)->UseRealTime();

// Floor: the two lookups the status needs (the active selection and the provider's key).
const SecretSchema* bench_schema() {
  static const SecretSchema schema = {"local.vorlix.desktop.Credential", SECRET_SCHEMA_NONE,
                                      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

void bare_two_lookups(benchmark::State& state) {
  keyring_service();
  for (auto _ : state) {
    for (const char* target : {ai::active_selection_target.data(), ai::CURATED_PRESETS[0].credential_target.data()}) {
      SecretValue* value = secret_password_lookup_binary_sync(bench_schema(), nullptr, nullptr, "target", target, nullptr);
      if (value) secret_value_unref(value);
    }
  }
}
BENCHMARK(bare_two_lookups)->UseRealTime();

// ---- run_ai_text against a loopback mock ----

struct Mock {
  Mock() {
    std::string content(12000, 'x');
    body = R"({"choices":[{"message":{"content":")" + content + R"("}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
    server.Post(".*", [this](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Mock() {
    server.stop();
    thread.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  httplib::Server server;
  std::string body;
  int port = 0;
  std::thread thread;
};

Mock& mock() {
  static Mock m;
  return m;
}

// The key comes from memory here: the keyring's cost is what the status pair above measures.
void run_ai_text_12000(benchmark::State& state) {
  auto service = bench::memory_key_service(key);
  ai::TransportOptions options;
  options.origin = mock().origin();
  options.plain_http = true;
  ai::ProviderTransport transport(options);
  for (auto _ : state) {
    auto result = ai::run_ai_text(*service, transport, "Summarise the experiment.", 1);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(run_ai_text_12000)->UseRealTime();

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Floor: one fresh libcurl handle POSTing the same body and reading the answer into memory.
void bare_curl_post(benchmark::State& state) {
  const std::string url = mock().origin() + "/chat/completions";
  const std::string body =
      ai::build_one_shot_chat_request("Summarise the experiment.", ai::CURATED_PRESETS[0]).body();
  for (auto _ : state) {
    std::string answer;
    bench::bare_curl_post(url, key, body, collect, &answer);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(bare_curl_post)->UseRealTime();

// Re-runs this program inside dbus-run-session with a fresh keyring daemon in a temporary home.
[[noreturn]] void reexec_in_keyring_session(char** argv) {
  auto home = std::filesystem::temp_directory_path() / ("marlune-ai-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  std::string script =
      "export HOME='" + home.string() + "' XDG_DATA_HOME='" + home.string() + "/data' " + in_session_variable + "=1\n"
      "printf 'marlune-bench' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
      "keyring=$!\n"
      // Only once the daemon owns its name: a call to an unowned name starts a second, locked one.
      "for i in $(seq 50); do gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && "
      "gdbus call --session --dest org.freedesktop.secrets --object-path "
      "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q login "
      "&& break; sleep 0.1; done\n"
      "\"$@\"; status=$?\nkill $keyring\nrm -rf '" + home.string() + "'\nexit $status\n";
  std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), const_cast<char*>("sh"),
                          const_cast<char*>("-c"), script.data(), const_cast<char*>("sh")};
  for (char** a = argv; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  ::execvp("dbus-run-session", args.data());
  std::perror("dbus-run-session");
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv(in_session_variable)) reexec_in_keyring_session(argv);
  return bench::run_with_ratios(argc, argv, {{"status_command", "bare_two_lookups", 1.3},
                                             {"run_ai_text_12000", "bare_curl_post", 1.2}});
}
