// Dispatch overhead: a command through the dispatcher (and through a whole headless request line)
// against calling its implementation directly. Prints the ratios after Google Benchmark's table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "ratio_reporter.h"
#include "app/dispatch/dispatcher.h"
#include "app/shell_commands.h"
#include "core/json.h"
#include "shell/headless/headless_shell.h"

namespace {

struct Fixture {
  Fixture()
      : out(std::fopen("/dev/null", "w")),
        shell(std::filesystem::temp_directory_path() / "marlune-dispatch-bench", {}, out),
        dispatcher(shell, 1) {}
  ~Fixture() { std::fclose(out); }
  std::FILE* out;
  headless::HeadlessShell shell;
  app::Dispatcher dispatcher;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Floor: the implementation called directly, with a call record like the dispatcher builds.
void direct_call(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    shell::CommandCall call(f.shell, "app_health", "main");
    auto reply = app::app_health(call);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(direct_call);

void through_dispatcher(benchmark::State& state) {
  auto& f = fixture();
  int answered = 0;
  for (auto _ : state) {
    app::InvokeMessage message;
    message.command = "app_health";
    message.reply = [&answered](bool, nlohmann::ordered_json) { ++answered; };
    f.dispatcher.handle(std::move(message));
  }
  benchmark::DoNotOptimize(answered);
}
BENCHMARK(through_dispatcher);

void unknown_command(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    app::InvokeMessage message;
    message.command = "nope";
    message.reply = [](bool, nlohmann::ordered_json value) { benchmark::DoNotOptimize(value); };
    f.dispatcher.handle(std::move(message));
  }
}
BENCHMARK(unknown_command);

const std::string request_line = R"({"id":7,"cmd":"app_health","payload":{}})";

// Floor of a request line: reading it and writing an answer line, without dispatch.
void line_floor(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto parsed = core::parse_json(request_line);
    f.shell.write_line({{"id", (*parsed)["id"]}, {"ok", "Marlune is running"}});
  }
}
BENCHMARK(line_floor);

void headless_line(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) f.shell.handle_line(request_line, f.dispatcher);
}
BENCHMARK(headless_line);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, {{"through_dispatcher", "direct_call"}, {"headless_line", "line_floor"}});
}
